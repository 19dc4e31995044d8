// Running a deck slot's action on the desktop: openers and shell commands under a time
// limit with their output kept short, Codex prompts, the result texts, the active
// application and the toast every client sees.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "deck/area.hpp"
#include "platform/process.hpp"
#include "platform/process_async.hpp"
#include "platform/standard_apps.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
}

namespace kv::deck {

struct DeckActionResult {
  bool ok = false;
  std::string message;
  std::optional<std::string> activeApp;
  friend bool operator==(const DeckActionResult&, const DeckActionResult&) = default;
};

// Runs the action of the slot with this id. Never fails as a call: every failure is a
// result with ok false. A successful (or simulated) "open_app" makes its application the
// active one (publishing a snapshot when that changed); every run broadcasts one toast.
boost::asio::awaitable<DeckActionResult> run_deck_action(std::shared_ptr<server::AppState> state,
                                                         std::string slot_id);

// The "deck.result" frame of a run.
std::string deck_result_frame(const std::string& slot_id, const DeckActionResult& result);

// The task a session starts for one "deck.invoke" (spawn_deck_action_task in
// deck/area.hpp): runs the action, then puts the "deck.result" frame into the reserved
// place and releases it.
boost::asio::awaitable<void> deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id,
                                              DeckResultPlace place);

// ---- the runner of started programs --------------------------------------------------------

inline constexpr std::chrono::milliseconds kActionTimeLimit{10000};
inline constexpr size_t kKeptOutputBytes = 512;
inline constexpr size_t kOutputChunkBytes = 4096;

// The current limit of a run (10 s unless set otherwise, as tests do).
std::chrono::milliseconds action_time_limit();
void set_action_time_limit(std::chrono::milliseconds limit);

// What a run starts, and whether it waits for the output streams to end after the
// program has exited: an opener hands its pipes down to the application it launches,
// which may keep them open for as long as it runs, so for openers the run ends with the
// opener's exit (what the opener wrote by then is kept) and the rest is read and dropped
// by the event loop, with no thread waiting for it.
// A program file started directly is the application itself: it is started on its own
// (detached, no pipes, nothing left waiting for it) and the run ends at once.
struct ActionCommand {
  platform::ProcessSpec spec;
  bool stopAtExit = false;
  bool detach = false;
};

struct ActionRun {
  enum class Kind { Exited, Failed, TimedOut };
  Kind kind = Kind::Failed;
  platform::ExitStatus status;  // Exited
  std::string out;              // Exited: kept standard output, decoded and trimmed
  std::string err;              // Exited: kept standard error, decoded and trimmed
  std::string error;            // Failed: the system error's text
};

// Starts the command with an empty standard input and both outputs piped, and waits
// (suspended, holding no thread) until it has exited and (unless stopAtExit) both
// streams have ended. The limit, counted from the call, covers starting, running and
// draining; when it passes, the command's whole process group is killed and reaped and
// the run has timed out. While it runs, the child is recorded in `registry` (when given)
// so that a stopping server ends it; a closed registry starts nothing.
boost::asio::awaitable<ActionRun> run_action_command(ActionCommand command,
                                                     std::chrono::milliseconds limit = kActionTimeLimit,
                                                     std::shared_ptr<platform::ChildRegistry> registry = nullptr);

// The kept part of one output stream: at most 512 bytes, the rest dropped.
class LimitedOutput {
 public:
  void add(std::string_view chunk);
  // The kept bytes as UTF-8 (ill-formed sequences replaced) with white space trimmed.
  std::string text() const;

 private:
  std::string kept_;
};

// "exit code: 3", "exit code: 0xc0000005" (codes with the highest bit set) or "signal: 9".
std::string exit_status_text(const platform::ExitStatus& status);

// The command an "open_url" or "open_app" target (trimmed, checked) runs when it names no
// standard application (see below): for "open_app", "gio launch" with a desktop entry
// file, or the program itself (started detached) when the target is an executable file's
// path or a bare name of an executable on PATH; else "xdg-open" with the target.
ActionCommand opener_command(DeckActionType kind, const std::string& target);

// A target that names a standard application by its Windows name ("explorer", "msedge",
// "wt", "notepad", "calc", "taskmgr", "ms-settings:…", "Calendar", "Reminders", see
// platform/standard_apps.hpp) opens what this desktop has for it: the command of what
// was found (an opener ends the run at its own exit; an application is started detached),
// or, when nothing is installed, a failed result with the text below.
ActionCommand standard_app_command(const platform::StandardLaunch& launch);
// "未找到计算器程序", "未找到终端程序", …
std::string missing_app_text(platform::StandardApp app);
// "/bin/sh -c" with the target as it is.
ActionCommand shell_command(const std::string& target);

}  // namespace kv::deck
