// The desktop shell's rules that need no window: korvane:// links and hash routes, the
// window's start script and URL checks, the start-up log, and the app settings and focus
// endpoints on the real server, without shell hooks and with a test double of them.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appshell/download_names.hpp"
#include "appshell/hash_route.hpp"
#include "appshell/instance_info.hpp"
#include "appshell/login_item.hpp"
#include "appshell/startup_log.hpp"
#include "appshell/window_config.hpp"
#include "platform/autostart.hpp"
#include "server/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using kv::appshell::parse_handoff_route;
using std::optional;
using std::string;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const optional<string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  optional<string> old_;
};

// ---- links and routes -------------------------------------------------------------------------

TEST(HandoffRoute, Links) {
  struct Case {
    const char* arg;
    optional<string> route;
  };
  const string long_hash = "%23" + string(128, 'a');  // "#" + 128 letters: 129 bytes
  const Case cases[] = {
      {"korvane://deck", "#deck"},
      {"korvane://deck/", "#deck"},
      {"  korvane://deck\n", "#deck"},
      {"KORVANE://deck", "#deck"},
      {"korvane://deck#ignored", "#deck"},
      {"korvane://deck/x", std::nullopt},
      {"korvane://deck?x=1", std::nullopt},
      {"korvane://deck?", std::nullopt},
      {"korvane://Deck", std::nullopt},
      {"korvane://a-very-long-host-name-with-more-than-forty-chars", std::nullopt},
      {"korvane:open", std::nullopt},
      {"#deck", std::nullopt},
      {"deck", std::nullopt},
      {"https://deck", std::nullopt},
      {"/usr/bin/korvane-panel", std::nullopt},
      {"korvane://open?route=weather", "#weather"},
      {"korvane://open?route=weather&kind=screen", std::nullopt},
      {"korvane://open?route=deck&slug=abc", std::nullopt},
      {"korvane://open?route=store&slug=abc&kind=screen", "#store?import=abc&kind=screen"},
      {"korvane://open?route=store&import=abc&slug=xyz", "#store?import=abc"},
      {"korvane://open?route=Deck", std::nullopt},
      {"korvane://open?hash=%23store%3Ftab%3Dmine", "#store?tab=mine"},
      {"korvane://open?hash=deck", std::nullopt},
      {"korvane://open?hash=%23a.b", std::nullopt},
      {"korvane://open?utm=1", std::nullopt},
      {"korvane://open#deck", "#deck"},
      {"korvane://open", std::nullopt},
      {"korvane://open/x?route=deck", std::nullopt},
      {"korvane://open?route=deck&route=pair", "#pair"},
      {"korvane://store", "#store"},
      {"korvane://store?kind=template", std::nullopt},
      {"korvane://store?slug=ab", std::nullopt},
      {"korvane://store?import=abc&slug=xyz", "#store?import=abc"},
      {"korvane://store?slug=abc&kind=template", "#store?import=abc&kind=template"},
      {"korvane://store?slug=abc&kind=theme", std::nullopt},
      {"korvane://store?route=deck", std::nullopt},
      {"korvane://store/x", std::nullopt},
      {"korvane://import/abc", "#store?import=abc"},
      {"korvane://import/weather-card?kind=template", "#store?import=weather-card&kind=template"},
      {"korvane://import/abc?slug=xyz", std::nullopt},
      {"korvane://import?import=abc&slug=xyz", "#store?import=xyz"},
      {"korvane://import?slug=abc&route=x&hash=y", "#store?import=abc"},
      {"korvane://import", std::nullopt},
      {"korvane://import/abc?utm=1", std::nullopt},
      {"korvane://import/Abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handoff_route(c.arg), c.route) << c.arg;
  EXPECT_EQ(parse_handoff_route("korvane://open?hash=" + long_hash), std::nullopt);
  EXPECT_EQ(parse_handoff_route("korvane://open?hash=" + long_hash.substr(0, long_hash.size() - 1)),
            "#" + string(127, 'a'));
}

TEST(HandoffRoute, RouteCheck) {
  struct Case {
    string route;
    bool valid;
  };
  const Case cases[] = {
      {"#deck", true},
      {"#", true},
      {"#store?import=abc&kind=template", true},
      {"#a/b-c_d=e?f&g#h", true},
      {"#" + string(127, 'x'), true},
      {"#" + string(128, 'x'), false},
      {"", false},
      {"deck", false},
      {" #deck", false},
      {"#a.b", false},
      {"#a%20b", false},
      {"#a b", false},
      {"#\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::appshell::is_valid_route(c.route), c.valid) << c.route;
}

TEST(HandoffRoute, ImportRoute) {
  using kv::appshell::build_import_route;
  EXPECT_EQ(build_import_route("abc", std::nullopt), "#store?import=abc");
  EXPECT_EQ(build_import_route("abc", string()), "#store?import=abc");
  EXPECT_EQ(build_import_route("abc", string("screen")), "#store?import=abc&kind=screen");
  EXPECT_EQ(build_import_route("abc", string("Screen")), std::nullopt);
  EXPECT_EQ(build_import_route("ab", std::nullopt), std::nullopt);
  EXPECT_EQ(build_import_route(string(41, 'a'), std::nullopt), std::nullopt);
  EXPECT_EQ(build_import_route(string(40, 'a'), std::nullopt), "#store?import=" + string(40, 'a'));
}

TEST(HandoffRoute, ScriptCarriesTheRouteAsJsonString) {
  EXPECT_EQ(kv::appshell::handoff_script("#deck"),
            "(() => {const next = \"#deck\";if (window.location.hash !== next) {window.location.hash = next;} else "
            "{const ev = typeof HashChangeEvent === 'function'? new HashChangeEvent('hashchange', { oldURL: "
            "window.location.href, newURL: window.location.href }): new Event('hashchange');"
            "window.dispatchEvent(ev);}window.dispatchEvent(new CustomEvent('korvane:handoff', { detail: { hash: "
            "next } }));})();");
}

TEST(MainWindow, ExternalUrls) {
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://example.com/page", true},
      {"http://localhost:9999/x", false},
      {"http://127.0.0.1:5173/", false},
      {"http://LOCALHOST/", false},
      {"http://[::1]:28420/", true},
      {"http://127.0.0.2/", true},
      {"http://localhost.example.com/", true},
      {"http:", true},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///etc/hosts", false},
      {"korvane://deck", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::appshell::is_external_url(c.url), c.external) << c.url;
  EXPECT_TRUE(kv::appshell::has_local_host("http://127.0.0.1:28420/#deck"));
  EXPECT_TRUE(kv::appshell::has_local_host("https://localhost/"));
  EXPECT_FALSE(kv::appshell::has_local_host("http://[::1]/"));
  EXPECT_FALSE(kv::appshell::has_local_host("about:blank"));
}

TEST(MainWindow, StartScriptAndAddress) {
  using kv::appshell::ThemeChoice;
  EXPECT_EQ(kv::appshell::start_script(ThemeChoice::Dark, "zh-CN"),
            "document.documentElement.dataset.shell = 'linux';window.__KORVANE_INITIAL_THEME__ = "
            "'dark';window.__KORVANE_INITIAL_LOCALE__ = 'zh-CN';window.addEventListener('contextmenu', (event) => "
            "{if (!event.target.closest('input, textarea, [contenteditable=\"true\"]')) "
            "event.preventDefault();}, true);");
  EXPECT_NE(kv::appshell::start_script(kv::appshell::theme_choice("Dark"), "zh-cn")
                .find("__KORVANE_INITIAL_THEME__ = 'system';window.__KORVANE_INITIAL_LOCALE__ = 'system';"),
            string::npos);
  EXPECT_EQ(kv::appshell::theme_choice("light"), ThemeChoice::Light);
  EXPECT_EQ(kv::appshell::theme_choice("system"), ThemeChoice::System);

  using kv::appshell::initial_route;
  EXPECT_EQ(kv::appshell::main_url(28420, initial_route({"korvane://deck"})), "http://127.0.0.1:28420/#deck");
  EXPECT_EQ(kv::appshell::main_url(8080, initial_route({"--x", "korvane://open?route=pair", "korvane://deck"})),
            "http://127.0.0.1:8080/#pair");
  EXPECT_EQ(kv::appshell::main_url(28420, initial_route({"korvane://open?hash=%23a.b"})), "http://127.0.0.1:28420/");
  EXPECT_EQ(kv::appshell::main_url(28420, initial_route({})), "http://127.0.0.1:28420/");
}

// ---- start-up log -----------------------------------------------------------------------------

string expected_tail(const string& stage, const string& message) {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  EXPECT_GT(n, 0);
  return "] v0.2.8 (linux/" + string(u.machine) + ") stage=" + stage + " exe=" + string(exe, static_cast<size_t>(n)) +
         "\n" + message + "\n\n";
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks one record: "[secs" with secs inside [before, after], then the exact tail.
void expect_record(const string& record, int64_t before, int64_t after, const string& stage, const string& message) {
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(record.front(), '[') << record;
  size_t close = record.find(']');
  ASSERT_NE(close, string::npos);
  const int64_t secs = std::stoll(record.substr(1, close - 1));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(record.substr(close), expected_tail(stage, message));
}

// ---- download names ------------------------------------------------------------------------------

TEST(DownloadNames, SuggestionsBecomePlainNamesThatAreFree) {
  struct { const char* suggested; const char* name; } cases[] = {
      {"report.txt", "report.txt"},
      {"../../.config/autostart/x.desktop", "x.desktop"},
      {"/etc/passwd", "passwd"},
      {"a\nb\x01" "c.txt", "abc.txt"},
      {"", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {"报告.pdf", "报告.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::appshell::safe_download_name(c.suggested), c.name) << c.suggested;

  EXPECT_EQ(kv::appshell::numbered_name("report.txt", 1), "report (1).txt");
  EXPECT_EQ(kv::appshell::numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(kv::appshell::numbered_name(".profile", 1), ".profile (1)");
  EXPECT_EQ(kv::appshell::numbered_name("README", 3), "README (3)");

  const fs::path dir = "/home/u/Downloads";
  std::set<fs::path> present = {dir / "report.txt", dir / "report (1).txt"};
  auto taken = [&](const fs::path& p) { return present.count(p) > 0; };
  EXPECT_EQ(kv::appshell::unique_download_path(dir, "report.txt", taken), dir / "report (2).txt");
  EXPECT_EQ(kv::appshell::unique_download_path(dir, "other.txt", taken), dir / "other.txt");
  EXPECT_FALSE(kv::appshell::unique_download_path(dir, "x", [](const fs::path&) { return true; }));
}

TEST(StartupLog, RecordInANewDataDirectory) {
  kvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "not" / "yet";
  const string message = "端口 28420 已被占用或无法监听：Address already in use (os error 98)";
  const int64_t before = unix_now();
  auto written = kv::appshell::write_startup_log(dir, "setup", message);
  const int64_t after = unix_now();
  ASSERT_TRUE(written.ok()) << written.error().full();
  EXPECT_EQ(*written, dir / "startup.log");
  expect_record(kvtest::read_text(*written), before, after, "setup", message);
  EXPECT_EQ(kv::appshell::log_path_hint(*written), "\n\n诊断日志：" + (dir / "startup.log").string());
}

TEST(StartupLog, RecordsAppendWithABlankLineBetween) {
  kvtest::TempDir tmp;
  const int64_t before = unix_now();
  ASSERT_TRUE(kv::appshell::write_startup_log(tmp.path(), "build", "first").ok());
  ASSERT_TRUE(kv::appshell::write_startup_log(tmp.path(), "server", "second\n").ok());
  const int64_t after = unix_now();
  const string text = kvtest::read_text(tmp.path() / "startup.log");
  const size_t split = text.find("\n\n[");
  ASSERT_NE(split, string::npos) << text;
  expect_record(text.substr(0, split + 2), before, after, "build", "first");
  expect_record(text.substr(split + 2), before, after, "server", "second\n");
  EXPECT_TRUE(text.ends_with("second\n\n\n"));
}

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

TEST(StartupLog, FallsBackToAPrivateFolderOfTheUser) {
  kvtest::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path file = tmp.path() / "a-file";
  kvtest::write_text(file, "x");
  const fs::path own = tmp.path() / ("com.tarnwick.korvane.panel-" + std::to_string(::getuid()));
  const int64_t before = unix_now();
  auto in_file = kv::appshell::write_startup_log(file, "setup", "无法确定数据目录");
  auto none = kv::appshell::write_startup_log(std::nullopt, "panic", "boom");
  const int64_t after = unix_now();
  ASSERT_TRUE(in_file.ok()) << in_file.error().full();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*in_file, own / "korvane-startup.log");
  EXPECT_EQ(*none, own / "korvane-startup.log");
  EXPECT_FALSE(fs::exists(tmp.path() / "korvane-startup.log"));
  EXPECT_EQ(mode_of(own), fs::perms::owner_all);
  EXPECT_EQ(mode_of(*none), fs::perms::owner_read | fs::perms::owner_write);
  const string text = kvtest::read_text(*in_file);
  const size_t split = text.find("\n\n[");
  ASSERT_NE(split, string::npos);
  expect_record(text.substr(0, split + 2), before, after, "setup", "无法确定数据目录");
  expect_record(text.substr(split + 2), before, after, "panic", "boom");
}

TEST(StartupLog, FallbackPrefersTheRuntimeFolderAndNeverFollowsALink) {
  kvtest::TempDir tmp;
  const fs::path run = tmp.path() / "run";
  fs::create_directories(run);
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  auto written = kv::appshell::write_startup_log(std::nullopt, "build", "no display");
  ASSERT_TRUE(written.ok()) << written.error().full();
  EXPECT_EQ(*written, run / "korvane-startup.log");

  // A link planted where the file goes: nothing is written through it.
  fs::remove(run / "korvane-startup.log");
  const fs::path victim = tmp.path() / "victim";
  kvtest::write_text(victim, "keep");
  fs::create_symlink(victim, run / "korvane-startup.log");
  EXPECT_FALSE(kv::appshell::write_startup_log(std::nullopt, "build", "no display").ok());
  EXPECT_EQ(kvtest::read_text(victim), "keep");

  // A temporary-folder fallback that is not private to the user is refused.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path own = tmp.path() / ("com.tarnwick.korvane.panel-" + std::to_string(::getuid()));
  fs::create_directories(own);
  fs::permissions(own, fs::perms::all);
  EXPECT_FALSE(kv::appshell::write_startup_log(std::nullopt, "build", "no display").ok());
  EXPECT_FALSE(fs::exists(own / "korvane-startup.log"));
}

TEST(StartupLog, UnopenableLogGivesTheDialogWithoutHint) {
  kvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "startup.log");  // a folder where the file should be
  EXPECT_FALSE(kv::appshell::write_startup_log(tmp.path(), "setup", "x").ok());

  ScopedEnv data("KORVANE_DATA_DIR", tmp.path().string());
  std::vector<string> shown;
  kv::appshell::set_error_dialog([&](const string& text) { shown.push_back(text); });
  kv::appshell::report_startup_failure("setup", kv::appshell::kSetupOpening, "无法确定数据目录");
  fs::remove(tmp.path() / "startup.log");
  kv::appshell::report_startup_failure("build", kv::appshell::kBuildOpening, "no display");
  kv::appshell::set_error_dialog(nullptr);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Korvane Panel 启动失败：\n\n无法确定数据目录");
  EXPECT_EQ(shown[1], "Korvane Panel 初始化失败：\n\nno display\n\n诊断日志：" + (tmp.path() / "startup.log").string());
}

TEST(StartupLog, DataDirectoryRule) {
  // KORVANE_DATA_DIR is made absolute from the working folder.
  const fs::path cwd = fs::current_path();
  const std::vector<std::pair<string, fs::path>> cases = {
      {"", cwd},
      {".", cwd},
      {"data", cwd / "data"},
      {"./a/./b/", cwd / "a" / "b"},
      {"../up", cwd / ".." / "up"},
      {"/srv/korvane", "/srv/korvane"},
      {"/srv/./korvane/", "/srv/korvane"},
  };
  for (const auto& [given, want] : cases) {
    ScopedEnv data("KORVANE_DATA_DIR", given);
    auto d = kv::appshell::resolve_data_dir();
    ASSERT_TRUE(d.ok()) << given;
    EXPECT_EQ(*d, want) << given;
    EXPECT_TRUE(d->is_absolute()) << given;
  }
  {
    ScopedEnv data("KORVANE_DATA_DIR", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", string("/home/someone"));
    auto d = kv::appshell::resolve_data_dir();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, fs::path("/home/someone/.config/Korvane"));
  }
}

// What the running window tells later starts, and what a later start says with it.
TEST(InstanceInfo, EncodingAndTheNoteOfALaterStart) {
  using kv::appshell::InstanceInfo;
  const InstanceInfo running{"/home/me/.config/Korvane", 28420};
  const string text = kv::appshell::encode_instance_info(running);
  EXPECT_EQ(text, "port=28420\ndataDir=/home/me/.config/Korvane");
  EXPECT_EQ(kv::appshell::decode_instance_info(text), running);
  EXPECT_EQ(kv::appshell::decode_instance_info("port=1\ndataDir=/a\nb"), (InstanceInfo{"/a\nb", 1}));
  for (const string bad : {"", "port=\ndataDir=/a", "port=65536\ndataDir=/a", "port=1x\ndataDir=/a",
                           "port=1\ndataDir=", "port=1", "dataDir=/a\nport=1", "port=123456\ndataDir=/a"})
    EXPECT_EQ(kv::appshell::decode_instance_info(bad), std::nullopt) << bad;

  kvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const InstanceInfo here{tmp.path() / "real", 28420};
  const string lead = "Korvane Panel 已在运行（数据目录 " + here.dataDir.string() +
                      "，端口 28420）。同一用户只运行一个桌面窗口：本次启动要求的";
  const string tail = " 不会生效，启动参数将交给正在运行的窗口。要在另一个数据目录或端口上再运行一个服务，请用 --headless 启动。";
  struct Case {
    std::optional<fs::path> dir;
    uint16_t port;
    std::optional<string> note;
  };
  const std::vector<Case> cases = {
      {here.dataDir, 28420, std::nullopt},
      {tmp.path() / "link", 28420, std::nullopt},  // the same folder by another path
      {std::nullopt, 28420, std::nullopt},         // no folder of its own could be named
      {here.dataDir, 0, std::nullopt},             // any port
      {tmp.path() / "other", 28420, lead + "数据目录 " + (tmp.path() / "other").string() + tail},
      {here.dataDir, 28421, lead + "端口 28421" + tail},
      {tmp.path() / "other", 9, lead + "数据目录 " + (tmp.path() / "other").string() + " 和端口 9" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::appshell::handoff_mismatch_note(here, c.dir, c.port), c.note) << (c.dir ? c.dir->string() : "-");
}

TEST(StartupLogDeathTest, UncaughtExceptionLeavesAPanicRecord) {
  kvtest::TempDir tmp;
  // A re-executed death-test child runs this body again with a temporary folder of its
  // own: the parent's folder is handed down through the environment.
  if (::getenv("KVTEST_PANIC_DIR") == nullptr) ::setenv("KVTEST_PANIC_DIR", tmp.path().c_str(), 1);
  const fs::path dir = ::getenv("KVTEST_PANIC_DIR");
  const int64_t before = unix_now();
  EXPECT_DEATH(
      {
        ::setenv("KORVANE_DATA_DIR", dir.c_str(), 1);
        kv::appshell::install_panic_hook();
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      "boom");
  const int64_t after = unix_now();
  const string log = kvtest::read_text(dir / "startup.log");
  ::unsetenv("KVTEST_PANIC_DIR");
  const size_t close = log.find(']');
  ASSERT_NE(close, string::npos) << log;
  const size_t nl = log.find('\n');
  const string message = log.substr(nl + 1, log.size() - nl - 3);
  EXPECT_TRUE(message.starts_with("线程 '")) << message;
  EXPECT_TRUE(message.ends_with("' 出现未处理的异常：boom")) << message;
  expect_record(log, before, after, "panic", message);
}

// ---- the endpoints without shell hooks ---------------------------------------------------------

const char* kThemeBody = R"({"ok":false,"message":"主题模式必须是 system、light 或 dark"})";
const char* kLocaleBody = R"({"ok":false,"message":"语言代码必须是 system、zh-CN、zh-TW、en、ja、ko、es、de 或 fr"})";

TEST(AppSettingsHeadless, ViewAndRefusals) {
  kvtest::TestServer server;
  auto get = server.get("/api/app/settings");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"available":false,"theme":"system","locale":"system"})");

  struct Case {
    const char* body;
    int status;
    string answer;
  };
  const Case cases[] = {
      {R"({"launchAtLogin":true,"theme":"dark"})", 501, R"({"ok":false,"message":"仅桌面 App 内可修改应用设置"})"},
      {R"({"theme":"Dark"})", 400, kThemeBody},
      {R"({"theme":"dark","locale":"it"})", 400, kLocaleBody},
      {R"({"locale":"zh-cn"})", 400, kLocaleBody},
      {R"({})", 200, R"({"available":false,"theme":"system","locale":"system"})"},
      {R"({"theme":null,"locale":null,"launchAtLogin":null,"other":1})", 200,
       R"({"available":false,"theme":"system","locale":"system"})"},
  };
  for (const auto& c : cases) {
    auto r = server.send_json("PUT", "/api/app/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_FALSE(fs::exists(server.data_dir() / "app-prefs.json"));

  EXPECT_EQ(server.send_json("PUT", "/api/app/settings", R"({"launchAtLogin":"yes"})").status, 422);
  EXPECT_EQ(server.send_json("PUT", "/api/app/settings", R"({"theme":"dark","theme":"light"})").status, 422);
  EXPECT_EQ(server.request("PUT", "/api/app/settings", R"({"theme":"dark"})").status, 415);
  EXPECT_FALSE(fs::exists(server.data_dir() / "app-prefs.json"));
}

TEST(AppSettingsHeadless, ThemeAndLocaleAreSaved) {
  kvtest::TestServer server;
  auto r = server.send_json("PUT", "/api/app/settings", R"({"theme":"dark"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"available":false,"theme":"dark","locale":"system"})");
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "app-prefs.json"),
            "{\n  \"theme\": \"dark\",\n  \"locale\": \"system\"\n}\n");
  r = server.send_json("PUT", "/api/app/settings", R"({"locale":"ja"})");
  EXPECT_EQ(r.body, R"({"available":false,"theme":"dark","locale":"ja"})");
  EXPECT_EQ(server.get("/api/app/settings").body, R"({"available":false,"theme":"dark","locale":"ja"})");
}

TEST(AppSettingsHeadless, SaveFailureIs500) {
  kvtest::TestServer server;
  fs::create_directories(server.data_dir() / "app-prefs.json" / "x");  // a folder in the file's place
  auto r = server.send_json("PUT", "/api/app/settings", R"({"theme":"light"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
}

struct FocusCase {
  const char* body;
  int status;
  string answer;
};

const FocusCase kFocusCases[] = {
    {R"({"route":" deck "})", 200, R"({"ok":true,"focused":F,"hash":"#deck"})"},
    {R"({"route":"Deck"})", 400, R"({"ok":false,"message":"route 格式无效"})"},
    {R"({"route":""})", 400, R"({"ok":false,"message":"route 格式无效"})"},
    {R"({"importSlug":"weather-card","importKind":" template "})", 200,
     R"({"ok":true,"focused":F,"hash":"#store?import=weather-card&kind=template"})"},
    {R"({"importSlug":"abc","importKind":"","hash":"bad","route":"Bad"})", 200,
     R"({"ok":true,"focused":F,"hash":"#store?import=abc"})"},
    {R"({"importSlug":"ab"})", 400, R"({"ok":false,"message":"importSlug 格式无效"})"},
    {R"({"importSlug":"abc","importKind":"theme"})", 400, R"({"ok":false,"message":"importKind 必须是 screen 或 template"})"},
    {R"({"hash":"#store?tab=mine"})", 200, R"({"ok":true,"focused":F,"hash":"#store?tab=mine"})"},
    {R"({"hash":" #store?tab=mine"})", 400, R"({"ok":false,"message":"hash 包含非法字符或超过长度限制"})"},
    {R"({"hash":null,"route":"pair"})", 200, R"({"ok":true,"focused":F,"hash":"#pair"})"},
    {"{}  \n", 200, R"({"ok":true,"focused":F,"hash":null})"},
    {"", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
    {"deck", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
    {R"({"route":1})", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
    {R"({"route":"deck","route":"pair"})", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
    {R"({} x)", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
};

string with_focused(string answer, bool focused) {
  if (auto at = answer.find("\"focused\":F"); at != string::npos)
    answer.replace(at, 11, focused ? "\"focused\":true" : "\"focused\":false");
  return answer;
}

TEST(AppFocusHeadless, Answers) {
  kvtest::TestServer server;
  for (const auto& c : kFocusCases) {
    // No content type is needed.
    auto r = server.request("POST", "/api/app/focus", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, with_focused(c.answer, false)) << c.body;
  }
}

// ---- with shell hooks ---------------------------------------------------------------------------

// Launch at login through a real autostart entry in a temporary configuration folder; the
// window operations are recorded.
class FakeHooks : public kv::server::ShellHooks {
 public:
  explicit FakeHooks(fs::path config) : config_(config), login_("/opt/korvane/korvane-panel", config) {}

  kv::Result<bool> autostart_is_enabled() override {
    if (fail_login) return kv::Error("登录项不可用", kv::Error("permission denied"));
    return login_.is_enabled();
  }
  kv::Status set_autostart(bool enabled) override {
    if (fail_login) return kv::Error("登录项不可用");
    return login_.set_enabled(enabled);
  }
  void apply_theme(const string& theme) override {
    std::lock_guard lock(m);
    themes.push_back(theme);
  }
  bool restart_for_update() override { return false; }
  bool focus_route(const optional<string>& route) override {
    std::lock_guard lock(m);
    routes.push_back(route);
    return true;
  }
  bool can_pick_executable() override { return true; }
  optional<fs::path> pick_executable() override { return std::nullopt; }

  fs::path entry() const { return config_ / "autostart" / "com.tarnwick.korvane.panel.desktop"; }

  std::mutex m;
  std::vector<string> themes;
  std::vector<optional<string>> routes;
  bool fail_login = false;

 private:
  fs::path config_;
  kv::appshell::LoginItem login_;
};

struct HookedServer {
  kvtest::TempDir config;
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>(config.path());
  kvtest::TestServer server{kvtest::TestServerOptions{
      [h = hooks](kv::server::ServerOptions& o) { o.shellHooks = h; }, {}, "127.0.0.1", false}};
};

TEST(AppSettingsWithShell, LaunchAtLoginWritesAndRemovesTheEntry) {
  HookedServer s;
  EXPECT_EQ(s.server.get("/api/app/settings").body,
            R"({"available":true,"launchAtLogin":false,"theme":"system","locale":"system","version":"0.2.8","platform":"linux"})");

  auto on = s.server.send_json("PUT", "/api/app/settings", R"({"launchAtLogin":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body,
            R"({"available":true,"launchAtLogin":true,"theme":"system","locale":"system","version":"0.2.8","platform":"linux"})");
  ASSERT_TRUE(fs::exists(s.hooks->entry()));
  const string entry = kvtest::read_text(s.hooks->entry());
  EXPECT_NE(entry.find("Exec=/opt/korvane/korvane-panel\n"), string::npos) << entry;
  EXPECT_NE(entry.find("Name=Korvane Panel\n"), string::npos) << entry;
  EXPECT_NE(entry.find("Icon=com.tarnwick.korvane.panel\n"), string::npos) << entry;
  EXPECT_FALSE(fs::exists(s.server.data_dir() / "app-prefs.json"));  // not kept in the preferences

  auto off = s.server.send_json("PUT", "/api/app/settings", R"({"launchAtLogin":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_NE(off.body.find(R"("launchAtLogin":false)"), string::npos);
  EXPECT_FALSE(fs::exists(s.hooks->entry()));
}

TEST(AppSettingsWithShell, ThemeReachesTheWindow) {
  HookedServer s;
  auto r = s.server.send_json("PUT", "/api/app/settings", R"({"theme":"dark","locale":"fr"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":true,"launchAtLogin":false,"theme":"dark","locale":"fr","version":"0.2.8","platform":"linux"})");
  EXPECT_EQ(s.server.send_json("PUT", "/api/app/settings", R"({"theme":"Dark"})").status, 400);
  EXPECT_EQ(s.server.send_json("PUT", "/api/app/settings", R"({"locale":"ko"})").status, 200);
  std::lock_guard lock(s.hooks->m);
  EXPECT_EQ(s.hooks->themes, std::vector<string>{"dark"});
}

TEST(AppSettingsWithShell, LoginRegistrationFailureIs500) {
  HookedServer s;
  s.hooks->fail_login = true;
  const string failed = R"({"ok":false,"message":"无法保存或读取本地数据"})";
  EXPECT_EQ(s.server.get("/api/app/settings").body, failed);
  auto r = s.server.send_json("PUT", "/api/app/settings", R"({"theme":"dark","launchAtLogin":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, failed);
  EXPECT_FALSE(fs::exists(s.server.data_dir() / "app-prefs.json"));
}

TEST(AppFocusWithShell, RoutesReachTheWindow) {
  HookedServer s;
  std::vector<optional<string>> expected;
  for (const auto& c : kFocusCases) {
    auto r = s.server.request("POST", "/api/app/focus", c.body, {{"content-type", "text/plain"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, with_focused(c.answer, true)) << c.body;
    if (c.status == 200) {
      const size_t at = c.answer.find("\"hash\":");
      const string hash = c.answer.substr(at + 7, c.answer.size() - at - 8);
      expected.push_back(hash == "null" ? optional<string>() : optional<string>(hash.substr(1, hash.size() - 2)));
    }
  }
  std::lock_guard lock(s.hooks->m);
  EXPECT_EQ(s.hooks->routes, expected);
}

}  // namespace
