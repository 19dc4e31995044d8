// The desktop program itself under a virtual X display (xvfb-run): it starts with its
// window and serves the API, its page runs and talks back, a second start hands its
// korvane:// link (and its activation token) over, start-up failures leave their record
// in the start-up log, and SIGTERM ends it. On a private session bus with no tray host the
// page is driven through hand-off routes: downloads, links for the browser and for other
// programs, the chosen theme, the close button and the loss of the display. Skipped when
// xvfb-run or the desktop shell build is missing.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "ota/staged.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "server/http_server.hpp"
#include "support/temp_dir.hpp"
#ifdef KORVANE_X11_PROBE
#include "support/x11/probe.hpp"
#endif

#ifndef KORVANE_PANEL_BIN
#define KORVANE_PANEL_BIN ""
#endif
#ifndef KORVANE_SHELL_BUILT
#define KORVANE_SHELL_BUILT 0
#endif

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using std::string;

struct Reply {
  int status = 0;
  string body;
};

// One request on a fresh loopback connection, bounded in time; nothing when it fails.
std::optional<Reply> call(uint16_t port, http::verb method, const string& target, const string& body = "") {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(3s);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return Reply{static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A port nobody listens on right now.
uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("0.0.0.0"), 0});
  return a.local_endpoint().port();
}

template <class Pred>
bool wait_until(std::chrono::milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

string sha256_hex(const string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// A page served in place of the built-in one (through the UI overlay of the data
// directory) that reports through the settings endpoint, one locale per event: "en" once
// it runs with the expected start flags, "de" when the hand-off of #deck reaches it.
void install_reporting_page(const fs::path& data) {
  const string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body><script>
function report(locale) {
  fetch('/api/app/settings', {method: 'PUT', headers: {'content-type': 'application/json'},
                              body: JSON.stringify({locale: locale})});
}
const flags = document.documentElement.dataset.shell === 'linux' &&
              window.__KORVANE_INITIAL_THEME__ === 'system' && window.__KORVANE_INITIAL_LOCALE__ === 'system';
report(flags ? 'en' : 'es');
window.addEventListener('korvane:handoff', (e) => {
  if (e.detail.hash === '#deck' && window.location.hash === '#deck') report('de');
});
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
  if (e.matches) report('ko');
});
</script></body></html>
)";
  const fs::path root = data / "ota" / "ui";
  fs::create_directories(root / "0.2.8");
  kvtest::write_text(root / "0.2.8" / "index.html", page);
  kvtest::write_text(root / "active.json", R"({"uiVersion":"0.2.8","files":[{"path":"index.html","size":)" +
                                               std::to_string(page.size()) + R"(,"sha256":")" + sha256_hex(page) +
                                               R"("}]})");
}

string locale_in(const fs::path& data) {
  const string prefs = read_file(data / "app-prefs.json");
  const size_t at = prefs.find("\"locale\": \"");
  if (at == string::npos) return "";
  const size_t start = at + 11;
  return prefs.substr(start, prefs.find('"', start) - start);
}

// The program under xvfb-run, with its own folders and port.
class Program {
 public:
  // With a `gate`, the program starts only once that file exists (the display is up
  // before: a test can put something on it first).
  Program(const fs::path& root, uint16_t port, std::vector<std::pair<string, string>> env = {},
          std::vector<string> args = {}, bool keep_stderr = false, fs::path bin = KORVANE_PANEL_BIN,
          const fs::path& gate = {})
      : bin_(std::move(bin)) {
    for (const char* d : {"runtime", "config", "cache", "share", "tmp"}) fs::create_directories(root / d);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    kv::platform::Command cmd;
    cmd.program = "xvfb-run";
    // Display numbers are searched upward from a start of this run's own, so that test
    // programs started together do not race for the same one.
    static int started = 0;
    const int first = 100 + static_cast<int>(::getpid() % 300) * 10 + (started++ % 10);
    cmd.args = {"-a", "-n", std::to_string(first), "-s", "-screen 0 1600x1000x24 -nolisten tcp"};
    if (!gate.empty()) {
      // At most 30 s, then the program starts anyway.
      cmd.args.insert(cmd.args.end(),
                      {"/bin/sh", "-c",
                       "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                       "exec \"$0\" \"$@\""});
    }
    cmd.args.push_back(bin_.string());
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.extra_env = {{"KORVANE_PORT", std::to_string(port)},
                     {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                     {"XDG_CONFIG_HOME", (root / "config").string()},
                     {"XDG_CACHE_HOME", (root / "cache").string()},
                     {"XDG_DATA_HOME", (root / "share").string()},
                     {"TMPDIR", (root / "tmp").string()},
                     {"KORVANE_OTA_URL", "http://127.0.0.1:9/manifest.json"},
                     {"GDK_BACKEND", "x11"},
                     {"NO_AT_BRIDGE", "1"},
                     // GTK and WebKit keep their caches until the end of the process.
                     {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
    for (auto& e : env) {
      std::erase_if(cmd.extra_env, [&](const auto& kv) { return kv.first == e.first; });
      cmd.extra_env.push_back(std::move(e));
    }
    cmd.stdout_mode = kv::platform::OutputMode::Discard;
    cmd.stderr_mode = keep_stderr ? kv::platform::OutputMode::Pipe : kv::platform::OutputMode::Discard;
    auto child = kv::platform::ChildProcess::spawn(cmd);
    if (!child.ok()) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(child).value());
    if (keep_stderr) {
      // Drained all the time, so that the program never waits on a full pipe.
      const int fd = child_->take_stderr();
      reader_ = std::thread([this, fd] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard lock(err_m_);
          err_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
      });
    }
  }

  ~Program() {
    child_.reset();  // ends the whole group, which closes the pipe
    if (reader_.joinable()) reader_.join();
  }

  string stderr_text() {
    std::lock_guard lock(err_m_);
    return err_;
  }

  // The program's own process: the child of xvfb-run that runs the built file.
  std::optional<pid_t> program_pid() const { return runner_child(true); }

  // The child of xvfb-run: the program, or what starts it (any file when `program_only`
  // is false).
  std::optional<pid_t> runner_child(bool program_only) const {
    const string want = fs::canonical(bin_).string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (program_only ? exe.string() != want : exe.filename() == "Xvfb") continue;
      const string stat = read_file(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == child_->pid()) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
  }

  // The display the program runs on (known as soon as xvfb-run has started its child).
  std::vector<std::pair<string, string>> display_env() const {
    std::vector<std::pair<string, string>> out;
    auto pid = runner_child(false);
    if (!pid) return out;
    const string environ = read_file("/proc/" + std::to_string(*pid) + "/environ");
    size_t start = 0;
    while (start < environ.size()) {
      size_t end = environ.find('\0', start);
      if (end == string::npos) end = environ.size();
      const string item = environ.substr(start, end - start);
      for (const char* key : {"DISPLAY=", "XAUTHORITY="})
        if (item.starts_with(key)) out.emplace_back(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
      start = end + 1;
    }
    return out;
  }

  // Sends SIGTERM to the program and waits for xvfb-run to end with its status.
  std::optional<int> terminate_and_wait(std::chrono::seconds limit = 20s) {
    auto pid = program_pid();
    if (!pid) return std::nullopt;
    ::kill(*pid, SIGTERM);
    return wait(limit);
  }

  std::optional<int> wait(std::chrono::seconds limit) {
    std::optional<int> code;
    wait_until(limit, [&] {
      auto st = child_->try_wait();
      if (st.ok() && st->has_value()) code = (*st)->exited ? (*st)->code : 128 + (*st)->signal;
      return code.has_value();
    });
    return code;
  }

 private:
  fs::path bin_;
  std::optional<kv::platform::ChildProcess> child_;
  std::thread reader_;
  std::mutex err_m_;
  string err_;
};

bool can_run() { return KORVANE_SHELL_BUILT && kv::platform::find_in_path("xvfb-run").has_value(); }

// A copy of the program with the desktop shell library beside it, as they are installed.
void copy_program(const fs::path& copy) {
  fs::create_directories(copy.parent_path());
  fs::copy_file(KORVANE_PANEL_BIN, copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path shell = fs::path(KORVANE_PANEL_BIN).parent_path() / "libkorvane-shell.so";
  if (fs::exists(shell)) fs::copy_file(shell, copy.parent_path() / shell.filename());
}

#define SKIP_WITHOUT_DISPLAY()                                                       \
  if (!can_run()) GTEST_SKIP() << "needs xvfb-run and the desktop shell build"

bool healthy(uint16_t port) {
  auto r = call(port, http::verb::get, "/api/health");
  return r && r->status == 200;
}

TEST(DesktopProgram, StartsServesHandsOffAndEndsOnSigterm) {
  SKIP_WITHOUT_DISPLAY();
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  install_reporting_page(data);
  const uint16_t port = free_port();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}});

  ASSERT_TRUE(wait_until(8000ms, [&] { return healthy(port); })) << "no health answer";
  auto settings = call(port, http::verb::get, "/api/app/settings");
  ASSERT_TRUE(settings);
  // With the shell the hooks are there: launch at login is answered and the platform named.
  EXPECT_NE(settings->body.find(R"("available":true,"launchAtLogin":false)"), string::npos) << settings->body;
  EXPECT_NE(settings->body.find(R"("platform":"linux")"), string::npos) << settings->body;

  // The window loaded the served page, which ran with the start flags.
  EXPECT_TRUE(wait_until(30000ms, [&] { return locale_in(data) == "en"; })) << locale_in(data);

  // A second start with a link: it ends with 0 and the first routes its page.
  {
    kvtest::TempDir unused;
    kv::platform::Command second;
    second.program = KORVANE_PANEL_BIN;
    second.args = {"korvane://deck"};
    second.extra_env = program.display_env();
    ASSERT_FALSE(second.extra_env.empty());
    second.extra_env.push_back({"KORVANE_PORT", std::to_string(port)});
    second.extra_env.push_back({"XDG_RUNTIME_DIR", (root.path() / "runtime").string()});
    second.extra_env.push_back({"KORVANE_DATA_DIR", unused.path().string()});
    second.extra_env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"});
    kv::platform::RunLimits limits;
    limits.timeout = 30s;
    auto out = kv::platform::run_process(second, limits);
    ASSERT_TRUE(out.ok()) << out.error().full();
    ASSERT_TRUE(out->status) << "second start did not end";
    EXPECT_TRUE(out->status->exited);
    EXPECT_EQ(out->status->code, 0) << out->err;
    EXPECT_FALSE(fs::exists(unused.path() / "state.json"));  // no second server
    // It said that its own data folder is not used.
    EXPECT_NE(out->err.find("Korvane Panel 已在运行（数据目录 " + data.string() + "，端口 " + std::to_string(port) +
                            "）"),
              string::npos)
        << out->err;
    EXPECT_NE(out->err.find("本次启动要求的数据目录 " + unused.path().string() + " 不会生效"), string::npos) << out->err;
  }
  EXPECT_TRUE(wait_until(15000ms, [&] { return locale_in(data) == "de"; })) << locale_in(data);

  // Later starts on the same folder: on another port it says so, on the same one nothing.
  for (const uint16_t asked : {static_cast<uint16_t>(port == 65535 ? 1 : port + 1), port}) {
    kv::platform::Command again;
    again.program = KORVANE_PANEL_BIN;
    again.extra_env = program.display_env();
    again.extra_env.push_back({"KORVANE_PORT", std::to_string(asked)});
    again.extra_env.push_back({"XDG_RUNTIME_DIR", (root.path() / "runtime").string()});
    again.extra_env.push_back({"KORVANE_DATA_DIR", data.string()});
    again.extra_env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"});
    kv::platform::RunLimits limits;
    limits.timeout = 30s;
    auto out = kv::platform::run_process(again, limits);
    ASSERT_TRUE(out.ok()) << out.error().full();
    ASSERT_TRUE(out->status && out->status->exited);
    EXPECT_EQ(out->status->code, 0) << out->err;
    if (asked != port) {
      EXPECT_NE(out->err.find("本次启动要求的端口 " + std::to_string(asked) + " 不会生效"), string::npos) << out->err;
    } else {
      EXPECT_EQ(out->err.find("已在运行"), string::npos) << out->err;
    }
  }

  // A theme change is accepted while the window runs.
  auto put = call(port, http::verb::put, "/api/app/settings", R"({"theme":"dark"})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_TRUE(wait_until(10000ms, [&] { return locale_in(data) == "ko"; })) << locale_in(data);

  auto code = program.terminate_and_wait();
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(healthy(port));
  EXPECT_FALSE(fs::exists(data / "startup.log"));
}

string machine() {
  struct utsname u {};
  ::uname(&u);
  return u.machine;
}

// "[secs] v0.2.8 (linux/cpu) stage=… exe=…\n" + message + "\n\n", the time within range.
void expect_single_record(const string& log, int64_t before, int64_t after, const string& stage,
                          const string& message) {
  ASSERT_TRUE(log.starts_with("[")) << log;
  const size_t close = log.find(']');
  ASSERT_NE(close, string::npos) << log;
  const int64_t secs = std::stoll(log.substr(1, close - 1));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(log.substr(close), "] v0.2.8 (linux/" + machine() + ") stage=" + stage +
                                   " exe=" + fs::canonical(KORVANE_PANEL_BIN).string() + "\n" + message + "\n\n");
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(DesktopProgram, TakenPortIsASetupFailure) {
  SKIP_WITHOUT_DISPLAY();
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const uint16_t port = taken.local_endpoint().port();
  kvtest::TempDir root;
  const fs::path data = root.path() / "data" / "new";
  const int64_t before = unix_now();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}});
  // The record is written before the dialog waits for the user; SIGTERM closes the dialog.
  ASSERT_TRUE(wait_until(15000ms, [&] { return read_file(data / "startup.log").ends_with("\n\n"); }));
  const int64_t after = unix_now();
  const string log = read_file(data / "startup.log");
  const string msg = kv::server::port_unavailable_message(
      port, boost::system::error_code(EADDRINUSE, boost::system::system_category()).message());
  expect_single_record(log, before, after, "setup", msg);
  auto code = program.terminate_and_wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(data / "state.json"));  // no server was started
}

TEST(DesktopProgram, NoDataDirectoryLogsToTheUsersRuntimeFolder) {
  SKIP_WITHOUT_DISPLAY();
  const char* old = std::getenv("KORVANE_DATA_DIR");
  const std::optional<string> saved = old ? std::optional<string>(old) : std::nullopt;
  ::unsetenv("KORVANE_DATA_DIR");
  kvtest::TempDir root;
  const uint16_t port = free_port();
  const int64_t before = unix_now();
  // No KORVANE_DATA_DIR, and neither XDG_CONFIG_HOME nor HOME: no data directory.
  Program program(root.path(), port, {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  if (saved) ::setenv("KORVANE_DATA_DIR", saved->c_str(), 1);
  const fs::path log = root.path() / "runtime" / "korvane-startup.log";
  ASSERT_TRUE(wait_until(15000ms, [&] { return read_file(log).ends_with("\n\n"); }));
  const int64_t after = unix_now();
  expect_single_record(read_file(log), before, after, "setup", "无法确定数据目录");
  auto code = program.terminate_and_wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(healthy(port));
}

TEST(DesktopProgram, DataFolderServedByAnotherProgramIsASetupFailure) {
  SKIP_WITHOUT_DISPLAY();
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  // The folder's lock, as the program serving it holds it.
  auto held = kv::platform::try_lock_file(data / "korvane-panel.lock");
  ASSERT_TRUE(held.ok() && *held);
  const uint16_t port = free_port();
  const int64_t before = unix_now();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}});
  ASSERT_TRUE(wait_until(15000ms, [&] { return read_file(data / "startup.log").ends_with("\n\n"); }));
  const int64_t after = unix_now();
  expect_single_record(read_file(data / "startup.log"), before, after, "setup",
                       "数据目录 " + data.string() +
                           " 已被另一个正在运行的 Korvane Panel 使用。同一数据目录只能由一个程序使用，请先退出另一个程序后再打开。");
  auto code = program.terminate_and_wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(data / "state.json"));
}

#ifdef KORVANE_X11_PROBE

// A page that acts on hand-off routes and reports through to-do titles, which the test
// reads back from the server.
void install_driving_page(const fs::path& data) {
  const string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>drive</title></head><body><script>
function say(text) {
  fetch('/api/todos', {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify({title: text})});
}
function dark() { return window.matchMedia('(prefers-color-scheme: dark)').matches; }
function download(text) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
  a.download = 'report.txt';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
function follow(href) {
  const a = document.createElement('a');
  a.href = href;
  document.body.appendChild(a);
  a.click();
  a.remove();
}
say('ready dark=' + dark());
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => say('scheme dark=' + dark()));
window.addEventListener('korvane:handoff', (e) => {
  const h = e.detail.hash;
  if (h === '#download-one') download('first');
  else if (h === '#download-two') download('second');
  else if (h === '#open-outside') window.open('https://example.com/outside?a=1', '_blank');
  else if (h === '#mail') follow('mailto:someone@example.com');
  else say('at ' + h + ' ' + window.location.protocol);
});
</script></body></html>
)";
  const fs::path root = data / "ota" / "ui";
  fs::create_directories(root / "0.2.8");
  kvtest::write_text(root / "0.2.8" / "index.html", page);
  kvtest::write_text(root / "active.json", R"({"uiVersion":"0.2.8","files":[{"path":"index.html","size":)" +
                                               std::to_string(page.size()) + R"(,"sha256":")" + sha256_hex(page) +
                                               R"("}]})");
}

// A session bus of the test's own with no services on it: no notification service and
// no StatusNotifier watcher or host.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& root) : socket_(root / "bus") {
    kvtest::write_text(root / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket_.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    kv::platform::Command cmd;
    cmd.program = "dbus-daemon";
    cmd.args = {"--nofork", "--nopidfile", "--config-file=" + (root / "bus.conf").string()};
    cmd.stdout_mode = kv::platform::OutputMode::Discard;
    cmd.stderr_mode = kv::platform::OutputMode::Discard;
    auto child = kv::platform::ChildProcess::spawn(cmd);
    if (!child.ok()) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(child).value());
    if (!wait_until(5000ms, [&] { return fs::exists(socket_); })) throw std::runtime_error("no session bus");
  }
  string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  std::optional<kv::platform::ChildProcess> child_;
};

string todos(uint16_t port) {
  auto r = call(port, http::verb::get, "/api/todos");
  return r ? r->body : "";
}

bool said(uint16_t port, const string& text) { return todos(port).find("\"" + text + "\"") != string::npos; }

bool hand_route(uint16_t port, const string& route) {
  auto r = call(port, http::verb::post, "/api/app/focus", R"({"route":")" + route + R"("})");
  return r && r->status == 200;
}

string env_of(const std::vector<std::pair<string, string>>& env, const string& key) {
  for (const auto& [k, v] : env)
    if (k == key) return v;
  return "";
}

// The program on a desktop without a tray host, driven through its page: downloads under
// one name twice, a window.open() to an outside address and a mailto: link (both reach
// the stub xdg-open, the panel stays), the chosen light theme over a dark system theme,
// the window's identity, a second start's activation token, the close button (the
// window is minimised, the program goes on) and at last the loss of the display.
TEST(DesktopProgram, WithoutATrayHost) {
  if (!can_run() || !kv::platform::find_in_path("dbus-daemon") || !kv::platform::find_in_path("xkill"))
    GTEST_SKIP() << "needs xvfb-run, dbus-daemon and xkill";
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  install_driving_page(data);
  kvtest::write_text(data / "app-prefs.json", R"({"theme": "light", "locale": "system"})");
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  fs::create_directories(root.path() / "config");
  kvtest::write_text(root.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  const fs::path downloads = home / "下载";
  // Links for other programs end up here.
  const fs::path bin = root.path() / "bin";
  const fs::path opened = root.path() / "opened";
  fs::create_directories(bin);
  kvtest::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path_env = std::getenv("PATH");

  PrivateBus bus(root.path());
  const uint16_t port = free_port();
  Program program(root.path(), port,
                  {{"KORVANE_DATA_DIR", data.string()},
                   {"HOME", home.string()},
                   {"PATH", bin.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")},
                   {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"GTK_THEME", "Adwaita:dark"}},
                  {}, true);
  ASSERT_TRUE(wait_until(8000ms, [&] { return healthy(port); })) << "no health answer";
  // The chosen light theme wins over the dark system theme in the page too.
  ASSERT_TRUE(wait_until(30000ms, [&] { return said(port, "ready dark=false"); })) << todos(port);

  // The same name twice: two files, the first one unchanged.
  ASSERT_TRUE(hand_route(port, "download-one"));
  ASSERT_TRUE(wait_until(15000ms, [&] { return read_file(downloads / "report.txt") == "first"; }));
  ASSERT_TRUE(hand_route(port, "download-two"));
  EXPECT_TRUE(wait_until(15000ms, [&] { return read_file(downloads / "report (1).txt") == "second"; }));
  EXPECT_EQ(read_file(downloads / "report.txt"), "first");

  // window.open() to an outside address and a mailto: link go to the desktop's opener.
  ASSERT_TRUE(hand_route(port, "open-outside"));
  EXPECT_TRUE(wait_until(10000ms, [&] { return read_file(opened).find("https://example.com/outside?a=1\n") != string::npos; }))
      << read_file(opened);
  ASSERT_TRUE(hand_route(port, "mail"));
  EXPECT_TRUE(wait_until(10000ms, [&] { return read_file(opened).find("mailto:someone@example.com\n") != string::npos; }))
      << read_file(opened);
  // The panel page is still there and answers.
  ASSERT_TRUE(hand_route(port, "still-here"));
  EXPECT_TRUE(wait_until(10000ms, [&] { return said(port, "at #still-here http:"); })) << todos(port);

  // Following the system again: the page turns dark.
  auto put = call(port, http::verb::put, "/api/app/settings", R"({"theme":"system"})");
  ASSERT_TRUE(put && put->status == 200);
  EXPECT_TRUE(wait_until(10000ms, [&] { return said(port, "scheme dark=true"); })) << todos(port);

  // The window on the display.
  const auto display = program.display_env();
  auto probe = kvtest::x11::Probe::open(env_of(display, "DISPLAY"), env_of(display, "XAUTHORITY"));
  ASSERT_TRUE(probe) << "cannot open the display";
  std::optional<kvtest::x11::TopLevel> main;
  ASSERT_TRUE(wait_until(5000ms, [&] {
    for (const auto& w : probe->windows_named("Korvane Panel"))
      if (w.viewable && w.width >= 1000) main = w;
    return main.has_value();
  }));
  // Where the downloads went was told in a small message (there is no notification
  // service on this bus).
  EXPECT_TRUE(wait_until(5000ms, [&] {
    for (const auto& w : probe->windows_named("Korvane Panel"))
      if (w.viewable && w.width < 1000) return true;
    return false;
  }));
  // Its identity matches the desktop entry, and it has the program's icon.
  auto wm_class = probe->wm_class(main->id);
  ASSERT_TRUE(wm_class);
  EXPECT_EQ(wm_class->first, "com.tarnwick.korvane.panel");
  EXPECT_EQ(wm_class->second, "com.tarnwick.korvane.panel");
  EXPECT_TRUE(probe->has_property(main->id, "_NET_WM_ICON"));

  // A second start hands over the launcher's activation token, and the window is
  // presented with it.
  {
    kv::platform::Command second;
    second.program = KORVANE_PANEL_BIN;
    second.extra_env = display;
    second.extra_env.push_back({"KORVANE_PORT", std::to_string(port)});
    second.extra_env.push_back({"XDG_RUNTIME_DIR", (root.path() / "runtime").string()});
    second.extra_env.push_back({"DESKTOP_STARTUP_ID", "korvane-test-1_TIME4242"});
    second.extra_env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"});
    kv::platform::RunLimits limits;
    limits.timeout = 30s;
    auto out = kv::platform::run_process(second, limits);
    ASSERT_TRUE(out.ok()) << out.error().full();
    ASSERT_TRUE(out->status && out->status->exited);
    EXPECT_EQ(out->status->code, 0) << out->err;
  }
  EXPECT_TRUE(wait_until(10000ms, [&] {
    return probe->text_property(main->id, "_NET_STARTUP_ID") == std::optional<string>("korvane-test-1_TIME4242");
  }));

  // The close button with no tray host: minimised (the request a window manager gets),
  // not hidden, and the program goes on.
  probe->watch_root();
  ASSERT_TRUE(probe->request_close(main->id));
  EXPECT_TRUE(probe->wait_for_iconify_request(main->id, 10000ms));
  auto after = probe->refresh(main->id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->viewable);
  EXPECT_TRUE(healthy(port));

  // The display goes away: a record, a line on standard error, no socket left behind,
  // and the end with code 1.
  const fs::path socket = root.path() / "runtime" / "com.tarnwick.korvane.panel.sock";
  ASSERT_TRUE(fs::exists(socket));
  // xkill cuts the program's connection; the display itself then ends with the program,
  // so the test's own connection is closed first.
  const unsigned long main_id = main->id;
  probe.reset();
  {
    kv::platform::Command xkill;
    xkill.program = "xkill";
    xkill.args = {"-id", std::to_string(main_id)};
    xkill.extra_env = display;
    auto killed = kv::platform::run_process(xkill);
    ASSERT_TRUE(killed.ok()) << killed.error().full();
  }
  auto code = program.wait(30s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(socket));
  const string log = read_file(data / "startup.log");
  EXPECT_NE(log.find(" stage=display exe="), string::npos) << log;
  EXPECT_NE(log.find("的连接已断开"), string::npos) << log;
  EXPECT_NE(program.stderr_text().find("Korvane Panel 已退出："), string::npos) << program.stderr_text();
  EXPECT_FALSE(healthy(port));
}

// The program on a desktop whose tray speaks only the older XEmbed protocol, with no
// StatusNotifier host on the session bus: the tray icon is embedded there without any
// GTK critical warning on the way, the close button then hides the window (the icon is
// there to bring it back), and a click on the icon shows it again.
TEST(DesktopProgram, XEmbedTrayWithoutAStatusNotifierHost) {
  if (!can_run() || !kv::platform::find_in_path("dbus-daemon")) GTEST_SKIP() << "needs xvfb-run and dbus-daemon";
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path gate = root.path() / "tray-is-up";
  PrivateBus bus(root.path());
  const uint16_t port = free_port();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                  {}, true, KORVANE_PANEL_BIN, gate);
  std::vector<std::pair<string, string>> display;
  ASSERT_TRUE(wait_until(15000ms, [&] {
    display = program.display_env();
    return !env_of(display, "DISPLAY").empty();
  }));
  auto tray = kvtest::x11::TrayHost::start(env_of(display, "DISPLAY"), env_of(display, "XAUTHORITY"));
  ASSERT_TRUE(tray) << "cannot be the display's tray";
  kvtest::write_text(gate, "");

  ASSERT_TRUE(wait_until(15000ms, [&] { return healthy(port); })) << "no health answer";
  ASSERT_TRUE(wait_until(30000ms, [&] { return !tray->icons().empty(); })) << program.stderr_text();
  auto probe = kvtest::x11::Probe::open(env_of(display, "DISPLAY"), env_of(display, "XAUTHORITY"));
  ASSERT_TRUE(probe);
  std::optional<kvtest::x11::TopLevel> main;
  ASSERT_TRUE(wait_until(15000ms, [&] {
    for (const auto& w : probe->windows_named("Korvane Panel"))
      if (w.viewable && w.width >= 1000) main = w;
    return main.has_value();
  }));

  // Closing hides the window; a left click on the icon brings it back.
  ASSERT_TRUE(probe->request_close(main->id));
  EXPECT_TRUE(wait_until(10000ms, [&] {
    auto now = probe->refresh(main->id);
    return now && !now->viewable;
  }));
  ASSERT_TRUE(probe->click(tray->icons().back(), 1));
  EXPECT_TRUE(wait_until(10000ms, [&] {
    auto now = probe->refresh(main->id);
    return now && now->viewable;
  }));
  EXPECT_TRUE(healthy(port));

  // The display ends with the program: the test's own connections are closed first.
  probe.reset();
  tray.reset();
  auto code = program.terminate_and_wait();
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);
  const string err = program.stderr_text();
  EXPECT_EQ(err.find("CRITICAL"), string::npos) << err;
  EXPECT_EQ(err.find("-WARNING"), string::npos) << err;
}

#endif

}  // namespace

// The restart into a staged update, with a copy of the program: a staged record meant for
// another file is refused; a good one ends the program, and the replacement script puts
// the staged file in the copy's place, makes it executable and starts it.
TEST(DesktopProgram, RestartReplacesTheProgramWithTheStagedOne) {
  SKIP_WITHOUT_DISPLAY();
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path copy = root.path() / "bin" / "korvane-panel";
  copy_program(copy);
  // The "new program" leaves a mark when it runs.
  const string next = "#!/bin/sh\necho started > \"" + (root.path() / "ran").string() + "\"\n";
  const fs::path staged = data / "ota" / "staged";

  const uint16_t port = free_port();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}}, {}, true, copy);
  ASSERT_TRUE(wait_until(15000ms, [&] { return healthy(port); })) << "no health answer";

  // Planted: a record that would move the staged file over another file.
  const fs::path victim = root.path() / "victim";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_TRUE(kv::ota::stage_binary(data, "0.2.9", victim, next).ok());
  auto refused = call(port, http::verb::post, "/api/ota/restart");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("无法提交更新并重启应用"), string::npos) << refused->body;
  EXPECT_TRUE(healthy(port));
  EXPECT_FALSE(fs::exists(staged / "apply-update.sh"));
  // The program's standard error is read on another thread: the line may come a moment after the answer.
  EXPECT_TRUE(wait_until(5000ms, [&] { return program.stderr_text().find("提交 OTA 更新文件失败：") != string::npos; }))
      << program.stderr_text();

  ASSERT_TRUE(kv::ota::stage_binary(data, "0.2.9", copy, next).ok());
  auto r = call(port, http::verb::post, "/api/ota/restart");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true,"restarting":true})");
  auto code = program.wait(20s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0) << program.stderr_text();

  EXPECT_TRUE(wait_until(15000ms, [&] { return fs::exists(root.path() / "ran"); })) << "the new program did not run";
  EXPECT_EQ(read_file(copy), next);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_TRUE(wait_until(5000ms, [&] { return !fs::exists(staged / "apply-update.sh"); }));
  EXPECT_FALSE(fs::exists(staged / "korvane-panel.new"));
  EXPECT_FALSE(fs::exists(staged / "staged.json"));
  EXPECT_EQ(read_file(victim), "keep me");
}

// With nothing staged the restart ends the program and starts the same file again. The
// new start outlives the virtual display of the first, so it ends on its own and leaves
// its start-up record, which shows that it ran.
TEST(DesktopProgram, RestartWithNothingStagedStartsTheProgramAgain) {
  SKIP_WITHOUT_DISPLAY();
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path copy = root.path() / "bin" / "korvane-panel";
  copy_program(copy);
  const uint16_t port = free_port();
  Program program(root.path(), port, {{"KORVANE_DATA_DIR", data.string()}}, {}, false, copy);
  ASSERT_TRUE(wait_until(15000ms, [&] { return healthy(port); })) << "no health answer";

  auto r = call(port, http::verb::post, "/api/ota/restart");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true,"restarting":true})");
  auto code = program.wait(20s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data / "ota" / "staged" / "apply-update.sh"));

  // The second start: found by its program file, ended at the latest here.
  const string want = fs::canonical(copy).string();
  auto later_start = [&]() -> std::optional<pid_t> {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec).string() == want) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
  };
  const bool ran = wait_until(20000ms, [&] { return fs::exists(data / "startup.log") || later_start().has_value(); });
  if (auto pid = later_start()) ::kill(*pid, SIGKILL);
  EXPECT_TRUE(ran) << "the program was not started again";
}

// Until its first outbound request the headless program maps no libcurl, nor the TLS,
// Kerberos and LDAP libraries libcurl brings; that request (an update check) loads it.
TEST(HeadlessProgram, LoadsTheHttpLibraryOnFirstOutboundRequest) {
  if (string(KORVANE_PANEL_BIN).empty()) GTEST_SKIP() << "no program built";
  kvtest::TempDir root;
  const fs::path data = root.path() / "data";
  // No update check of its own (one runs a few seconds after the start).
  fs::create_directories(data / "ota");
  std::ofstream(data / "ota" / "config.json") << R"({"autoCheck": false})";
  const uint16_t port = free_port();
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = {"--headless"};
  cmd.extra_env = {{"KORVANE_PORT", std::to_string(port)},
                   {"KORVANE_DATA_DIR", data.string()},
                   {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                   {"KORVANE_OTA_URL", "http://127.0.0.1:9/manifest.json"},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""}};
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  cmd.stderr_mode = kv::platform::OutputMode::Discard;
  auto child = kv::platform::ChildProcess::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().full();
  const string maps = "/proc/" + std::to_string(child->pid()) + "/maps";
  EXPECT_TRUE(wait_until(15000ms, [&] { return healthy(port); })) << "no health answer";
  const string before = read_file(maps);
  EXPECT_FALSE(before.empty());
  for (const char* lib : {"libcurl", "libgnutls", "libkrb5", "libgssapi_krb5", "libldap"})
    EXPECT_EQ(before.find(lib), string::npos) << lib << " is mapped before any outbound request";

  // The manifest address refuses the connection: the check fails, after loading libcurl.
  auto check = call(port, http::verb::post, "/api/ota/check");
  ASSERT_TRUE(check.has_value());
  EXPECT_NE(check->body.find("127.0.0.1:9/manifest.json"), string::npos) << check->body;
  EXPECT_NE(read_file(maps).find("libcurl.so.4"), string::npos) << "the update check did not load libcurl";
  EXPECT_TRUE(healthy(port));
  ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
  auto st = child->wait();
  EXPECT_TRUE(st.ok());
}

// The headless program, with or without a display around, maps none of the desktop
// libraries; the desktop shell is a library beside it that only a window start opens.
TEST(HeadlessProgram, LoadsNoDesktopLibrary) {
  if (string(KORVANE_PANEL_BIN).empty()) GTEST_SKIP() << "no program built";
  if (KORVANE_SHELL_BUILT) {
    EXPECT_TRUE(fs::exists(fs::path(KORVANE_PANEL_BIN).parent_path() / "libkorvane-shell.so"));
  }
  for (const bool display : {false, true}) {
    kvtest::TempDir root;
    const uint16_t port = free_port();
    kv::platform::Command cmd;
    cmd.program = KORVANE_PANEL_BIN;
    cmd.args = {"--headless"};
    cmd.extra_env = {{"KORVANE_PORT", std::to_string(port)},
                     {"KORVANE_DATA_DIR", (root.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                     {"KORVANE_OTA_URL", "http://127.0.0.1:9/manifest.json"},
                     {"DISPLAY", display ? ":97" : ""},
                     {"WAYLAND_DISPLAY", ""}};
    cmd.stdout_mode = kv::platform::OutputMode::Discard;
    cmd.stderr_mode = kv::platform::OutputMode::Discard;
    auto child = kv::platform::ChildProcess::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().full();
    EXPECT_TRUE(wait_until(15000ms, [&] { return healthy(port); })) << "no health answer";
    const string maps = read_file("/proc/" + std::to_string(child->pid()) + "/maps");
    EXPECT_FALSE(maps.empty());
    for (const char* lib : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore", "libayatana", "libkorvane-shell"})
      EXPECT_EQ(maps.find(lib), string::npos) << lib << " is mapped (display " << display << ")";
    ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
    auto st = child->wait();
    EXPECT_TRUE(st.ok());
  }
}
