// Deck actions with real child processes: the runner's limits, every result text over
// POST /api/deck/invoke, the active application and the toasts, simulation, and the
// glasses' invocations through their session queue. Openers are fakes placed first on
// PATH; nothing real is opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "deck/actions.hpp"
#include "platform/standard_apps.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "timers/area.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using kv::deck::ActionCommand;
using kv::deck::ActionRun;

// ---- fake openers ------------------------------------------------------------------------------

// A folder put first on PATH with "xdg-open" and "gio" that append their arguments to a
// log, plus a program file for "open_app" with a path that keeps running for a while, as
// an application does. "gio" leaves a process behind that holds its output pipes, as a
// launched application does.
class FakeOpeners : public ::testing::Environment {
 public:
  // This stays null until SetUp has run, so code that runs during static initialisation cannot use
  // it. Test bodies can, because the framework sets up its environments before the first test.
  static FakeOpeners* instance;
  // It has to stay the first of these members: log, app and desktop are initialised from it, and
  // members are initialised in the order of declaration.
  kvtest::TempDir dir;
  fs::path log = dir / "opener.log";
  fs::path app = dir / "apps" / "demo-app";
  fs::path desktop = dir / "apps" / "demo.desktop";

  void SetUp() override {
    instance = this;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "apps");
    script(dir / "bin" / "xdg-open", "printf 'xdg-open %s\\n' \"$*\" >> '" + log.string() + "'\n");
    // The background subshell inherits stdout and stderr and keeps both open for three seconds
    // after gio itself has exited. A runner that waited for the end of the streams would overrun
    // the 2 s bound in ResultTextsAndToasts.
    script(dir / "bin" / "gio", "printf 'gio %s\\n' \"$*\" >> '" + log.string() + "'\n(sleep 3) &\n");
    // "$#" records the number of arguments, so a line "app 0" proves that the program was started
    // without arguments. The word it echoes must not turn up as a result text, which
    // ResultTextsAndToasts checks with its "exe" slot.
    script(app, "printf 'app %s\\n' \"$#\" >> '" + log.string() + "'\necho launched\nsleep 3\n");
    // A program known by its bare name, as "firefox" is.
    script(dir / "bin" / "demo-tool", "printf 'demo-tool %s\\n' \"$#\" >> '" + log.string() + "'\n");
    // Written without going through script(), so it gets no execute permission from there.
    // OpenerCommands relies on this to show that a file lying on PATH is not enough to count as a
    // program.
    kvtest::write_text(dir / "bin" / "demo-data", "not a program\n");
    kvtest::write_text(desktop, "[Desktop Entry]\nType=Application\nName=Demo\nExec=true\n");
    // The previous PATH stays behind the new folder because the scripts and shell lines still need
    // the system's sleep, head, tr and others. The folder must come first so that its xdg-open and
    // gio win over installed ones.
    std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }

  // Static, so that FakeDesktop and single tests can make stubs in folders of their own. The
  // permissions are replaced, not added to: the file ends up readable, writable and executable for
  // its owner alone.
  static void script(const fs::path& p, const std::string& body) {
    kvtest::write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  // Reads and removes the log, giving "" when nothing has written one. A script that is still
  // starting creates the file anew with ">>", so a test that expects a line from a detached
  // program has to wait for it before calling this.
  std::string take_log() {
    std::string s = fs::exists(log) ? kvtest::read_text(log) : "";
    fs::remove(log);
    return s;
  }
};
FakeOpeners* FakeOpeners::instance = nullptr;
// The registration runs during static initialisation, before the tests start, and the variable
// exists just to make that call happen. The framework takes ownership of the object, so nothing
// here deletes it.
[[maybe_unused]] auto* const kFakes = ::testing::AddGlobalTestEnvironment(new FakeOpeners);

// An environment variable set (or unset) for the rest of the scope.
class ScopedVar {
 public:
  // The name is kept as a bare pointer and must outlive the object; the tests pass string
  // literals. An empty optional unsets the variable, which is different from setting it to "".
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, since the pointer from getenv may no longer hold
    // that text after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that did not exist before is unset again instead of being left as an empty string,
  // because a search that falls back to defaults can treat the two differently.
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly over a value that a later scope has
  // set.
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With stop_at_exit false the run lasts until the output streams have ended as well, so a
// background process that holds them prolongs it. With true it is over when the shell itself
// exits. OpenersStopAtTheirOwnExit runs one line both ways.
ActionCommand sh(const std::string& line, bool stop_at_exit = false) {
  ActionCommand c = kv::deck::shell_command(line);
  c.stopAtExit = stop_at_exit;
  return c;
}

// Runs the action runner on an event loop of its own until the run has answered (an
// opener's leftover streams are dropped with the loop).
ActionRun run_now(ActionCommand command, std::chrono::milliseconds limit = kv::deck::kActionTimeLimit,
                  std::shared_ptr<kv::platform::ChildRegistry> registry = nullptr) {
  boost::asio::io_context io;
  std::optional<ActionRun> result;
  boost::asio::co_spawn(io, kv::deck::run_action_command(std::move(command), limit, std::move(registry)),
                        [&](std::exception_ptr, ActionRun r) {
                          result = std::move(r);
                          // Without the stop, io.run() could go on for as long as the run leaves
                          // something pending, such as a read on a pipe that a background process
                          // still holds open.
                          io.stop();
                        });
  io.run();
  // The loop can also return because it has run out of work without the handler having been
  // called. That becomes an exception here, so the test fails instead of reading an empty
  // optional.
  if (!result) throw std::runtime_error("the run gave no result");
  return std::move(*result);
}

// The number of threads of this process.
size_t thread_count() {
  // Linux lists one folder entry per thread under /proc/self/task, so counting the entries counts
  // the threads, the calling one included.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the process is gone (no entry, or only a zombie left for its new parent).
bool process_gone(pid_t pid) {
  // Polls for about two seconds (200 times 10 ms), since a killed process takes a moment to
  // vanish. The stat file is opened afresh on each round to get the current state.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", and the name may itself contain spaces or brackets,
    // so the last ')' is the one that counts. In "123 (sleep) Z 1" it is at index 10, and the
    // state letter is at index 12.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const fs::path& p) {
  // The shell writes the file on its own time, so its existence is awaited for up to about a
  // second. std::stol then stops at the newline that echo adds.
  for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::stol(kvtest::read_text(p)));
}

// ---- the runner ------------------------------------------------------------------------------

TEST(ActionOutput, KeepsFiveHundredTwelveBytesDecodedAndTrimmed) {
  kv::deck::LimitedOutput out;
  out.add("  " + std::string(300, 'a'));
  out.add(std::string(300, 'b'));
  // The limit counts raw bytes before the trimming: 2 spaces, 300 a's and 210 b's make 512. The
  // two spaces are then trimmed away, which leaves 510 characters, and the other 90 b's are
  // dropped.
  EXPECT_EQ(out.text(), std::string(300, 'a') + std::string(210, 'b'));
}

TEST(ActionRunner, OutputIsDecodedAndCut) {
  // \377 is the byte 0xFF, which cannot occur in UTF-8, so the decoding must replace it. The 10000
  // z's push the output far over the limit.
  ActionRun r = run_now(sh("printf '\\377 ok \\n'; head -c 10000 /dev/zero | tr '\\0' z"));
  ASSERT_EQ(r.kind, ActionRun::Kind::Exited);
  // The printf gives 6 raw bytes (0xFF, space, o, k, space, newline), which leaves 506 of the 512
  // for z's. Decoding comes after the cut: the bad byte becomes the three bytes of U+FFFD, so the
  // text is 514 bytes long. Spaces and newlines inside the text stay.
  EXPECT_EQ(r.out, "\xef\xbf\xbd ok \n" + std::string(512 - 6, 'z'));
}

TEST(ActionOutput, ExitStatusTexts) {
  EXPECT_EQ(kv::deck::exit_status_text({true, 3, 0}), "exit code: 3");
  // The value does not fit a signed 32-bit int and wraps to -1073741819. The expected text shows
  // the same 32 bits in hexadecimal, while the small code 3 above stays decimal.
  EXPECT_EQ(kv::deck::exit_status_text({true, static_cast<int>(3221225477u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(kv::deck::exit_status_text({false, 0, 9}), "signal: 9");
}

TEST(ActionRunner, ExitCodesAndOutputs) {
  ActionRun ok = run_now(sh("printf '  word\\n'"));
  ASSERT_EQ(ok.kind, ActionRun::Kind::Exited);
  EXPECT_TRUE(ok.status.success());
  EXPECT_EQ(ok.out, "word");

  // The two streams are kept apart and trimmed separately, and a non-zero exit is still an Exited
  // run. The Failed kind is for a program that could not be started, as in the last case of this
  // test.
  ActionRun bad = run_now(sh("echo out; echo ' oops ' >&2; exit 3"));
  ASSERT_EQ(bad.kind, ActionRun::Kind::Exited);
  EXPECT_EQ(bad.status.code, 3);
  EXPECT_EQ(bad.out, "out");
  EXPECT_EQ(bad.err, "oops");

  // 300000 bytes are more than a Linux pipe holds by default. The runner therefore has to go on
  // reading after its 512 bytes are full; if it just left the pipe open, tr would block and the
  // run would end at the time limit.
  ActionRun lots = run_now(sh("head -c 300000 /dev/zero | tr '\\0' x"));
  ASSERT_EQ(lots.kind, ActionRun::Kind::Exited);
  EXPECT_EQ(lots.out, std::string(512, 'x'));

  // Started directly and not through the shell, so the failure comes from starting the program. A
  // shell would have started well and reported an unknown command with an exit code of its own.
  ActionCommand missing;
  missing.spec.program = "/nonexistent/program";
  ActionRun failed = run_now(missing);
  ASSERT_EQ(failed.kind, ActionRun::Kind::Failed);
  EXPECT_EQ(failed.error, "No such file or directory (os error 2)");
}

TEST(ActionRunner, TimeLimitKillsTheWholeGroup) {
  kvtest::TempDir tmp;
  const fs::path pidfile = tmp / "pid";
  auto start = std::chrono::steady_clock::now();
  // "$!" is the process id of the background sleep, not of the shell, and "wait" keeps the shell
  // alive beside it. Checking that id later shows that the limit reached the shell's child too.
  ActionRun r = run_now(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, ActionRun::Kind::TimedOut);
  // Ten milliseconds of slack below the 400 ms limit allow for timer rounding. The upper bound is
  // far under the 30 s of the sleep, so a run that waited for it would fail.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(process_gone(read_pid(pidfile)));
}

TEST(ActionRunner, OpenersStopAtTheirOwnExit) {
  kvtest::TempDir tmp;
  const fs::path pidfile = tmp / "pid";
  // The shell exits right after starting the sleep, which inherits the output pipes and holds them
  // for five seconds. The exit of the command and the end of its streams are thus far apart.
  const std::string line = "echo started; sleep 5 & echo $! > '" + pidfile.string() + "'";
  // The full rule waits for the program left holding the pipes, and ends it at the limit.
  ActionRun full = run_now(sh(line), 500ms);
  EXPECT_EQ(full.kind, ActionRun::Kind::TimedOut);
  EXPECT_TRUE(process_gone(read_pid(pidfile)));
  // read_pid() returns as soon as the file exists, so a file left from the first run would give it
  // the id of the process that has already ended.
  fs::remove(pidfile);

  auto start = std::chrono::steady_clock::now();
  // The five-second limit cannot explain an answer within two seconds, and neither can the sleep
  // of the same length. The run must have finished at the shell's own exit.
  ActionRun opener = run_now(sh(line, true), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(opener.kind, ActionRun::Kind::Exited);
  EXPECT_TRUE(opener.status.success());
  EXPECT_EQ(opener.out, "started");
  ::kill(read_pid(pidfile), SIGKILL);  // the launched program is left running; end it here
}

TEST(ActionRunner, ChildrenInheritNoDescriptors) {
  int plain = ::open("/dev/null", O_RDONLY);  // without close-on-exec on purpose
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Both must lie above the standard streams 0 to 2, otherwise the listing from the child could
  // not tell an inherited descriptor from a standard one.
  ASSERT_GE(plain, 3);
  ASSERT_GE(sock, 3);
  // No pipeline: the shell would hold the pipe's descriptors for a moment while ls looks.
  ActionRun r = run_now(sh("ls /proc/$$/fd"));
  ::close(plain);
  ::close(sock);
  ASSERT_EQ(r.kind, ActionRun::Kind::Exited);
  // "$$" makes ls look at the descriptors of the shell, which are the three standard streams and
  // nothing else. The file and the socket opened above did not reach the child.
  EXPECT_EQ(r.out, "0\n1\n2");
}

TEST(ActionRunner, OpenerCommands) {
  using kv::DeckActionType;
  // The target ends in ".desktop" on purpose: for OpenUrl it still goes to xdg-open, so the action
  // type decides before the form of the target does.
  auto url = kv::deck::opener_command(DeckActionType::OpenUrl, "x.desktop");
  EXPECT_EQ(url.spec.program, "xdg-open");
  EXPECT_EQ(url.spec.args, std::vector<std::string>{"x.desktop"});
  EXPECT_TRUE(url.stopAtExit);
  // The suffix is recognised whatever its case, and the path is handed to gio unchanged. Entries
  // are not detached, unlike programs run directly: gio is a short-lived opener whose exit gives
  // the result.
  auto entry = kv::deck::opener_command(DeckActionType::OpenApp, "/a/b/Foo.DESKTOP");
  EXPECT_EQ(entry.spec.program, "gio");
  EXPECT_EQ(entry.spec.args, (std::vector<std::string>{"launch", "/a/b/Foo.DESKTOP"}));
  auto exe = kv::deck::opener_command(DeckActionType::OpenApp, FakeOpeners::instance->app.string());
  EXPECT_EQ(exe.spec.program, FakeOpeners::instance->app.string());
  EXPECT_TRUE(exe.spec.args.empty());
  EXPECT_TRUE(exe.detach);
  EXPECT_FALSE(entry.detach);
  // A bare name runs the program it names on PATH; anything else goes to the opener.
  auto name = kv::deck::opener_command(DeckActionType::OpenApp, "demo-tool");
  EXPECT_EQ(name.spec.program, "demo-tool");
  EXPECT_TRUE(name.spec.args.empty());
  EXPECT_TRUE(name.detach);
  // In order: not on PATH, on PATH but not executable, a program name with an argument, and a name
  // with a space. The target reaches xdg-open whole, as one argument, so it is not split at the
  // spaces.
  for (const std::string other : {"korvane-no-such-program", "demo-data", "demo-tool --new-window", "Demo Tool"}) {
    auto opened = kv::deck::opener_command(DeckActionType::OpenApp, other);
    EXPECT_EQ(opened.spec.program, "xdg-open") << other;
    EXPECT_EQ(opened.spec.args, std::vector<std::string>{other});
    EXPECT_FALSE(opened.detach) << other;
  }
  // An "open_url" target is always the opener's.
  EXPECT_EQ(kv::deck::opener_command(DeckActionType::OpenUrl, "demo-tool").spec.program, "xdg-open");
  // An empty line is still passed to the shell, which does nothing and exits with 0. That is why
  // the "empty" slot in ResultTextsAndToasts reports success.
  auto shell = kv::deck::shell_command("");
  EXPECT_EQ(shell.spec.program, "/bin/sh");
  EXPECT_EQ(shell.spec.args, (std::vector<std::string>{"-c", ""}));
  EXPECT_FALSE(shell.stopAtExit);
}

// ---- the standard applications ---------------------------------------------------------------

using kv::platform::StandardApp;

TEST(StandardApps, WindowsNamesAndWhatTheyStandFor) {
  // Names are compared whole and without regard to case. ".exe" is accepted for the program names
  // but not for "Calendar", "ms-settings" needs its colon and may have a page after it, and a path
  // such as "/usr/bin/calc" is no match although its last part is.
  const std::vector<std::pair<std::string, std::optional<StandardApp>>> cases = {
      {"explorer", StandardApp::FileManager},   {"EXPLORER.EXE", StandardApp::FileManager},
      {"msedge", StandardApp::WebBrowser},      {"msedge.exe", StandardApp::WebBrowser},
      {"wt", StandardApp::Terminal},            {"Wt.exe", StandardApp::Terminal},
      {"notepad", StandardApp::TextEditor},     {"calc", StandardApp::Calculator},
      {"taskmgr", StandardApp::SystemMonitor},  {"ms-settings:", StandardApp::Settings},
      {"ms-settings:display", StandardApp::Settings}, {"MS-Settings:", StandardApp::Settings},
      {"Calendar", StandardApp::Calendar},      {"calendar", StandardApp::Calendar},
      {"Reminders", StandardApp::TaskList},     {"code", std::nullopt},
      {"explorer2", std::nullopt},              {"notepad++", std::nullopt},
      {"calendar.exe", std::nullopt},           {"ms-settings", std::nullopt},
      {"https://example.test/", std::nullopt},  {"/usr/bin/calc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(kv::platform::standard_app_for(target), want) << target;

  // The same texts come back as the result message when an action finds no installed counterpart,
  // so a change of wording also affects DefaultDeckOpensTheCounterpartsOnThisDesktop.
  const std::vector<std::pair<StandardApp, std::string>> texts = {
      {StandardApp::FileManager, "未找到文件管理器程序"}, {StandardApp::WebBrowser, "未找到网页浏览器程序"},
      {StandardApp::Terminal, "未找到终端程序"},          {StandardApp::TextEditor, "未找到文本编辑器程序"},
      {StandardApp::Calculator, "未找到计算器程序"},      {StandardApp::SystemMonitor, "未找到系统监视器程序"},
      {StandardApp::Settings, "未找到系统设置程序"},      {StandardApp::Calendar, "未找到日历程序"},
      {StandardApp::TaskList, "未找到待办事项程序"},
  };
  for (const auto& [app, text] : texts) EXPECT_EQ(kv::deck::missing_app_text(app), text);
}

// A search folder of its own with the given programs in it, and folders of desktop
// entries and default-application lists.
struct FakeDesktop {
  kvtest::TempDir dir;
  kv::platform::AppSearch search;
  // The stubs are located but not run in these tests, so their body hardly matters; being
  // executable does. The search gets its own path instead of the process's PATH, so programs
  // installed on the test machine cannot change the outcome.
  explicit FakeDesktop(const std::vector<std::string>& programs) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "apps");
    for (const auto& p : programs) FakeOpeners::script(dir / "bin" / p, "exit 0\n");
    search.path = (dir / "bin").string();
    search.home = "/home/someone";
    // Just the names of the two lists are given, and no file is created. Until a test writes them,
    // no default application is set and the search falls back to its candidates.
    search.mimeapps = {dir / "first.list", dir / "second.list"};
    search.app_folders = {{dir / "apps", "user"}};
  }
  std::string bin(const std::string& name) const { return (dir / "bin" / name).string(); }
  std::string app(const std::string& name) const { return (dir / "apps" / name).string(); }
};

struct Found {
  std::string program;  // the file name in the search folder ("" when nothing was found)
  std::vector<std::string> args;
  bool opener = false;
};

// Reduces the result to a file name for short tables, and checks on the way that the full path is
// that name in the search folder. A program picked up from elsewhere therefore fails here even if
// its name is right. Nothing found gives an empty Found.
Found found(StandardApp app, const FakeDesktop& d) {
  auto l = kv::platform::find_standard_app(app, d.search);
  if (!l) return {};
  Found f{fs::path(l->command.program).filename().string(), l->command.args, l->opener};
  EXPECT_EQ(l->command.program, d.bin(f.program));
  return f;
}

TEST(StandardApps, FirstInstalledCandidateOnAFakePath) {
  struct Case {
    // The constructor lets a row of the table leave out the arguments and the opener flag when
    // they are empty and false.
    Case(StandardApp a, std::vector<std::string> i, std::string p, std::vector<std::string> g = {}, bool o = false)
        : app(a), installed(std::move(i)), program(std::move(p)), args(std::move(g)), opener(o) {}
    StandardApp app;
    std::vector<std::string> installed;
    std::string program;
    std::vector<std::string> args;
    bool opener;
  };
  // The expected argument for file managers: they are opened on the home folder, which is taken
  // from search.home and not from the environment.
  const std::vector<std::string> home = {"/home/someone"};
  // The installed programs are listed in no particular order; the search has its own preference.
  // With xterm and konsole present konsole wins, and the generic x-terminal-emulator wins over
  // gnome-terminal. gio beside firefox changes nothing, because no default browser is set here.
  const std::vector<Case> cases = {
      {StandardApp::FileManager, {}, ""},
      {StandardApp::FileManager, {"dolphin", "thunar"}, "dolphin", home},
      {StandardApp::FileManager, {"nautilus", "xdg-open"}, "xdg-open", home, true},
      {StandardApp::WebBrowser, {}, ""},
      {StandardApp::WebBrowser, {"gio", "firefox"}, "firefox"},
      {StandardApp::WebBrowser, {"firefox", "x-www-browser"}, "x-www-browser"},
      {StandardApp::WebBrowser, {"chromium", "microsoft-edge"}, "microsoft-edge"},
      {StandardApp::Terminal, {}, ""},
      {StandardApp::Terminal, {"xterm", "konsole"}, "konsole"},
      {StandardApp::Terminal, {"gnome-terminal", "x-terminal-emulator"}, "x-terminal-emulator"},
      {StandardApp::Terminal, {"xterm"}, "xterm"},
      {StandardApp::TextEditor, {}, ""},
      {StandardApp::TextEditor, {"kate", "mousepad"}, "kate"},
      {StandardApp::Calculator, {}, ""},
      {StandardApp::Calculator, {"galculator", "kcalc"}, "kcalc"},
      {StandardApp::Calculator, {"mate-calc"}, "mate-calc"},
      {StandardApp::SystemMonitor, {}, ""},
      {StandardApp::SystemMonitor, {"xfce4-taskmanager"}, "xfce4-taskmanager"},
      {StandardApp::Settings, {}, ""},
      {StandardApp::Settings, {"xfce4-settings-manager", "systemsettings"}, "systemsettings"},
      {StandardApp::Calendar, {}, ""},
      {StandardApp::Calendar, {"evolution"}, "evolution", {"--component=calendar"}},
      {StandardApp::Calendar, {"evolution", "korganizer"}, "korganizer"},
      {StandardApp::TaskList, {}, ""},
      {StandardApp::TaskList, {"evolution"}, "evolution", {"--component=tasks"}},
      {StandardApp::TaskList, {"gtg", "endeavour"}, "endeavour"},
      // Programs of the wrong kind are not taken.
      {StandardApp::Calculator, {"gnome-terminal", "firefox", "gedit"}, ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that stubs of an earlier row cannot be found in a later one.
    FakeDesktop d(c.installed);
    const Found f = found(c.app, d);
    // A label for failures alone. The text names the kind of application, and the number of
    // installed programs helps to tell the rows of that kind apart.
    const std::string name = kv::deck::missing_app_text(c.app) + " with " + std::to_string(c.installed.size());
    EXPECT_EQ(f.program, c.program) << name;
    EXPECT_EQ(f.args, c.args) << name;
    EXPECT_EQ(f.opener, c.opener) << name;
  }
}

// The desktop's default browser and text editor, from the default-application lists.
TEST(StandardApps, DefaultApplicationsComeFirst) {
  FakeDesktop d({"gio", "firefox", "stub-browser", "gedit", "my-editor"});
  kvtest::write_text(d.dir / "apps" / "stub-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Stub\nExec=stub-browser %u\n");
  // The entry lies one folder down, and its id joins the parts with a dash: org/my-editor.desktop
  // is called "org-my-editor.desktop" in the lists. Its quoted Exec also requires the quotes to be
  // removed before the program is looked up.
  fs::create_directories(d.dir / "apps" / "org");
  kvtest::write_text(d.dir / "apps" / "org" / "my-editor.desktop",
                     "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"my-editor\" %F\n");
  // Exec names gedit, which is installed, so Hidden=true is the one thing that can rule this entry
  // out. In the same way, the "tried" entry below fails on TryExec alone.
  kvtest::write_text(d.dir / "apps" / "hidden.desktop",
                     "[Desktop Entry]\nType=Application\nName=H\nExec=gedit\nHidden=true\n");
  kvtest::write_text(d.dir / "apps" / "gone.desktop",
                     "[Desktop Entry]\nType=Application\nName=G\nExec=gone-program\n");
  kvtest::write_text(d.dir / "apps" / "tried.desktop",
                     "[Desktop Entry]\nType=Application\nName=T\nExec=gedit\nTryExec=not-here\n");
  // No default in either list: the candidates.
  EXPECT_EQ(found(StandardApp::WebBrowser, d).program, "firefox");
  EXPECT_EQ(found(StandardApp::TextEditor, d).program, "gedit");

  // Entries that are not installed, hidden or cannot start are passed over; the first
  // list counts before the second; an id may name an entry a folder down.
  kvtest::write_text(d.dir / "first.list", "[Added Associations]\nx-scheme-handler/https=firefox.desktop\n"
                                           "[Default Applications]\n"
                                           "x-scheme-handler/https = missing.desktop; gone.desktop;stub-browser.desktop\n"
                                           "text/plain=hidden.desktop;tried.desktop\n");
  // For https the first list is tried in order: missing.desktop has no file, gone.desktop has no
  // program, stub-browser.desktop fits, so other.desktop is not needed. For text/plain both
  // entries of the first list drop out, and the search goes on to this second list.
  kvtest::write_text(d.dir / "second.list", "[Default Applications]\ntext/plain=org-my-editor.desktop\n"
                                            "x-scheme-handler/https=other.desktop\n");
  Found browser = found(StandardApp::WebBrowser, d);
  EXPECT_EQ(browser.program, "gio");
  EXPECT_EQ(browser.args, (std::vector<std::string>{"launch", d.app("stub-browser.desktop")}));
  EXPECT_TRUE(browser.opener);
  Found editor = found(StandardApp::TextEditor, d);
  EXPECT_EQ(editor.args, (std::vector<std::string>{"launch", d.app("org/my-editor.desktop")}));
  // The lists name a default for https but not for http, and one scheme does not stand in for the
  // other.
  EXPECT_EQ(kv::platform::default_app_entry("x-scheme-handler/http", d.search), std::nullopt);

  // Without gio the default cannot be started: the candidates again.
  fs::remove(d.dir / "bin" / "gio");
  EXPECT_EQ(found(StandardApp::WebBrowser, d).program, "firefox");
}

TEST(StandardApps, TheSearchFollowsTheEnvironment) {
  kvtest::TempDir tmp;
  ScopedVar path("PATH", "/opt/a:/opt/b");
  ScopedVar home("HOME", (tmp / "home").string());
  // Unset on purpose: the configuration folder then falls back to ".config" under HOME, which is
  // what the expected list uses.
  ScopedVar config("XDG_CONFIG_HOME", std::nullopt);
  // The relative entry in the middle must be left out, so two folders remain, in their order.
  ScopedVar config_dirs("XDG_CONFIG_DIRS", "/etc/one:relative:/etc/two");
  ScopedVar data("XDG_DATA_HOME", (tmp / "data").string());
  ScopedVar data_dirs("XDG_DATA_DIRS", std::nullopt);
  // The parts are used in the given order and in lower case: "GNOME" gives "gnome-mimeapps.list".
  // In each folder both desktop-specific lists come before the plain one.
  ScopedVar desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  const auto s = kv::platform::AppSearch::from_environment();
  EXPECT_EQ(s.path, "/opt/a:/opt/b");
  EXPECT_EQ(s.home, tmp / "home");
  const fs::path h = tmp / "home" / ".config";
  const fs::path d = tmp / "data" / "applications";
  // Six folders with three lists each make eighteen paths. The order is the search priority: user
  // configuration, the system configuration folders, user data, and then the default data folders,
  // since XDG_DATA_DIRS is unset.
  EXPECT_EQ(s.mimeapps,
            (std::vector<fs::path>{h / "ubuntu-mimeapps.list", h / "gnome-mimeapps.list", h / "mimeapps.list",
                                   "/etc/one/ubuntu-mimeapps.list", "/etc/one/gnome-mimeapps.list",
                                   "/etc/one/mimeapps.list", "/etc/two/ubuntu-mimeapps.list",
                                   "/etc/two/gnome-mimeapps.list", "/etc/two/mimeapps.list",
                                   d / "ubuntu-mimeapps.list", d / "gnome-mimeapps.list", d / "mimeapps.list",
                                   "/usr/local/share/applications/ubuntu-mimeapps.list",
                                   "/usr/local/share/applications/gnome-mimeapps.list",
                                   "/usr/local/share/applications/mimeapps.list",
                                   "/usr/share/applications/ubuntu-mimeapps.list",
                                   "/usr/share/applications/gnome-mimeapps.list",
                                   "/usr/share/applications/mimeapps.list"}));
  // A fatal check, because front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(s.app_folders.empty());
  EXPECT_EQ(s.app_folders.front().dir, d);
}

// ---- through the server ----------------------------------------------------------------------

struct SlotSpec {
  // Lets a slot be written as three strings. The default label shows up in results: a slot without
  // a label that succeeds without output answers "已执行：标签".
  SlotSpec(std::string id_, std::string action_, std::string target_, std::optional<std::string> match = std::nullopt,
           std::string label_ = "标签")
      : id(std::move(id_)), action(std::move(action_)), target(std::move(target_)), matchApp(std::move(match)),
        label(std::move(label_)) {}
  std::string id;
  std::string action;
  std::string target;
  std::optional<std::string> matchApp;
  std::string label;
};

std::string deck_json(const std::vector<SlotSpec>& slots) {
  // One page of 8 by 8 cells, with the slots numbered from 0 in the order given, so a list has
  // room for 64 slots.
  json page = {{"id", "p"}, {"name", "P"}, {"rows", 8}, {"cols", 8}, {"slots", json::array()}};
  uint64_t i = 0;
  for (const auto& s : slots) {
    json j = {{"id", s.id},         {"index", i++},     {"label", s.label}, {"icon", "bolt"},
              {"actionType", s.action}, {"target", s.target}};
    // The key is left out when there is no value, so a slot without matchApp differs from one
    // whose matchApp is blank; the tests use both.
    if (s.matchApp) j["matchApp"] = *s.matchApp;
    page["slots"].push_back(j);
  }
  return json{{"activePageIndex", 0}, {"pages", json::array({page})}}.dump();
}

// Waits until the picture refresh that a deck replacement starts has finished, so that no
// task still holds the server state when the test ends: until the state has no more
// holders than `before`, its holder count before the replacement.
void settle(const kvtest::TestServer& server, long before) {
  // Gives up silently after about three seconds (300 times 10 ms), so a refresh that hangs does
  // not block the test here.
  for (int i = 0; i < 300 && server.state().use_count() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void put_deck(const kvtest::TestServer& server, const std::vector<SlotSpec>& slots) {
  // The count must be taken before the request. Taken afterwards, it could already include the
  // refresh, and settle() would return while that is still running.
  const long before = server.state().use_count();
  auto r = server.send_json("PUT", "/api/deck", deck_json(slots));
  ASSERT_EQ(r.status, 200) << r.body;
  settle(server, before);
}

// The HTTP status is 200 for a failed action or an unknown slot too; the outcome is in "ok" and
// "message". Other statuses are for bodies that cannot be read as an invocation, as BodyRefusals
// shows.
json invoke(const kvtest::TestServer& server, const std::string& slot) {
  auto r = server.send_json("POST", "/api/deck/invoke", json{{"slotId", slot}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

// The messages sent on the broadcast channel since the last call.
std::vector<json> drain(kv::server::BroadcastReceiver& rx) {
  std::vector<json> out;
  while (auto item = rx.try_recv()) {
    if (auto* m = std::get_if<kv::server::MessagePtr>(&*item)) out.push_back(json::parse((*m)->text));
  }
  return out;
}

TEST(DeckInvoke, ResultTextsAndToasts) {
  kvtest::TestServer server;
  const std::string app = FakeOpeners::instance->app.string();
  const std::string desktop = FakeOpeners::instance->desktop.string();
  // Spaces around targets are trimmed, but the one inside the URL stays. "-x:y" has the colon a
  // URL needs and is still refused for its leading dash, as "-rf" is once trimmed. The blank
  // matchApp of "entry" counts as none, so its trimmed target becomes the active application.
  put_deck(server, {
                       {"echo", "shell", "echo word"},
                       {"silent", "shell", "true", std::nullopt, "安静"},
                       {"empty", "shell", "", std::nullopt, "空"},
                       {"fail", "shell", "echo ' oops ' >&2; exit 3"},
                       {"long", "shell", "head -c 2000 /dev/zero | tr '\\0' y"},
                       {"no-colon", "open_url", "example.test/page"},
                       {"dash-url", "open_url", "-x:y"},
                       {"url", "open_url", "  https://example.test/a b", std::nullopt, "网页"},
                       {"blank-app", "open_app", "   "},
                       {"quote-app", "open_app", "a\"b"},
                       {"dash-app", "open_app", "  -rf"},
                       {"entry", "open_app", "  " + desktop + " ", std::string("   "), "演示"},
                       {"exe", "open_app", app, std::string(" Demo ")},
                       {"hotkey", "hotkey", "ctrl+c"},
                       {"codex-empty", "codex_macro", "   "},
                       {"codex", "codex_macro", "summarise"},
                   });
  // Drops lines left by earlier tests, because the log is compared as a whole at the end.
  FakeOpeners::instance->take_log();
  auto rx = server.state()->broadcast->subscribe();
  struct Case {
    std::string slot;
    bool ok;
    std::string message;
    std::optional<std::string> activeApp;
  };
  // A successful command answers with its output, or with "已执行：" and the label when there is none;
  // a failed one gives its exit status followed by the trimmed stderr. "long" is cut from 2000 to
  // 512 characters. "exe" does echo a word, but a detached program's output is not part of the
  // result.
  const std::vector<Case> cases = {
      {"echo", true, "word", std::nullopt},
      {"silent", true, "已执行：安静", std::nullopt},
      {"empty", true, "已执行：空", std::nullopt},
      {"fail", false, "动作失败（exit code: 3）oops", std::nullopt},
      {"long", true, std::string(512, 'y'), std::nullopt},
      {"no-colon", false, "无效的 URL", std::nullopt},
      {"dash-url", false, "无效的 URL", std::nullopt},
      {"url", true, "已执行：网页", std::nullopt},
      {"blank-app", false, "无效的动作目标", std::nullopt},
      {"quote-app", false, "无效的动作目标", std::nullopt},
      {"dash-app", false, "无效的动作目标", std::nullopt},
      {"entry", true, "已执行：演示", desktop},
      {"exe", true, "已执行：标签", std::string("Demo")},
      {"hotkey", false, "当前版本未启用快捷键动作", std::nullopt},
      {"codex-empty", false, "Codex 提示词不能为空", std::nullopt},
      {"codex", false, "未找到 Codex CLI", std::nullopt},
      {"missing", false, "Deck 槽位不存在", std::nullopt},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    json r = invoke(server, c.slot);
    // The gio stub leaves a three-second holder of its pipes and the demo app itself runs for
    // three seconds, so an answer within two shows that neither was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.slot;
    json expected = {{"ok", c.ok}, {"message", c.message}};
    if (c.activeApp) expected["activeApp"] = *c.activeApp;
    EXPECT_EQ(r, expected) << c.slot;
    std::vector<json> sent = drain(*rx);
    ASSERT_FALSE(sent.empty()) << c.slot;
    // The toast is looked for at the end, because a change of the active application publishes a
    // snapshot before it.
    EXPECT_EQ(sent.back(), (json{{"type", "dock.toast"}, {"level", c.ok ? "ok" : "error"}, {"text", c.message},
                                 {"durationMs", 2400}}))
        << c.slot;
  }
  // The program file runs on its own; its line may come a little later.
  std::string log;
  for (int i = 0; i < 200 && log.find("app 0\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = fs::exists(FakeOpeners::instance->log) ? kvtest::read_text(FakeOpeners::instance->log) : "";
  }
  // The whole log is compared, so this also proves that the refused targets started nothing.
  // xdg-open and gio had finished before their invocations answered and the app was invoked last,
  // which fixes the order of the lines.
  EXPECT_EQ(log, "xdg-open https://example.test/a b\ngio launch " + desktop + "\napp 0\n");
  FakeOpeners::instance->take_log();
}

// The default deck keeps its Windows targets; on this desktop each slot of its first page
// (and the calendar and to-do slots of the second) opens the counterpart installed here,
// stubs on PATH standing for the programs. With nothing installed each says what is
// missing, and none reports a success.
TEST(DeckInvoke, DefaultDeckOpensTheCounterpartsOnThisDesktop) {
  kvtest::TempDir tmp;
  const fs::path bin = tmp / "bin";
  const fs::path log = tmp / "ran.log";
  fs::create_directories(bin);
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "share" / "applications");
  fs::create_directories(tmp / "config");
  // PATH will hold this folder alone, so the stubs can use nothing but shell builtins such as
  // echo. Without arguments a stub writes its bare name, for instance "gedit".
  for (const char* p : {"xdg-open", "gio", "stub-browser", "x-terminal-emulator", "gedit", "gnome-calculator",
                        "gnome-control-center", "code", "gnome-system-monitor", "gnome-calendar", "endeavour"})
    FakeOpeners::script(bin / p, std::string("echo ") + p + " \"$@\" >> '" + log.string() + "'\n");
  const fs::path browser = tmp / "share" / "applications" / "stub-browser.desktop";
  kvtest::write_text(browser, "[Desktop Entry]\nType=Application\nName=Stub\nExec=stub-browser %u\n");
  // Makes the stub the default browser. The Edge slot is therefore expected to start it through
  // "gio launch" with the path of its entry, not by running a browser from PATH.
  kvtest::write_text(tmp / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/https=stub-browser.desktop\n");
  ScopedVar path("PATH", bin.string());
  ScopedVar home("HOME", (tmp / "home").string());
  ScopedVar config("XDG_CONFIG_HOME", (tmp / "config").string());
  ScopedVar config_dirs("XDG_CONFIG_DIRS", (tmp / "none").string());
  ScopedVar data("XDG_DATA_HOME", (tmp / "share").string());
  ScopedVar data_dirs("XDG_DATA_DIRS", (tmp / "none").string());
  ScopedVar desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  // Created after the variables so that it runs with this environment, and destroyed before them,
  // since locals go in reverse order. The variables are thus restored when the server has gone.
  kvtest::TestServer server;
  struct Slot {
    std::string id;
    std::string label;
    std::optional<std::string> activeApp;
    std::string ran;  // the stub's line
    std::string missing;  // the result with nothing installed
  };
  const std::string home_dir = (tmp / "home").string();
  // "code" has no counterpart and is run by its own name. Once the stubs are gone it goes to
  // xdg-open like other unknown names, and as that is gone too, the answer is the system's error
  // and not a "未找到" text.
  const std::vector<Slot> slots = {
      {"slot-0", "文件资源管理器", "explorer", "xdg-open " + home_dir, "未找到文件管理器程序"},
      {"slot-1", "Edge", "msedge", "gio launch " + browser.string(), "未找到网页浏览器程序"},
      {"slot-2", "终端", "wt", "x-terminal-emulator", "未找到终端程序"},
      {"slot-3", "记事本", "notepad", "gedit", "未找到文本编辑器程序"},
      {"slot-4", "计算器", "calc", "gnome-calculator", "未找到计算器程序"},
      {"slot-5", "设置", std::nullopt, "gnome-control-center", "未找到系统设置程序"},
      {"slot-6", "VS Code", "code", "code", "No such file or directory (os error 2)"},
      {"slot-7", "任务管理器", "taskmgr", "gnome-system-monitor", "未找到系统监视器程序"},
      {"slot-11", "日历", "Calendar", "gnome-calendar", "未找到日历程序"},
      {"slot-12", "待办", "Reminders", "endeavour", "未找到待办事项程序"},
  };
  auto rx = server.state()->broadcast->subscribe();
  std::vector<std::string> want;
  for (const auto& s : slots) {
    json expected = {{"ok", true}, {"message", "已执行：" + s.label}};
    if (s.activeApp) expected["activeApp"] = *s.activeApp;
    EXPECT_EQ(invoke(server, s.id), expected) << s.id;
    want.push_back(s.ran);
  }
  // Applications run on their own: their lines may come a little later, in any order.
  std::vector<std::string> ran;
  // Waits up to five seconds and reads the whole log again on each round. The wait also ends when
  // there are too many lines, and the comparison below then reports the surplus.
  for (int i = 0; i < 500; ++i) {
    ran.clear();
    std::istringstream in(fs::exists(log) ? kvtest::read_text(log) : "");
    for (std::string l; std::getline(in, l);) ran.push_back(l);
    if (ran.size() >= want.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Both lists are sorted because the detached programs may write in a different order from the
  // one they were started in.
  std::sort(ran.begin(), ran.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ran, want);

  // Nothing installed.
  for (const auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
  // Throws away the messages of the successful round, so that the ones read below belong to the
  // slot just invoked.
  drain(*rx);
  for (const auto& s : slots) {
    // The comparison covers the whole object, so a failed launch must not name an active
    // application either.
    EXPECT_EQ(invoke(server, s.id), (json{{"ok", false}, {"message", s.missing}})) << s.id;
    std::vector<json> sent = drain(*rx);
    ASSERT_FALSE(sent.empty()) << s.id;
    EXPECT_EQ(sent.back()["level"], "error") << s.id;
    EXPECT_EQ(sent.back()["text"], s.missing) << s.id;
  }
  // The stored deck is as it was.
  const json deck = json::parse(server.get("/api/deck").body);
  EXPECT_EQ(deck["pages"][0]["slots"][0]["target"], "explorer");
  EXPECT_EQ(deck["pages"][0]["slots"][5]["target"], "ms-settings:");
  // The first page holds slot-0 to slot-7, so index 4 of the second page is slot-12, the to-do
  // slot invoked above.
  EXPECT_EQ(deck["pages"][1]["slots"][4]["target"], "Reminders");
}

TEST(DeckInvoke, ActiveApplicationIsPublishedOnlyWhenItChanges) {
  kvtest::TestServer server;
  put_deck(server, {{"exe", "open_app", FakeOpeners::instance->app.string(), std::string("Demo")}});
  // Subscribed after the deck has been stored and has settled, since the exact message counts
  // below would be upset by anything the replacement sends.
  auto rx = server.state()->broadcast->subscribe();
  invoke(server, "exe");
  std::vector<json> first = drain(*rx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["type"], "dock.snapshot");
  EXPECT_EQ(first[0]["payload"]["connection"]["activeApp"], "Demo");
  EXPECT_EQ(first[0]["payload"]["connection"]["activeAppDisplay"], "Demo");
  EXPECT_EQ(first[1]["type"], "dock.toast");
  // The same application again: it is already the active one, so no second snapshot is sent, but
  // the toast still is.
  invoke(server, "exe");
  std::vector<json> second = drain(*rx);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["type"], "dock.toast");
  EXPECT_EQ(json::parse(server.get("/api/state").body)["connection"]["activeApp"], "Demo");
}

TEST(DeckInvoke, LongCommandEndsAtTenSeconds) {
  kvtest::TempDir tmp;
  const fs::path pidfile = tmp / "pid";
  kvtest::TestServer server;
  // Runs with the real time limit, so this test takes ten seconds. The sleep is a child of the
  // shell, and its id later shows that the whole group was ended.
  put_deck(server, {{"slow", "shell", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait"}});
  auto start = std::chrono::steady_clock::now();
  json r = invoke(server, "slow");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (json{{"ok", false}, {"message", "动作执行超时"}}));
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 13s);
  EXPECT_TRUE(process_gone(read_pid(pidfile)));
}

TEST(DeckInvoke, BodyRefusals) {
  kvtest::TestServer server;
  EXPECT_EQ(server.send_json("POST", "/api/deck/invoke", "{}").status, 422);
  EXPECT_EQ(server.send_json("POST", "/api/deck/invoke", R"({"slotId":1})").status, 422);
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_EQ(server.send_json("POST", "/api/deck/invoke", R"({"slotId":"a","slotId":"b"})").status, 422);
  // Sent with request() and no content type, unlike the cases above. The body is well formed, so
  // the missing JSON content type alone causes the 415.
  EXPECT_EQ(server.request("POST", "/api/deck/invoke", R"({"slotId":"a"})").status, 415);
}

TEST(DeckInvoke, SimulationAnswersWithoutRunning) {
  kvtest::TempDir tmp;
  const fs::path marker = tmp / "ran";
  kvtest::TestServerOptions opts;
  opts.configure = [](kv::server::ServerOptions& o) {
    o.dryRun = true;
    o.mock = true;
  };
  kvtest::TestServer server(opts);
  // In a simulation even an empty hotkey and a program that does not exist succeed, because
  // nothing is started. The active application is still worked out: "  Foo " is trimmed to "Foo",
  // and a blank matchApp falls back to the trimmed target "Bar".
  put_deck(server, {{"hotkey", "hotkey", "", std::nullopt, "热键"},
                    {"shell", "shell", "touch '" + marker.string() + "'", std::nullopt, "命令"},
                    {"app", "open_app", "  /no/such/app  ", std::string("  Foo "), "应用"},
                    {"bare", "open_app", "  Bar  ", std::string("   "), "应用"},
                    {"codex", "codex_macro", "summarise"}});
  EXPECT_EQ(invoke(server, "hotkey"), (json{{"ok", true}, {"message", "模拟执行：热键"}}));
  EXPECT_EQ(invoke(server, "shell"), (json{{"ok", true}, {"message", "模拟执行：命令"}}));
  EXPECT_FALSE(fs::exists(marker));
  auto rx = server.state()->broadcast->subscribe();
  EXPECT_EQ(invoke(server, "app"), (json{{"ok", true}, {"message", "模拟执行：应用"}, {"activeApp", "Foo"}}));
  std::vector<json> sent = drain(*rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["payload"]["connection"]["activeApp"], "Foo");
  EXPECT_EQ(invoke(server, "bare")["activeApp"], "Bar");
  // A Codex prompt is handed on (not simulated) while Codex is mocked.
  json codex = invoke(server, "codex");
  // This slot has no label of its own, so a simulated answer would carry the default one. Just
  // that text is ruled out; what the mocked answer says is left open.
  EXPECT_NE(codex["message"], "模拟执行：标签");
}

// ---- from the glasses ----------------------------------------------------------------------

TEST(DeckFromGlasses, ResultToTheSenderToastToEveryone) {
  kvtest::TestServer server;
  put_deck(server, {{"echo", "shell", "echo word"}});
  kvtest::WsClient ui(server.port(), "/ws/ui");
  // Waiting for the first snapshot makes sure that the panel is connected and receiving before the
  // action runs; otherwise its toast could be sent too early to be seen.
  ASSERT_TRUE(ui.recv_type("dock.snapshot").has_value());
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  glasses.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses.recv_type("hello.ack").has_value());
  glasses.send(R"({"type":"deck.invoke","slotId":"echo"})");
  auto result = glasses.recv_type("deck.result", 5s);
  ASSERT_TRUE(result.has_value());
  // Compared as raw text, so the order of the keys is part of what is checked.
  EXPECT_EQ(*result, R"({"type":"deck.result","slotId":"echo","ok":true,"message":"word"})");
  auto toast = ui.recv_type("dock.toast", 5s);
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(json::parse(*toast), (json{{"type", "dock.toast"}, {"level", "ok"}, {"text", "word"}, {"durationMs", 2400}}));
  // An unknown slot answers the sender too.
  glasses.send(R"({"type":"deck.invoke","slotId":"nope"})");
  auto missing = glasses.recv_type("deck.result", 5s);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, R"({"type":"deck.result","slotId":"nope","ok":false,"message":"Deck 槽位不存在"})");
}

TEST(DeckFromGlasses, FullQueueRefusesTheSeventeenth) {
  kvtest::TestServer server;
  // Long enough that no action finishes and frees a place before the seventeenth message arrives.
  // Run one after another, sixteen of them would need 16 s and miss the 15 s deadline below, so
  // they have to overlap.
  put_deck(server, {{"slow", "shell", "sleep 1"}});
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  glasses.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses.recv_type("hello.ack").has_value());
  for (int i = 0; i < 17; ++i) glasses.send(R"({"type":"deck.invoke","slotId":"slow"})");
  int results = 0, full = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Results and the refusal can arrive in either order, so both are counted until the numbers are
  // reached or the time is up. A second without a message is no failure.
  while ((results < 16 || full < 1) && std::chrono::steady_clock::now() < deadline) {
    auto f = glasses.recv(1s);
    if (!f) continue;
    json m = json::parse(*f);
    if (m["type"] == "deck.result") ++results;
    if (m["type"] == "dock.toast" && m["text"] == "动作队列已满") {
      EXPECT_EQ(m["level"], "warn");
      EXPECT_EQ(m["durationMs"], 2400);
      ++full;
    }
  }
  EXPECT_EQ(results, 16);
  EXPECT_EQ(full, 1);
}

TEST(DeckFromGlasses, UnpairedSessionRunsNothing) {
  kvtest::TempDir tmp;
  const fs::path marker = tmp / "ran";
  kvtest::TestServer server;
  put_deck(server, {{"touch", "shell", "touch '" + marker.string() + "'"}});
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  // This client name, unlike "desktop-sim", is not paired by its hello alone. The acknowledgement
  // still comes, with "paired" set to false.
  glasses.send(R"({"type":"hello","client":"glasses-aiui","version":"1"})");
  auto ack = glasses.recv_type("hello.ack");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(json::parse(*ack)["paired"], false);
  glasses.send(R"({"type":"deck.invoke","slotId":"touch"})");
  auto toast = glasses.recv_type("dock.toast");
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(json::parse(*toast)["text"], "请先完成配对");
  // The absence of a file proves something only after an action would have had the time to create
  // it.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
}

// ---- many actions at once, stops, launches --------------------------------------------------

// Sets the action time limit for one test.
struct TimeLimitFor {
  explicit TimeLimitFor(std::chrono::milliseconds limit) { kv::deck::set_action_time_limit(limit); }
  // Goes back to the standard limit and not to the one set before, so two of these must not be
  // nested.
  ~TimeLimitFor() { kv::deck::set_action_time_limit(kv::deck::kActionTimeLimit); }
};

// The simulator of the control panel: a local session, paired.
std::unique_ptr<kvtest::WsClient> paired_glasses(const kvtest::TestServer& server) {
  auto glasses = std::make_unique<kvtest::WsClient>(server.port(), "/ws/glasses");
  glasses->send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  // Throws because the fatal assertions of the framework work only in functions that return void.
  if (!glasses->recv_type("hello.ack").has_value()) throw std::runtime_error("no hello.ack");
  return glasses;
}

// A blocking job runs on the pool and its caller goes on on its own thread afterwards,
// so a pool kept busy never delays what the caller does next.
TEST(BlockingJobs, ResumeOnTheCallersThread) {
  kv::server::Runtime rt(1, 2);
  rt.start();
  // The thread ids in order: before the wait, inside the job, and after the wait. The first and
  // last must be equal and the middle one different.
  std::promise<std::array<std::thread::id, 3>> seen;
  auto f = seen.get_future();
  // The coroutine reaches its captures through this lambda object, so the object must live until
  // the coroutine has finished. The join at the end takes care of that.
  auto task = [&]() -> boost::asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    const auto worker = co_await kv::server::run_blocking(rt, std::move(job));
    seen.set_value({caller, worker, std::this_thread::get_id()});
  };
  boost::asio::co_spawn(rt.executor(), task(), boost::asio::detached);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto ids = f.get();
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
  rt.join();
}

// Sixteen actions waiting for their children hold no thread: everything else the server
// does goes on meanwhile, and every action's limit counts from its own start.
TEST(DeckConcurrency, SlowActionsDelayNothingElse) {
  kvtest::TempDir ui;
  kvtest::write_text(ui / "index.html", "<!doctype html>ui");
  kvtest::TestServerOptions opts;
  opts.configure = [&ui](kv::server::ServerOptions& o) { o.builtinUiDir = ui.path(); };
  kvtest::TestServer server(opts);
  put_deck(server, {{"slow", "shell", "sleep 30"}});
  kvtest::WsClient panel(server.port(), "/ws/ui");
  ASSERT_TRUE(panel.recv_type("dock.snapshot").has_value());
  auto glasses_client = paired_glasses(server);
  kvtest::WsClient& glasses = *glasses_client;
  // The timers' tick alone of the background loops.
  const long holders = server.state().use_count();
  kv::server::TaskHandle tick;
  // The holder count was taken before this loop got its share of the state; settle() at the end
  // waits until that share is given back.
  kv::timers::spawn_timer_tick_loop(server.state(), tick);

  using Clock = std::chrono::steady_clock;
  // The timer lasts ten seconds, like the action limit, so its end falls together with sixteen
  // time-outs. That is the moment when a shared thread would be most likely to delay it.
  auto quick = server.send_json("POST", "/api/countdown/action", R"({"action":"quick_start","durationSecs":10})");
  ASSERT_EQ(quick.status, 200) << quick.body;
  const auto timer_end = Clock::now() + 10s;
  const auto sent = Clock::now();
  for (int i = 0; i < 16; ++i) glasses.send(R"({"type":"deck.invoke","slotId":"slow"})");

  // The panel's toasts: the timer's, and the sixteen actions' time-outs.
  std::optional<Clock::time_point> timer_toast;
  // Each reader thread writes one variable of its own, which the test reads after the join, so no
  // lock is needed. Both give up after 14 s, so the joins cannot hang for long.
  std::thread toasts([&] {
    const auto until = Clock::now() + 14s;
    while (!timer_toast && Clock::now() < until) {
      auto t = panel.recv_type("dock.toast", 1s);
      if (t && json::parse(*t)["text"] != "动作执行超时") timer_toast = Clock::now();
    }
  });
  // The glasses' answers.
  std::vector<std::pair<Clock::duration, std::string>> results;
  std::thread answers([&] {
    const auto until = Clock::now() + 14s;
    while (results.size() < 16 && Clock::now() < until) {
      auto r = glasses.recv_type("deck.result", 1s);
      if (r) results.emplace_back(Clock::now() - sent, json::parse(*r)["message"].get<std::string>());
    }
  });
  // UI files answer at once all along.
  Clock::duration slowest{};
  int files = 0;
  // Stops half a second before the timer's end. At one request about every 250 ms, 9.5 s give some
  // 38 requests, so the check for more than 20 leaves room for a slow machine.
  while (Clock::now() < timer_end - 500ms) {
    auto start = Clock::now();
    auto r = server.get("/index.html");
    slowest = std::max(slowest, Clock::now() - start);
    EXPECT_EQ(r.status, 200);
    ++files;
    std::this_thread::sleep_for(250ms);
  }
  toasts.join();
  answers.join();
  EXPECT_GT(files, 20);
  EXPECT_LT(slowest, 100ms);
  ASSERT_TRUE(timer_toast.has_value());
  // The tick runs once a second: the end is announced at the first tick after it.
  EXPECT_GT(*timer_toast, timer_end - 100ms);
  EXPECT_LT(*timer_toast, timer_end + 1s + 200ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*timer_toast - timer_end).count() << " ms late";
  ASSERT_EQ(results.size(), 16u);
  for (const auto& r : results) {
    EXPECT_EQ(r.second, "动作执行超时");
    // Measured from the moment before the first message was sent. If the actions had run in turn,
    // the later ones would have ended tens of seconds after that, not within 11.5 s.
    EXPECT_GE(r.first, 9900ms);
    EXPECT_LT(r.first, 11500ms);
  }
  // The loop has to be stopped first, because it holds the server state for as long as it runs and
  // settle() would wait in vain.
  tick.abort();
  settle(server, holders);
}

TEST(DeckConcurrency, EachLimitCountsFromItsOwnStart) {
  // Short enough to keep the test quick, yet more than twice the 700 ms pause, so the sixteen are
  // still running when the late action starts.
  TimeLimitFor limit(1500ms);
  kvtest::TestServer server;
  put_deck(server, {{"slow", "shell", "sleep 30"}});
  auto glasses_client = paired_glasses(server);
  kvtest::WsClient& glasses = *glasses_client;
  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  for (int i = 0; i < 16; ++i) glasses.send(R"({"type":"deck.invoke","slotId":"slow"})");
  std::this_thread::sleep_for(700ms);
  const auto late_start = Clock::now();
  json late = invoke(server, "slow");
  const auto late_took = Clock::now() - late_start;
  EXPECT_EQ(late, (json{{"ok", false}, {"message", "动作执行超时"}}));
  // The late action starts at about 700 ms and has to end at about 2200 ms. Had it shared the
  // limit of the first sixteen, it would have taken about 800 ms; had it waited for them to end,
  // about 2300 ms, which the upper bound alone would still let pass.
  EXPECT_GE(late_took, 1450ms);
  EXPECT_LT(late_took, 2500ms);
  int results = 0;
  while (results < 16) {
    auto r = glasses.recv_type("deck.result", 3s);
    if (!r) break;
    EXPECT_EQ(json::parse(*r)["message"], "动作执行超时");
    ++results;
  }
  EXPECT_EQ(results, 16);
  // All sixteen had answered by the time the late one did.
  EXPECT_LT(Clock::now() - sent, 700ms + late_took + 300ms);
}

// A stop ends the running actions' process groups and starts nothing more.
TEST(DeckConcurrency, StopEndsRunningActions) {
  kvtest::TempDir tmp;
  const fs::path pids = tmp / "pids";
  // Held by pointer so that the server can be destroyed in the middle of the test, while the
  // actions run and the glasses are still connected.
  auto server = std::make_unique<kvtest::TestServer>();
  // ">>" lets sixteen shells add their lines to one file. The ids are those of the sleeps, not of
  // the shells that the server started.
  put_deck(*server, {{"slow", "shell", "sleep 30 & echo $! >> '" + pids.string() + "'; wait"}});
  auto glasses = paired_glasses(*server);
  for (int i = 0; i < 16; ++i) glasses->send(R"({"type":"deck.invoke","slotId":"slow"})");
  auto lines = [&] {
    std::vector<pid_t> out;
    std::istringstream in(fs::exists(pids) ? kvtest::read_text(pids) : "");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  };
  for (int i = 0; i < 300 && lines().size() < 16; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines().size(), 16u);
  // One entry per action: the registry counts the shells started by the server, not the sleeps
  // below them.
  EXPECT_EQ(server->state()->runtime->children()->size(), 16u);

  auto start = std::chrono::steady_clock::now();
  server.reset();
  // Far less than the ten-second limit, so the actions were ended by the stop and did not run into
  // their time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (pid_t p : lines()) EXPECT_TRUE(process_gone(p)) << p;
  // Read again after the stop: a seventeenth line would mean that something was started while the
  // server was closing.
  EXPECT_EQ(lines().size(), 16u);
  glasses.reset();
}

#ifdef KORVANE_PANEL_BIN
TEST(DeckConcurrency, TerminatedProgramEndsItsActionsAtOnce) {
  kvtest::TempDir data;
  const fs::path pids = data / "pids";
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
    // before the program is started, so that the program can bind the same port.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = {"--headless"};
  cmd.extra_env = {{"KORVANE_PORT", "+" + std::to_string(port)}, {"KORVANE_DATA_DIR", data.path().string()}};
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  cmd.stderr_mode = kv::platform::OutputMode::Discard;
  auto spawned = kv::platform::ChildProcess::spawn(cmd);
  ASSERT_TRUE(spawned.ok()) << spawned.error().full();
  kv::platform::ChildProcess program = std::move(*spawned);

  std::unique_ptr<kvtest::WsClient> glasses;
  // The program needs a moment before it listens, so refused connections are retried for about ten
  // seconds (200 times 50 ms).
  for (int i = 0; i < 200 && !glasses; ++i) {
    try {
      glasses = std::make_unique<kvtest::WsClient>(port, "/ws/glasses");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(glasses) << "the program did not start";
  // The slot's line uses exec, so the sleep takes over the shell's process id and the recorded
  // "$$" stays valid for it.
  ASSERT_EQ(kvtest::http_request(port, "PUT", "/api/deck",
                                 deck_json({{"slow", "shell", "echo $$ >> '" + pids.string() + "'; exec sleep 30"}}),
                                 {{"content-type", "application/json"}})
                .status,
            200);
  glasses->send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses->recv_type("hello.ack").has_value());
  for (int i = 0; i < 16; ++i) glasses->send(R"({"type":"deck.invoke","slotId":"slow"})");
  auto started = [&] {
    std::vector<pid_t> out;
    std::istringstream in(fs::exists(pids) ? kvtest::read_text(pids) : "");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  };
  for (int i = 0; i < 500 && started().size() < 16; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started().size(), 16u);

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
  std::optional<kv::platform::ExitStatus> status;
  // try_wait() does not block: an empty optional means that the program is still running. The loop
  // ends at the exit or after five seconds.
  while (!status && std::chrono::steady_clock::now() - stop < 5s) {
    auto st = program.try_wait();
    ASSERT_TRUE(st.ok());
    status = *st;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  // The signal must lead to an orderly end with a successful exit status. A program killed by
  // SIGTERM itself would not count as successful.
  EXPECT_TRUE(status->success());
  for (pid_t p : started()) EXPECT_TRUE(process_gone(p)) << p;
  EXPECT_EQ(started().size(), 16u);
}
#endif

TEST(DeckConcurrency, ClosedRegistryStartsNothing) {
  kvtest::TempDir tmp;
  auto registry = std::make_shared<kv::platform::ChildRegistry>();
  // Closed before either run, so both the ordinary and the detached command must fail instead of
  // starting. Each would leave the file "ran" behind if it did start.
  registry->close_and_end_all();
  ActionRun r = run_now(sh("touch '" + (tmp / "ran").string() + "'"), 2s, registry);
  EXPECT_EQ(r.kind, ActionRun::Kind::Failed);
  ActionCommand detached = sh("touch '" + (tmp / "ran").string() + "'");
  detached.detach = true;
  EXPECT_EQ(run_now(detached, 2s, registry).kind, ActionRun::Kind::Failed);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

// Launched applications keep no thread of this process, however long they run and
// whether or not they hold the opener's output streams.
TEST(DeckLaunch, NoThreadStaysWithALaunchedApplication) {
  kvtest::TempDir tmp;
  const fs::path pids = tmp / "pids";
  const fs::path sleeper = tmp / "sleeper";
  // exec keeps the process id, so the recorded number is that of the long sleep and killing it at
  // the end leaves nothing behind.
  FakeOpeners::script(sleeper, "echo $$ >> '" + pids.string() + "'\nexec sleep 30\n");
  kvtest::TestServer server;
  put_deck(server, {{"app", "open_app", sleeper.string()},
                    {"entry", "open_app", FakeOpeners::instance->desktop.string()},
                    {"tool", "open_app", "demo-tool"}});
  // Done before the threads are counted, so that whatever a first launch may set up is part of the
  // baseline.
  EXPECT_EQ(invoke(server, "tool")["ok"], true);
  const size_t before = thread_count();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(invoke(server, "app")["ok"], true);
    EXPECT_EQ(invoke(server, "entry")["ok"], true);  // its opener leaves a holder of the pipes
  }
  // The five launched sleepers are still running here, so a thread that waited for one of them
  // would show up in this count.
  EXPECT_EQ(thread_count(), before);
  std::vector<pid_t> launched;
  for (int i = 0; i < 300 && launched.size() < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    launched.clear();
    std::istringstream in(fs::exists(pids) ? kvtest::read_text(pids) : "");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) launched.push_back(static_cast<pid_t>(std::stol(l)));
  }
  ASSERT_EQ(launched.size(), 5u);
  for (pid_t p : launched) {
    // Not a child of this process: the system reaps it.
    std::string stat = kvtest::read_text("/proc/" + std::to_string(p) + "/stat");
    // Skips the last ')' and the space after it, so that the state and the parent's id are the
    // next two fields: "77 (sleeper) S 1 ..." leaves "S 1 ...".
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    ::kill(p, SIGKILL);
  }
  const std::string log = FakeOpeners::instance->take_log();
  // The bare name was run directly and without arguments. The check after it shows that none of
  // the three slots fell back to the general opener.
  EXPECT_NE(log.find("demo-tool 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("xdg-open"), std::string::npos) << log;
}

}  // namespace
