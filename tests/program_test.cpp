// The built program from the outside, without a window: what its command line asks about
// itself (--help, --version, the capture mode without its argument) starts nothing; a
// headless start names the addresses it serves on only once it serves, a failed start
// says only its failure; a relative data folder is made absolute.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#ifndef KORVANE_PANEL_BIN
#define KORVANE_PANEL_BIN ""
#endif

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using std::string;

#define SKIP_WITHOUT_PROGRAM() \
  if (string(KORVANE_PANEL_BIN).empty()) GTEST_SKIP() << "no program built"

// The program on its own folders, without a display and without outside services.
kv::platform::Command program(const fs::path& root, std::vector<string> args, const string& port = "0") {
  kv::platform::Command cmd;
  cmd.program = KORVANE_PANEL_BIN;
  cmd.args = std::move(args);
  cmd.extra_env = {{"KORVANE_PORT", port},
                   {"KORVANE_DATA_DIR", (root / "data").string()},
                   {"XDG_CONFIG_HOME", (root / "config").string()},
                   {"KORVANE_OTA_URL", "http://127.0.0.1:9/manifest.json"},
                   {"KORVANE_RELAY_URL", "off"},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""}};
  return cmd;
}

kv::platform::RunOutcome run(const kv::platform::Command& cmd) {
  kv::platform::RunLimits limits;
  limits.timeout = 20s;
  limits.max_output_bytes = 16384;
  auto out = kv::platform::run_process(cmd, limits);
  EXPECT_TRUE(out.ok()) << out.error().full();
  if (!out.ok()) return {};
  EXPECT_FALSE(out->timed_out) << "the program did not end";
  return std::move(out).value();
}

int exit_code(const kv::platform::RunOutcome& out) {
  return out.status && out.status->exited ? out.status->code : -1;
}

// One GET on a fresh loopback connection; 0 when it fails.
std::pair<int, string> get(uint16_t port, const string& target) {
  try {
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(5s);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// A headless program that serves until the test ends, with what it said on stderr up to
// its running line (or up to its end, when it never serves).
struct Started {
  std::optional<kv::platform::ChildProcess> child;
  string err;
  bool running = false;
};

Started start(const kv::platform::Command& base) {
  kv::platform::Command cmd = base;
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  Started s;
  auto child = kv::platform::ChildProcess::spawn(cmd);
  EXPECT_TRUE(child.ok()) << child.error().full();
  if (!child) return s;
  s.child.emplace(std::move(child).value());
  // A program that neither says its line nor ends is ended after 30 s.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(50ms);
    if (!done.load()) s.child->kill_group();
  });
  char buf[1024];
  while (s.err.find("按 Ctrl+C 停止\n") == string::npos) {
    auto n = s.child->read_stderr(buf);
    if (!n || *n == 0) break;
    s.err.append(buf, *n);
  }
  done.store(true);
  watchdog.join();
  s.running = s.err.find("按 Ctrl+C 停止\n") != string::npos;
  return s;
}

void stop(Started& s) {
  if (!s.child) return;
  s.child->kill_group();
  (void)s.child->wait();
}

// ---- the command line ----------------------------------------------------------------------

// Each answer comes at once, with the port taken and the data folder absent: a start of
// the server would fail on the port (exit code 1) or create the folder.
TEST(CommandLine, QuestionsAboutTheProgramStartNothing) {
  SKIP_WITHOUT_PROGRAM();
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const string port = std::to_string(taken.local_endpoint().port());
  kvtest::TempDir root;
  const std::vector<string> settings = {"KORVANE_PORT",          "KORVANE_DATA_DIR",   "KORVANE_WEATHER_URL",
                                        "KORVANE_GEOCODING_URL", "KORVANE_V2EX_URL",   "KORVANE_HN_URL",
                                        "KORVANE_AIHOT_URL",     "KORVANE_QUOTES_URL", "KORVANE_RELAY_URL",
                                        "KORVANE_OTA_URL",       "KORVANE_SECRET_KEY_FILE", "CODEX_HOME"};
  for (const std::vector<string>& args : {std::vector<string>{"--help"}, {"-h"}, {"--headless", "--help"}}) {
    auto out = run(program(root.path(), args, port));
    EXPECT_EQ(exit_code(out), 0) << args.back() << out.err;
    EXPECT_EQ(out.err, "") << args.back();
    EXPECT_TRUE(out.out.starts_with("Korvane Panel 0.2.8：")) << out.out;
    for (const char* mode : {"korvane-panel [--headless] [korvane://", "korvane-panel --statusline-tee CAPTURE [PREVIOUS]",
                             "korvane-panel --help", "korvane-panel --version"})
      EXPECT_NE(out.out.find(mode), string::npos) << mode;
    for (const auto& name : settings) EXPECT_NE(out.out.find("  " + name + " "), string::npos) << name;
  }

  auto version = run(program(root.path(), {"--version"}, port));
  EXPECT_EQ(exit_code(version), 0);
  EXPECT_EQ(version.out, "Korvane Panel 0.2.8\n");
  EXPECT_EQ(version.err, "");

  // The capture mode without its CAPTURE argument: a usage line, exit code 2.
  auto tee = run(program(root.path(), {"--statusline-tee"}, port));
  EXPECT_EQ(exit_code(tee), 2);
  EXPECT_EQ(tee.err, "用法：korvane-panel --statusline-tee CAPTURE [PREVIOUS]\n");
  EXPECT_EQ(tee.out, "");

  EXPECT_FALSE(fs::exists(root / "data"));
  EXPECT_FALSE(fs::exists(root / "config"));
}

// The folder's lock held by another program does not matter to them either.
TEST(CommandLine, QuestionsAboutTheProgramTakeNoDataFolderLock) {
  SKIP_WITHOUT_PROGRAM();
  kvtest::TempDir root;
  fs::create_directories(root / "data");
  auto held = kv::platform::try_lock_file(root / "data" / "korvane-panel.lock");
  ASSERT_TRUE(held.ok() && *held);
  for (const std::vector<string>& args : {std::vector<string>{"--help"}, {"--version"}}) {
    auto out = run(program(root.path(), args));
    EXPECT_EQ(exit_code(out), 0) << args.front() << out.err;
  }
  EXPECT_EQ(exit_code(run(program(root.path(), {"--statusline-tee"}))), 2);
  EXPECT_FALSE(fs::exists(root / "data" / "state.json"));
}

// ---- the headless start ----------------------------------------------------------------------

// The line names the page on the loopback address and the glasses' address on each LAN
// address of this machine (never the all-zero address), and comes once requests are served.
TEST(HeadlessStart, SaysItsAddressesOnceItServes) {
  SKIP_WITHOUT_PROGRAM();
  kvtest::TempDir root;
  Started s = start(program(root.path(), {"--headless"}));
  ASSERT_TRUE(s.running) << s.err;
  const string prefix = "Korvane Panel 0.2.8 以无界面模式运行（--headless）：http://127.0.0.1:";
  ASSERT_EQ(s.err.rfind(prefix, 0), 0u) << s.err;
  const uint16_t port = static_cast<uint16_t>(std::stoul(s.err.substr(prefix.size())));
  ASSERT_NE(port, 0);
  // Served already when the line is there.
  EXPECT_EQ(get(port, "/api/health").first, 200);
  EXPECT_EQ(s.err.find("0.0.0.0"), string::npos) << s.err;
  EXPECT_EQ(s.err.find('\n'), s.err.size() - 1) << s.err;

  const string p = std::to_string(port);
  std::vector<string> named;
  for (size_t at = s.err.find("ws://"); at != string::npos; at = s.err.find("ws://", at + 1)) {
    const size_t end = s.err.find("/ws/glasses", at);
    ASSERT_NE(end, string::npos) << s.err;
    named.push_back(s.err.substr(at + 5, end - at - 5));
  }
  std::vector<string> own;
  for (const auto& a : kv::platform::interface_addresses()) {
    if (a.is_v4() && !a.is_loopback()) own.push_back(a.to_string() + ":" + p);
  }
  for (const auto& n : named) EXPECT_NE(std::find(own.begin(), own.end(), n), own.end()) << n << " in " << s.err;
  if (auto primary = kv::platform::primary_ipv4_address()) {
    ASSERT_FALSE(named.empty()) << s.err;
    EXPECT_EQ(named.front(), *primary + ":" + p) << s.err;
    EXPECT_NE(s.err.find("，眼镜在局域网中连接 ws://" + *primary + ":" + p + "/ws/glasses"), string::npos) << s.err;
  }
  if (own.empty()) {
    EXPECT_NE(s.err.find("本机没有局域网地址"), string::npos) << s.err;
  }
  stop(s);
}

// A start that fails says its failure and never the running line first.
TEST(HeadlessStart, FailedStartSaysOnlyItsFailure) {
  SKIP_WITHOUT_PROGRAM();
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("0.0.0.0"), 0});
  const string taken_port = std::to_string(taken.local_endpoint().port());
  struct Case {
    string name;
    std::function<void(const fs::path& data)> prepare;
    string port;
    string opening;
  };
  const string setup = "Korvane Panel 启动失败：\n\n";
  const std::vector<Case> cases = {
      {"taken port", [](const fs::path&) {}, taken_port, setup},
      {"folder served by another program",
       [](const fs::path& data) {
         fs::create_directories(data);
         kvtest::write_text(data / "held", "");
       },
       "0", setup},
      // Bound and locked, then the state cannot be read.
      {"unreadable state", [](const fs::path& data) { fs::create_directories(data / "state.json"); }, "0",
       "Korvane 服务异常退出："},
  };
  for (const auto& c : cases) {
    kvtest::TempDir root;
    c.prepare(root / "data");
    std::optional<kv::platform::FileLock> lock;
    if (fs::exists(root / "data" / "held")) {
      auto held = kv::platform::try_lock_file(root / "data" / "korvane-panel.lock");
      ASSERT_TRUE(held.ok() && *held);
      lock.emplace(std::move(**held));
    }
    auto out = run(program(root.path(), {"--headless"}, c.port));
    EXPECT_EQ(exit_code(out), 1) << c.name << ": " << out.err;
    EXPECT_EQ(out.err.rfind(c.opening, 0), 0u) << c.name << ": " << out.err;
    EXPECT_EQ(out.err.find("以无界面模式运行"), string::npos) << c.name << ": " << out.err;
  }
}

// A relative KORVANE_DATA_DIR is taken from the working folder and made absolute at start:
// the program writes there, and health reports the absolute path in an otherwise unchanged
// answer.
TEST(HeadlessStart, RelativeDataFolderIsMadeAbsolute) {
  SKIP_WITHOUT_PROGRAM();
  kvtest::TempDir root;
  kv::platform::Command cmd = program(root.path(), {"--headless"});
  for (auto& [k, v] : cmd.extra_env)
    if (k == "KORVANE_DATA_DIR") v = "./rel/../rel/data/";
  cmd.cwd = root.path();
  Started s = start(cmd);
  ASSERT_TRUE(s.running) << s.err;
  const string prefix = "http://127.0.0.1:";
  const uint16_t port = static_cast<uint16_t>(std::stoul(s.err.substr(s.err.find(prefix) + prefix.size())));
  auto [status, body] = get(port, "/api/health");
  ASSERT_EQ(status, 200);
  const auto health = nlohmann::ordered_json::parse(body);
  std::vector<string> keys;
  for (const auto& item : health.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<string>{"ok", "version", "port", "lanUrls", "codexAvailable", "pairedDevices",
                                       "glassesOnline", "relayUrl", "relayConnected", "dataDir", "activeFeeds"}));
  const fs::path want = fs::canonical(root.path()) / "rel" / ".." / "rel" / "data";
  EXPECT_EQ(health["dataDir"], want.string());
  EXPECT_TRUE(fs::exists(root / "rel" / "data" / "state.json"));
  stop(s);
}

}  // namespace
