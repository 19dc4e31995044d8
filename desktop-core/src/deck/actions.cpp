#include "deck/actions.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agents/area.hpp"
#include "deck/installed_apps.hpp"
#include "json/unicode.hpp"
#include "platform/files.hpp"
#include "server/app_state.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"

namespace kv::deck {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One read of up to 4096 bytes: the count (0 at the end) or the errno of a failure.
ssize_t read_chunk(int fd, char* buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kOutputChunkBytes);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads and drops whatever still arrives on the streams until they end, off the caller's
// thread, so that a launched program writing to them never meets a closed pipe.
void drain_in_background(std::vector<int> fds) {
  if (fds.empty()) return;
  std::thread([fds = std::move(fds)]() mutable {
    char buf[kOutputChunkBytes];
    for (int& fd : fds) {
      while (read_chunk(fd, buf) > 0) {
      }
      close_fd(fd);
    }
  }).detach();
}

struct Stream {
  int fd = -1;
  LimitedOutput kept;
};

// Reads one chunk of a readable stream into its keeper; false on a read error.
bool read_into(Stream& s, std::string& error) {
  char buf[kOutputChunkBytes];
  ssize_t n = read_chunk(s.fd, buf);
  if (n < 0) {
    error = platform::os_error_text(errno);
    return false;
  }
  if (n == 0) close_fd(s.fd);
  else s.kept.add(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

// Waits up to `wait_ms` for the open streams and reads one chunk of each readable one.
// False with `error` set on a poll or read failure.
bool pump(Stream (&streams)[2], int wait_ms, std::string& error) {
  pollfd pfds[2];
  Stream* owners[2];
  nfds_t n = 0;
  for (auto& s : streams) {
    if (s.fd < 0) continue;
    pfds[n] = pollfd{s.fd, POLLIN, 0};
    owners[n++] = &s;
  }
  if (n == 0) {
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return true;
  }
  int pr = ::poll(pfds, n, wait_ms);
  if (pr < 0) {
    if (errno == EINTR) return true;
    error = platform::os_error_text(errno);
    return false;
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (pfds[i].revents != 0 && !read_into(*owners[i], error)) return false;
  }
  return true;
}

int ms_left(Clock::time_point deadline, int cap_ms) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap_ms));
}

ActionRun failed(std::string text) {
  ActionRun r;
  r.kind = ActionRun::Kind::Failed;
  r.error = std::move(text);
  return r;
}

ActionRun timed_out(platform::ChildProcess& child, Stream (&streams)[2]) {
  for (auto& s : streams) close_fd(s.fd);
  child.kill_group();
  (void)child.wait();
  ActionRun r;
  r.kind = ActionRun::Kind::TimedOut;
  return r;
}

}  // namespace

// ---- output --------------------------------------------------------------------------------

void LimitedOutput::add(std::string_view chunk) {
  if (kept_.size() >= kKeptOutputBytes) return;
  kept_.append(chunk.substr(0, kKeptOutputBytes - kept_.size()));
}

std::string LimitedOutput::text() const { return std::string(text::trim(text::lossy_utf8(kept_))); }

std::string read_output_limited(platform::PipeHandle fd) {
  LimitedOutput out;
  char buf[kOutputChunkBytes];
  for (;;) {
    ssize_t n = read_chunk(fd, buf);
    if (n <= 0) break;
    out.add(std::string_view(buf, static_cast<size_t>(n)));
  }
  return out.text();
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (!status.exited) return "signal: " + std::to_string(status.signal);
  const auto code = static_cast<uint32_t>(status.code);
  if ((code & 0x80000000u) != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

// ---- the runner ------------------------------------------------------------------------------

ActionRun run_action_command(const ActionCommand& command, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  if (command.detach) {
    if (auto st = platform::detach_spawn(command.spec); !st.ok()) return failed(st.error().full());
    ActionRun r;
    r.kind = ActionRun::Kind::Exited;
    r.status.exited = true;
    return r;
  }
  platform::ProcessSpec spec = command.spec;
  spec.stdout_mode = platform::OutputMode::Pipe;
  spec.stderr_mode = platform::OutputMode::Pipe;
  auto spawned = platform::ChildProcess::spawn(spec);
  if (!spawned) return failed(spawned.error().full());
  platform::ChildProcess child = std::move(*spawned);
  Stream streams[2];
  streams[0].fd = child.take_stdout();
  streams[1].fd = child.take_stderr();
  std::string error;
  auto fail_run = [&]() {
    for (auto& s : streams) close_fd(s.fd);
    return failed(error);
  };

  std::optional<platform::ExitStatus> status;
  if (command.stopAtExit) {
    // Watch for the exit while reading; the exit ends the run.
    for (;;) {
      auto st = child.try_wait();
      if (!st) {
        error = st.error().full();
        return fail_run();
      }
      if (*st) {
        status = **st;
        break;
      }
      if (Clock::now() >= deadline) return timed_out(child, streams);
      if (!pump(streams, ms_left(deadline, 10), error)) return fail_run();
    }
    // Take what is there already, then leave the streams to the background.
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      for (auto& s : streams) {
        if (s.fd < 0) continue;
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
          any = true;
          if (!read_into(s, error)) return fail_run();
        }
      }
      if (!any) break;
    }
    std::vector<int> rest;
    for (auto& s : streams) {
      if (s.fd >= 0) rest.push_back(std::exchange(s.fd, -1));
    }
    drain_in_background(std::move(rest));
  } else {
    // Both streams to their end first; the child is not reaped before, so its process
    // group can still be signalled safely when the limit passes.
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
      if (Clock::now() >= deadline) return timed_out(child, streams);
      if (!pump(streams, ms_left(deadline, 60000), error)) return fail_run();
    }
    for (;;) {
      auto st = child.try_wait();
      if (!st) {
        error = st.error().full();
        return fail_run();
      }
      if (*st) {
        status = **st;
        break;
      }
      if (Clock::now() >= deadline) return timed_out(child, streams);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms_left(deadline, 5)));
    }
  }
  ActionRun r;
  r.kind = ActionRun::Kind::Exited;
  r.status = *status;
  r.out = streams[0].kept.text();
  r.err = streams[1].kept.text();
  return r;
}

ActionCommand opener_command(DeckActionType kind, const std::string& target) {
  ActionCommand c;
  c.stopAtExit = true;
  if (kind == DeckActionType::OpenApp && has_extension(target, "desktop")) {
    c.spec.program = "gio";
    c.spec.args = {"launch", target};
  } else if (kind == DeckActionType::OpenApp && target.find('/') != std::string::npos &&
             platform::find_in_path(target)) {
    c.spec.program = target;
    c.detach = true;
  } else {
    c.spec.program = "xdg-open";
    c.spec.args = {target};
  }
  return c;
}

ActionCommand shell_command(const std::string& target) {
  ActionCommand c;
  c.spec.program = "/bin/sh";
  c.spec.args = {"-c", target};
  return c;
}

// ---- deck actions ----------------------------------------------------------------------------

namespace {

std::optional<DeckSlot> find_slot(const DeckState& deck, const std::string& id) {
  for (const auto& page : deck.pages) {
    for (const auto& slot : page.slots) {
      if (slot.id == id) return slot;
    }
  }
  return std::nullopt;
}

std::string trimmed(const std::string& s) { return std::string(text::trim(text::lossy_utf8(s))); }

DeckActionResult fail(std::string message) { return DeckActionResult{false, std::move(message), std::nullopt}; }

DeckActionResult dispatch_codex(const std::shared_ptr<server::AppState>& state, const std::string& prompt) {
  if (auto refused = agents::dispatch_codex_task(state, prompt, std::nullopt, CodexTaskSource::desktop))
    return fail(std::move(refused->message));
  return DeckActionResult{true, "已派发 Codex 任务", std::nullopt};
}

DeckActionResult outcome_of(const ActionRun& run, const DeckSlot& slot, const std::optional<std::string>& app) {
  switch (run.kind) {
    case ActionRun::Kind::TimedOut: return fail("动作执行超时");
    case ActionRun::Kind::Failed: return fail(run.error);
    case ActionRun::Kind::Exited: break;
  }
  if (run.status.success()) {
    return DeckActionResult{true, run.out.empty() ? "已执行：" + slot.label : run.out, app};
  }
  return fail("动作失败（" + exit_status_text(run.status) + "）" + run.err);
}

boost::asio::awaitable<DeckActionResult> perform(std::shared_ptr<server::AppState> state, std::string slot_id) {
  std::optional<DeckSlot> found = find_slot(state->persisted().deck, slot_id);
  if (!found) co_return fail("Deck 槽位不存在");
  const DeckSlot slot = std::move(*found);

  std::optional<std::string> app;
  if (slot.actionType == DeckActionType::OpenApp) {
    std::string m = slot.matchApp ? trimmed(*slot.matchApp) : std::string();
    app = m.empty() ? trimmed(slot.target) : m;
  }

  const bool codex_goes_on = slot.actionType == DeckActionType::CodexMacro && state->options.mock;
  if (state->options.dryRun && !codex_goes_on) co_return DeckActionResult{true, "模拟执行：" + slot.label, app};

  ActionCommand command;
  switch (slot.actionType) {
    case DeckActionType::CodexMacro: co_return dispatch_codex(state, slot.target);
    case DeckActionType::Hotkey: co_return fail("当前版本未启用快捷键动作");
    case DeckActionType::Shell: command = shell_command(slot.target); break;
    case DeckActionType::OpenUrl:
      if (slot.target.find(':') == std::string::npos || slot.target.starts_with("-")) co_return fail("无效的 URL");
      [[fallthrough]];
    case DeckActionType::OpenApp: {
      std::string target = trimmed(slot.target);
      // A leading "-" would reach the opener as an option.
      if (target.empty() || target.find('"') != std::string::npos || target.starts_with("-"))
        co_return fail("无效的动作目标");
      command = opener_command(slot.actionType, target);
      break;
    }
  }
  // Named: see run_blocking about temporary lambdas.
  auto job = [command = std::move(command)] { return run_action_command(command); };
  ActionRun run = co_await server::run_blocking(*state->runtime, std::move(job));
  co_return outcome_of(run, slot, app);
}

}  // namespace

boost::asio::awaitable<DeckActionResult> run_deck_action(std::shared_ptr<server::AppState> state,
                                                         std::string slot_id) {
  DeckActionResult result;
  try {
    result = co_await perform(state, slot_id);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (result.activeApp) {
    const std::string& app = *result.activeApp;
    (void)state->change<std::monostate>(
        {}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
          if (live.activeApp == app && live.activeAppDisplay == app) {
            o.publish = false;
            return std::monostate{};
          }
          live.activeApp = app;
          live.activeAppDisplay = app;
          return std::monostate{};
        });
  }
  server::Toast toast{result.ok ? server::ToastLevel::ok : server::ToastLevel::error, result.message, 2400};
  state->broadcast->send(server::make_out_message(toast));
  co_return result;
}

std::string deck_result_frame(const std::string& slot_id, const DeckActionResult& result) {
  return server::write_server_message(server::DeckResult{slot_id, result.ok, result.message, result.activeApp});
}

boost::asio::awaitable<void> deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id,
                                              DeckResultPlace place) {
  DeckActionResult result = co_await run_deck_action(std::move(state), slot_id);
  if (place) place(deck_result_frame(slot_id, result));
}

void spawn_deck_action_task(std::shared_ptr<server::AppState> state, std::string slot_id, DeckResultPlace place) {
  auto ex = state->runtime->executor();
  boost::asio::co_spawn(ex, deck_action_task(std::move(state), std::move(slot_id), std::move(place)),
                        boost::asio::detached);
}

}  // namespace kv::deck
