// Deck actions with real child processes: the runner's limits, every result text over
// POST /api/deck/invoke, the active application and the toasts, simulation, and the
// glasses' invocations through their session queue. Openers are fakes placed first on
// PATH; nothing real is opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deck/actions.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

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
  static FakeOpeners* instance;
  kvtest::TempDir dir;
  fs::path log = dir / "opener.log";
  fs::path app = dir / "apps" / "demo-app";
  fs::path desktop = dir / "apps" / "demo.desktop";

  void SetUp() override {
    instance = this;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "apps");
    script(dir / "bin" / "xdg-open", "printf 'xdg-open %s\\n' \"$*\" >> '" + log.string() + "'\n");
    script(dir / "bin" / "gio", "printf 'gio %s\\n' \"$*\" >> '" + log.string() + "'\n(sleep 3) &\n");
    script(app, "printf 'app %s\\n' \"$#\" >> '" + log.string() + "'\necho launched\nsleep 3\n");
    kvtest::write_text(desktop, "[Desktop Entry]\nType=Application\nName=Demo\nExec=true\n");
    std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }

  static void script(const fs::path& p, const std::string& body) {
    kvtest::write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  std::string take_log() {
    std::string s = fs::exists(log) ? kvtest::read_text(log) : "";
    fs::remove(log);
    return s;
  }
};
FakeOpeners* FakeOpeners::instance = nullptr;
[[maybe_unused]] auto* const kFakes = ::testing::AddGlobalTestEnvironment(new FakeOpeners);

ActionCommand sh(const std::string& line, bool stop_at_exit = false) {
  ActionCommand c = kv::deck::shell_command(line);
  c.stopAtExit = stop_at_exit;
  return c;
}

// Whether the process is gone (no entry, or only a zombie left for its new parent).
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::stol(kvtest::read_text(p)));
}

// ---- the runner ------------------------------------------------------------------------------

TEST(ActionOutput, KeepsFiveHundredTwelveBytesDecodedAndTrimmed) {
  kv::deck::LimitedOutput out;
  out.add("  " + std::string(300, 'a'));
  out.add(std::string(300, 'b'));
  EXPECT_EQ(out.text(), std::string(300, 'a') + std::string(210, 'b'));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string chunk = "\xff ok \n" + std::string(10000, 'z');
    (void)!::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  });
  std::string text = kv::deck::read_output_limited(fds[0]);  // reads the writer to its end
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(text, "\xef\xbf\xbd ok \n" + std::string(512 - 6, 'z'));
}

TEST(ActionOutput, ExitStatusTexts) {
  EXPECT_EQ(kv::deck::exit_status_text({true, 3, 0}), "exit code: 3");
  EXPECT_EQ(kv::deck::exit_status_text({true, static_cast<int>(3221225477u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(kv::deck::exit_status_text({false, 0, 9}), "signal: 9");
}

TEST(ActionRunner, ExitCodesAndOutputs) {
  ActionRun ok = kv::deck::run_action_command(sh("printf '  word\\n'"));
  ASSERT_EQ(ok.kind, ActionRun::Kind::Exited);
  EXPECT_TRUE(ok.status.success());
  EXPECT_EQ(ok.out, "word");

  ActionRun bad = kv::deck::run_action_command(sh("echo out; echo ' oops ' >&2; exit 3"));
  ASSERT_EQ(bad.kind, ActionRun::Kind::Exited);
  EXPECT_EQ(bad.status.code, 3);
  EXPECT_EQ(bad.out, "out");
  EXPECT_EQ(bad.err, "oops");

  ActionRun lots = kv::deck::run_action_command(sh("head -c 300000 /dev/zero | tr '\\0' x"));
  ASSERT_EQ(lots.kind, ActionRun::Kind::Exited);
  EXPECT_EQ(lots.out, std::string(512, 'x'));

  ActionCommand missing;
  missing.spec.program = "/nonexistent/program";
  ActionRun failed = kv::deck::run_action_command(missing);
  ASSERT_EQ(failed.kind, ActionRun::Kind::Failed);
  EXPECT_EQ(failed.error, "No such file or directory (os error 2)");
}

TEST(ActionRunner, TimeLimitKillsTheWholeGroup) {
  kvtest::TempDir tmp;
  const fs::path pidfile = tmp / "pid";
  auto start = std::chrono::steady_clock::now();
  ActionRun r = kv::deck::run_action_command(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, ActionRun::Kind::TimedOut);
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(process_gone(read_pid(pidfile)));
}

TEST(ActionRunner, OpenersStopAtTheirOwnExit) {
  kvtest::TempDir tmp;
  const fs::path pidfile = tmp / "pid";
  const std::string line = "echo started; sleep 5 & echo $! > '" + pidfile.string() + "'";
  // The full rule waits for the program left holding the pipes, and ends it at the limit.
  ActionRun full = kv::deck::run_action_command(sh(line), 500ms);
  EXPECT_EQ(full.kind, ActionRun::Kind::TimedOut);
  EXPECT_TRUE(process_gone(read_pid(pidfile)));
  fs::remove(pidfile);

  auto start = std::chrono::steady_clock::now();
  ActionRun opener = kv::deck::run_action_command(sh(line, true), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(opener.kind, ActionRun::Kind::Exited);
  EXPECT_TRUE(opener.status.success());
  EXPECT_EQ(opener.out, "started");
  ::kill(read_pid(pidfile), SIGKILL);  // the launched program is left running; end it here
}

TEST(ActionRunner, ChildrenInheritNoDescriptors) {
  int plain = ::open("/dev/null", O_RDONLY);  // without close-on-exec on purpose
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 3);
  ASSERT_GE(sock, 3);
  ActionRun r = kv::deck::run_action_command(sh("ls /proc/$$/fd | tr '\\n' ' '"));
  ::close(plain);
  ::close(sock);
  ASSERT_EQ(r.kind, ActionRun::Kind::Exited);
  EXPECT_EQ(r.out, "0 1 2");
}

TEST(ActionRunner, OpenerCommands) {
  using kv::DeckActionType;
  auto url = kv::deck::opener_command(DeckActionType::OpenUrl, "x.desktop");
  EXPECT_EQ(url.spec.program, "xdg-open");
  EXPECT_EQ(url.spec.args, std::vector<std::string>{"x.desktop"});
  EXPECT_TRUE(url.stopAtExit);
  auto entry = kv::deck::opener_command(DeckActionType::OpenApp, "/a/b/Foo.DESKTOP");
  EXPECT_EQ(entry.spec.program, "gio");
  EXPECT_EQ(entry.spec.args, (std::vector<std::string>{"launch", "/a/b/Foo.DESKTOP"}));
  auto exe = kv::deck::opener_command(DeckActionType::OpenApp, FakeOpeners::instance->app.string());
  EXPECT_EQ(exe.spec.program, FakeOpeners::instance->app.string());
  EXPECT_TRUE(exe.spec.args.empty());
  EXPECT_TRUE(exe.detach);
  EXPECT_FALSE(entry.detach);
  auto name = kv::deck::opener_command(DeckActionType::OpenApp, "firefox");
  EXPECT_EQ(name.spec.program, "xdg-open");
  auto shell = kv::deck::shell_command("");
  EXPECT_EQ(shell.spec.program, "/bin/sh");
  EXPECT_EQ(shell.spec.args, (std::vector<std::string>{"-c", ""}));
  EXPECT_FALSE(shell.stopAtExit);
}

// ---- through the server ----------------------------------------------------------------------

struct SlotSpec {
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
  json page = {{"id", "p"}, {"name", "P"}, {"rows", 8}, {"cols", 8}, {"slots", json::array()}};
  uint64_t i = 0;
  for (const auto& s : slots) {
    json j = {{"id", s.id},         {"index", i++},     {"label", s.label}, {"icon", "bolt"},
              {"actionType", s.action}, {"target", s.target}};
    if (s.matchApp) j["matchApp"] = *s.matchApp;
    page["slots"].push_back(j);
  }
  return json{{"activePageIndex", 0}, {"pages", json::array({page})}}.dump();
}

// Waits until the picture refresh that a deck replacement starts has finished, so that no
// task still holds the server state when the test ends: until the state has no more
// holders than `before`, its holder count before the replacement.
void settle(const kvtest::TestServer& server, long before) {
  for (int i = 0; i < 300 && server.state().use_count() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void put_deck(const kvtest::TestServer& server, const std::vector<SlotSpec>& slots) {
  const long before = server.state().use_count();
  auto r = server.send_json("PUT", "/api/deck", deck_json(slots));
  ASSERT_EQ(r.status, 200) << r.body;
  settle(server, before);
}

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
  FakeOpeners::instance->take_log();
  auto rx = server.state()->broadcast->subscribe();
  struct Case {
    std::string slot;
    bool ok;
    std::string message;
    std::optional<std::string> activeApp;
  };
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.slot;
    json expected = {{"ok", c.ok}, {"message", c.message}};
    if (c.activeApp) expected["activeApp"] = *c.activeApp;
    EXPECT_EQ(r, expected) << c.slot;
    std::vector<json> sent = drain(*rx);
    ASSERT_FALSE(sent.empty()) << c.slot;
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
  EXPECT_EQ(log, "xdg-open https://example.test/a b\ngio launch " + desktop + "\napp 0\n");
  FakeOpeners::instance->take_log();
}

TEST(DeckInvoke, ActiveApplicationIsPublishedOnlyWhenItChanges) {
  kvtest::TestServer server;
  put_deck(server, {{"exe", "open_app", FakeOpeners::instance->app.string(), std::string("Demo")}});
  auto rx = server.state()->broadcast->subscribe();
  invoke(server, "exe");
  std::vector<json> first = drain(*rx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["type"], "dock.snapshot");
  EXPECT_EQ(first[0]["payload"]["connection"]["activeApp"], "Demo");
  EXPECT_EQ(first[0]["payload"]["connection"]["activeAppDisplay"], "Demo");
  EXPECT_EQ(first[1]["type"], "dock.toast");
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
  EXPECT_EQ(server.send_json("POST", "/api/deck/invoke", R"({"slotId":"a","slotId":"b"})").status, 422);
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
  EXPECT_NE(codex["message"], "模拟执行：标签");
}

// ---- from the glasses ----------------------------------------------------------------------

TEST(DeckFromGlasses, ResultToTheSenderToastToEveryone) {
  kvtest::TestServer server;
  put_deck(server, {{"echo", "shell", "echo word"}});
  kvtest::WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot").has_value());
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  glasses.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses.recv_type("hello.ack").has_value());
  glasses.send(R"({"type":"deck.invoke","slotId":"echo"})");
  auto result = glasses.recv_type("deck.result", 5s);
  ASSERT_TRUE(result.has_value());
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
  put_deck(server, {{"slow", "shell", "sleep 1"}});
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  glasses.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses.recv_type("hello.ack").has_value());
  for (int i = 0; i < 17; ++i) glasses.send(R"({"type":"deck.invoke","slotId":"slow"})");
  int results = 0, full = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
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
  glasses.send(R"({"type":"hello","client":"glasses-aiui","version":"1"})");
  auto ack = glasses.recv_type("hello.ack");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(json::parse(*ack)["paired"], false);
  glasses.send(R"({"type":"deck.invoke","slotId":"touch"})");
  auto toast = glasses.recv_type("dock.toast");
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(json::parse(*toast)["text"], "请先完成配对");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
