// The coding agents through the real server: Codex dispatch, run, events and cancel with
// a stand-in CLI on PATH, the simulated run, the session history, GET /api/agents and the
// Claude Code status-line endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/area.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/statusline_tee.hpp"
#include "support/fake_codex.hpp"
#include "support/json_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "storage/records.hpp"

namespace fs = std::filesystem;
using kv::json::Value;
using namespace std::chrono_literals;

namespace {

// Drives a real test server over HTTP and WebSocket and compares its answers, the frames it pushes
// and the files it leaves. The dispatch tests that run a CLI put a fake one on PATH before they
// start the server, open a socket, take its first snapshot and only then dispatch, so the frames
// gathered afterwards belong to their own task. The agents tests link and unlink the Claude Code
// status line inside the server's data folder. A frame is kept as its type beside the parsed
// message, so the helpers can filter and check order without parsing again.
struct Frame {
  std::string type;
  Value v;
};

// The frames after a dispatch up to the snapshot that follows the task's final event.
std::vector<Frame> frames_until_final(kvtest::WsClient& ws, std::chrono::milliseconds limit = 10000ms) {
  // Frames of all types are kept in order of arrival, because the callers check which frame
  // follows which. If the limit runs out, what has arrived is returned without an error, so a
  // stalled run shows up as a failed comparison in the calling test.
  std::vector<Frame> out;
  bool final_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of half a second so the deadline is looked at again even when nothing
    // arrives. A wait begun just before the deadline can overrun it by about one slice.
    auto f = ws.recv(500ms);
    if (!f) continue;
    Value v = kvtest::parse(*f);
    out.push_back({kvtest::str(v, "type"), v});
    // The frame is stored before this check, so after a run that ended in time frames.back() is
    // the snapshot with the final state. Snapshots after queued and running events pass by because
    // the flag is still false.
    if (out.back().type == "dock.snapshot" && final_seen) break;
    if (out.back().type == "codex.event") {
      const std::string st = kvtest::str(v, "status");
      // Assigned and not or-ed, so the flag follows the latest event: a running event after a
      // final one would clear it and the loop would go on collecting.
      final_seen = st == "done" || st == "failed" || st == "cancelled";
    }
  }
  return out;
}

// Drops the snapshots and keeps (status, progressText) pairs in order, so a whole run can be
// compared with one literal list.
std::vector<std::pair<std::string, std::string>> events_of(const std::vector<Frame>& frames) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : frames)
    if (f.type == "codex.event") out.emplace_back(kvtest::str(f.v, "status"), kvtest::str(f.v, "progressText"));
  return out;
}

// Every event is followed at once by a snapshot.
void expect_each_event_then_snapshot(const std::vector<Frame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].type == "codex.event") {
      // Guards the index on the next line: with 18 frames, an event at index 17 has no follower
      // and fails here. A failed ASSERT leaves this helper, not the test that called it.
      ASSERT_LT(i + 1, frames.size());
      EXPECT_EQ(frames[i + 1].type, "dock.snapshot") << i;
    }
}

// The result is a value and not a reference, so the task outlives the parsed body, which is a
// temporary.
Value task_of_answer(const kvtest::HttpResult& r) { return kvtest::at(kvtest::parse(r.body), "task"); }

}  // namespace

// Follows one dispatch from its HTTP answer to the last snapshot, then a second one for the list
// order and the shorter argument list. The locals are destroyed in reverse order, so the socket
// and the server go before the PATH change and the fake CLI they depend on.
TEST(CodexHttp, DispatchRunsTheCliAndReportsEveryLine) {
  kvtest::FakeCodex fake;
  kvtest::PathPrepend path(fake.dir());
  kvtest::TestServer server;
  kvtest::WsClient ui(server.port(), "/ws/ui");
  // Takes the snapshot that comes with the connection; left in the queue, it would be the first
  // frame gathered after the dispatch.
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  // The spaces around the prompt are deliberate: the title is trimmed, while the stored prompt and
  // the CLI's last argument keep them.
  auto r = server.send_json("POST", "/api/codex/dispatch", R"({"prompt":"  fix it  ","cwd":"/tmp","model":"o3"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value task = task_of_answer(r);
  EXPECT_EQ(kvtest::at(kvtest::parse(r.body), "ok"), Value(true));
  EXPECT_EQ(kvtest::str(task, "title"), "fix it");
  EXPECT_EQ(kvtest::str(task, "prompt"), "  fix it  ");
  EXPECT_EQ(kvtest::str(task, "status"), "queued");
  EXPECT_EQ(kvtest::str(task, "source"), "desktop");
  EXPECT_EQ(kvtest::str(task, "cwd"), "/tmp");
  const std::string id = kvtest::str(task, "id");
  // The length and the '4' fit the text form of a version 4 UUID: 8 digits, a hyphen, 4 digits and
  // a hyphen make 14 characters before the version digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  auto frames = frames_until_final(ui);
  // With events and snapshots alternating, event k, counted from 0, sits at index 2k. That is why
  // frames[4] further down is the third event, the first one made from a line of the CLI.
  expect_each_event_then_snapshot(frames);
  using P = std::pair<std::string, std::string>;
  // Two events come before the first output line, six carry one line each, and the exit adds the
  // last: 2 + 6 + 1 = 9. The same six lines are the log entries counted below.
  EXPECT_EQ(events_of(frames), (std::vector<P>{{"queued", "任务已入队"},
                                                {"running", "已启动 Codex 任务"},
                                                {"running", "已创建 Codex 会话"},
                                                {"running", "正在分析请求"},
                                                {"running", "正在执行步骤"},
                                                {"running", "已完成执行步骤"},
                                                {"running", "已收到执行结果"},
                                                {"running", "收到 Codex 诊断信息"},
                                                {"done", "Codex 任务已完成"}}));
  // These are the arguments as the fake CLI received them. The prompt is one argument, spaces
  // included, and the "--" before it keeps a prompt that begins with a hyphen from being read as
  // an option.
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--cd", "/tmp",
                                                   "--model", "o3", "--", "  fix it  "}));
  // The event of a line carries it; the final snapshot shows the whole task.
  EXPECT_EQ(kvtest::str(frames[4].v, "logLine"), R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})");
  const Value& codex = kvtest::at(kvtest::at(frames.back().v, "payload"), "codex");
  EXPECT_EQ(kvtest::str(codex, "activeModel"), "o3");
  const Value& shown = kvtest::at(codex, "tasks").as_array().at(0);
  EXPECT_EQ(kvtest::str(shown, "status"), "done");
  // A successful exit brings no line of its own, so the last line the CLI printed stays the last
  // output.
  EXPECT_EQ(kvtest::str(shown, "lastOutput"), "fake codex: diagnostic");
  EXPECT_EQ(kvtest::at(shown, "logs").as_array().size(), 6u);

  // The list shows the newest task first.
  auto second = server.send_json("POST", "/api/codex/dispatch", R"({"prompt":"again","source":"glasses_voice"})");
  ASSERT_EQ(second.status, 200);
  auto list = kvtest::parse(server.get("/api/codex/tasks").body);
  // The finished first task is still listed; ending a task does not remove it.
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(kvtest::str(list.as_array()[0], "prompt"), "again");
  EXPECT_EQ(kvtest::str(list.as_array()[0], "source"), "glasses_voice");
  EXPECT_EQ(kvtest::str(list.as_array()[1], "id"), id);
  (void)frames_until_final(ui);
  // Read after the second run has ended, so the record is that of this run: exec, --json,
  // --skip-git-repo-check, "--" and the prompt.
  EXPECT_EQ(fake.args().size(), 5u);  // neither "--cd" nor "--model"
}

// The exit code decides the outcome. The turn.failed line changes the progress text but leaves the
// task running until the process ends with code 2.
TEST(CodexHttp, NonZeroExitFailsTheTask) {
  kvtest::FakeCodexOptions o;
  o.events = {"plain text", R"({"type":"turn.failed"})"};
  o.exit_code = 2;
  kvtest::FakeCodex fake(o);
  kvtest::PathPrepend path(fake.dir());
  kvtest::TestServer server;
  kvtest::WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  ASSERT_EQ(server.send_json("POST", "/api/codex/dispatch", R"({"prompt":"x"})").status, 200);
  auto frames = frames_until_final(ui);
  expect_each_event_then_snapshot(frames);
  auto events = events_of(frames);
  // Queued and started are events 0 and 1, the two output lines are 2 and 3, and the failure is 5.
  // The assertion protects these fixed indexes.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].second, "正在接收 Codex 输出");
  EXPECT_EQ(events[3], (std::pair<std::string, std::string>{"running", "Codex 返回错误"}));
  EXPECT_EQ(events[5], (std::pair<std::string, std::string>{"failed", "Codex 运行失败"}));
  // The last frame is a snapshot, so the loop runs through all frames and keeps the newest event.
  Value last;
  for (const auto& f : frames)
    if (f.type == "codex.event") last = f.v;
  EXPECT_EQ(kvtest::str(last, "logLine"), "exit code: 2");
  auto task = kvtest::parse(server.get("/api/codex/tasks").body).as_array().at(0);
  // The exit code text is logged like an output line, so it replaces the CLI's last line as the
  // last output.
  EXPECT_EQ(kvtest::str(task, "lastOutput"), "exit code: 2");
}

// Refusals are checked for their status and text, and for leaving neither a task nor a broadcast
// behind.
TEST(CodexHttp, RefusedDispatches) {
  kvtest::TempDir empty;  // a PATH without any codex
  const char* old = std::getenv("PATH");
  // Copied before PATH is changed, because setenv may invalidate the pointer getenv returned. An
  // unset PATH is saved as an empty text and comes back as set but empty.
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  // The server is built while PATH names only the empty folder, and PATH is put back right after,
  // so the rest of the process does not run with the empty one.
  kvtest::TestServer server;
  ::setenv("PATH", saved.c_str(), 1);
  // Subscribed before the requests, so a message caused by one of them would be waiting when
  // try_recv looks at the end.
  auto rx = server.state()->broadcast->subscribe();

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A blank prompt gives 400 although no CLI is found, so the prompt is checked before the CLI.
  // Well-formed JSON that does not fit (an unknown source, a repeated member, no prompt) gives
  // 422, and JSON that is cut short gives 400.
  for (const Case& c : std::vector<Case>{
           {R"({"prompt":" \n\t "})", 400, R"({"ok":false,"message":"Codex 提示词不能为空"})"},
           {R"({"prompt":""})", 400, R"({"ok":false,"message":"Codex 提示词不能为空"})"},
           {R"({"prompt":"go"})", 503, R"({"ok":false,"message":"未找到 Codex CLI"})"},
           {R"({"prompt":"go","source":"phone"})", 422, ""},
           {R"({"prompt":"go","prompt":"again"})", 422, ""},
           {R"({"cwd":"/"})", 422, ""},
           {R"({"prompt":"go")", 400, ""},
       }) {
    auto r = server.send_json("POST", "/api/codex/dispatch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty answer in the table means that just the status is compared.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  // The same body gave 503 above; as text/plain it gives 415, so the content type is judged before
  // the CLI is looked for.
  EXPECT_EQ(server.request("POST", "/api/codex/dispatch", R"({"prompt":"go"})", {{"content-type", "text/plain"}}).status,
            415);
  EXPECT_EQ(server.get("/api/codex/tasks").body, "[]");
  EXPECT_FALSE(rx->try_recv());
}

// The fake CLI sleeps for 30 seconds, so within the time limits below the task can end only
// through the cancel. Its child process shows whether the cancel reaches what the CLI itself
// started.
TEST(CodexHttp, CancelEndsTheCliAndItsChildren) {
  kvtest::FakeCodexOptions o;
  o.sleep_secs = 30;
  kvtest::FakeCodex fake(o);
  kvtest::PathPrepend path(fake.dir());
  kvtest::TestServer server;
  kvtest::WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  auto r = server.send_json("POST", "/api/codex/dispatch", R"({"prompt":"long"})");
  ASSERT_EQ(r.status, 200);
  const std::string id = kvtest::str(task_of_answer(r), "id");
  // Wait for the diagnostic line: the script is sleeping by then.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto f = ui.recv_type("codex.event", 1s);
    // Running out of time here is no failure by itself; the checks on the process ids below
    // decide.
    if (f && kvtest::str(kvtest::parse(*f), "progressText") == "收到 Codex 诊断信息") break;
  }
  // The child's id is learned from the fake CLI and not from the socket, so it may appear a little
  // after the diagnostic line and is polled for up to 5 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !fake.child_pid() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fake.pid() && fake.child_pid());
  // Shows that the child was running before the cancel; without this, finding it dead later would
  // prove nothing.
  ASSERT_TRUE(kvtest::process_alive(*fake.child_pid()));

  auto c = server.request("POST", "/api/codex/tasks/" + id + "/cancel");
  ASSERT_EQ(c.status, 200) << c.body;
  Value task = task_of_answer(c);
  EXPECT_EQ(kvtest::str(task, "status"), "cancelled");
  EXPECT_EQ(kvtest::str(task, "progressText"), "Codex 任务已取消");
  // Cancelling changes the status and the progress text but keeps the output gathered so far.
  EXPECT_EQ(kvtest::str(task, "lastOutput"), "fake codex: diagnostic");
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The answer may arrive before the processes are gone, so both get one second to disappear. The
  // loop ends early once neither is alive.
  while ((kvtest::process_alive(*fake.pid()) || kvtest::process_alive(*fake.child_pid())) &&
         std::chrono::steady_clock::now() - cancelled_at < 1s)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(kvtest::process_alive(*fake.pid()));
  EXPECT_FALSE(kvtest::process_alive(*fake.child_pid()));

  // The loop above used up the events up to the diagnostic line, so the next one is the
  // cancellation. The exact text also shows that it carries no logLine.
  auto ev = ui.recv_type("codex.event", 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, R"({"type":"codex.event","taskId":")" + id +
                     R"(","status":"cancelled","progressText":"Codex 任务已取消"})");
  // Nothing follows the cancellation.
  EXPECT_FALSE(ui.recv_type("codex.event", 500ms));

  // A task that is known but over gives a conflict, while an id that was not given out gives not
  // found.
  auto again = server.request("POST", "/api/codex/tasks/" + id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"ok":false,"message":"Codex 任务已结束"})");
  auto unknown = server.request("POST", "/api/codex/tasks/nope/cancel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"ok":false,"message":"Codex 任务不存在"})");
}

// Mock mode needs no CLI on PATH. Queued and started are followed by four simulated steps, the
// last of which is the final one, so six events are expected.
TEST(CodexHttp, SimulatedRunPlaysFourSteps) {
  kvtest::TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.mock = true; };
  kvtest::TestServer server(o);
  kvtest::WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  // Taken before the dispatch, so the measured time covers the whole run. The lower bound of 190
  // ms shows that the steps are spread out and not sent in one burst.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(server.send_json("POST", "/api/codex/dispatch", R"({"prompt":"x"})").status, 200);
  auto frames = frames_until_final(ui);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  expect_each_event_then_snapshot(frames);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(events_of(frames), (std::vector<P>{{"queued", "任务已入队"},
                                                {"running", "已启动 Codex 任务"},
                                                {"running", "正在读取工作区上下文"},
                                                {"running", "正在分析请求"},
                                                {"running", "已整理处理结果"},
                                                {"done", "Codex 任务已完成"}}));
  const Value& codex = kvtest::at(kvtest::at(frames.back().v, "payload"), "codex");
  EXPECT_EQ(kvtest::str(codex, "activeModel"), "mock");
  EXPECT_EQ(kvtest::str(kvtest::at(codex, "tasks").as_array().at(0), "lastOutput"), R"({"type":"turn.completed"})");
}

// A session log written before the server starts has to appear as a finished task, its id being
// the session's id with "history-" in front.
TEST(CodexHttp, HistoryTasksAreListedAndFinished) {
  kvtest::TempDir codex_home;
  fs::create_directories(codex_home / "sessions/2025/03/14");
  kvtest::write_text(codex_home / "sessions/2025/03/14/rollout-a.jsonl",
                     R"({"type":"session_meta","payload":{"id":"s1","cwd":"/w","timestamp":"2025-03-14T09:00:00Z"}})"
                     "\n"
                     R"({"timestamp":"2025-03-14T09:01:00Z","type":"event_msg","payload":{"type":"task_complete"}})"
                     "\n");
  ::setenv("CODEX_HOME", codex_home.path().c_str(), 1);
  kvtest::TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.loadCodexHistory = true; };
  // CODEX_HOME is set just while the server is built and removed right after, so later tests in
  // this process do not see it.
  kvtest::TestServer server(o);
  ::unsetenv("CODEX_HOME");
  auto list = kvtest::parse(server.get("/api/codex/tasks").body);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(kvtest::str(list.as_array()[0], "id"), "history-s1");
  EXPECT_EQ(kvtest::str(list.as_array()[0], "status"), "done");
  // A history task is listed but has nothing running, so the cancel gives 409 and not the 404 of
  // an unknown id.
  EXPECT_EQ(server.request("POST", "/api/codex/tasks/history-s1/cancel").status, 409);
}

// ---- agents status and the Claude Code link --------------------------------------------------

TEST(AgentsHttp, StatusOfNothingInstalled) {
  kvtest::TestServer server;
  auto r = server.get("/api/agents");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"codex":{"available":false,"reason":"not_installed","fiveHour":null,"weekly":null,"observedAt":null,"source":null},)"
            R"("claude":{"available":false,"reason":"not_connected","fiveHour":null,"weekly":null,"observedAt":null,"source":null}})");
  // Asking twice gives the same bytes, so a request does not change what it reports.
  EXPECT_EQ(server.get("/api/agents").body, r.body);
}

// Takes the link through its whole life: four connects at once, a run of the status line where the
// program is built, a disconnect, and a settings file that has to be refused.
TEST(AgentsHttp, ConnectAndDisconnectTheStatusLine) {
  kvtest::TestServer server;
  const fs::path home = server.data_dir() / "home";
#ifdef KORVANE_PANEL_BIN
  // Set before the first connect, because the installed script names this program and has to be
  // able to run it further down.
  kv::agents::agents_area(*server.state()).teeProgram = KORVANE_PANEL_BIN;
#endif
  fs::create_directories(home / ".claude");
  const std::string original = R"({"model":"opus","statusLine":{"type":"command","command":"echo mine"}})";
  kvtest::write_text(home / ".claude/settings.json", original);

  // Clicks at the same time run one after the other: one backup, one link.
  std::vector<std::future<kvtest::HttpResult>> clicks;
  // The async policy forces real threads; with the default one the calls might run one by one
  // inside get() and never overlap. If an assertion ends the test early, the futures still wait
  // for their threads, and they are destroyed before the server the lambdas use.
  for (int i = 0; i < 4; ++i)
    clicks.push_back(std::async(std::launch::async, [&] { return server.request("POST", "/api/agents/claude/connect"); }));
  for (auto& c : clicks) {
    auto r = c.get();
    ASSERT_EQ(r.status, 200) << r.body;
    // The link exists but no status has been captured yet, which is a different reason from not
    // being connected.
    EXPECT_EQ(kvtest::str(kvtest::at(kvtest::parse(r.body), "claude"), "reason"), "no_data");
  }
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(server.data_dir() / "backups")) backups += e.is_regular_file();
  EXPECT_EQ(backups, 1u);
  // The record has to hold the user's own status line. Had a later click recorded the already
  // linked settings, it would hold the link's command and the original would be lost.
  const Value record = kvtest::parse(kvtest::read_text(server.data_dir() / "agents/claude-statusline-original.json"));
  EXPECT_EQ(kv::json::to_string(kvtest::at(record, "statusLine")), R"({"type":"command","command":"echo mine"})");

#ifdef KORVANE_PANEL_BIN
  // Claude Code runs the status line; the next status shows its windows.
  const Value settings = kvtest::parse(kvtest::read_text(home / ".claude/settings.json"));
  std::string out;
  auto code = kv::platform::run_shell_filter(
      kvtest::str(kvtest::at(settings, "statusLine"), "command"),
      R"({"rate_limits":{"five_hour":{"used_percentage":40},"seven_day":{"used_percentage":3}}})",
      [&](std::string_view s) { out += s; });
  ASSERT_TRUE(code.ok());
  // The earlier command still runs behind the link, and its output is what appears in the status
  // line.
  EXPECT_EQ(out, "mine\n");
  // A repeated connect leaves the link as it is; its answer is used here to read the status, which
  // now comes from the captured windows.
  auto after = server.request("POST", "/api/agents/claude/connect");
  const Value claude = kvtest::at(kvtest::parse(after.body), "claude");
  EXPECT_EQ(kvtest::at(claude, "available"), Value(true));
  EXPECT_EQ(kvtest::str(claude, "source"), "claude-statusline");
  EXPECT_EQ(kv::json::to_string(kvtest::at(claude, "fiveHour")),
            R"({"usedPercent":40.0,"resetsAt":null,"windowMinutes":300})");
#endif

  auto d = server.request("POST", "/api/agents/claude/disconnect");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(kvtest::str(kvtest::at(kvtest::parse(d.body), "claude"), "reason"), "not_connected");
  EXPECT_EQ(kvtest::read_text(home / ".claude/settings.json"), original);
  // The disconnect answers with the same status a later GET reports.
  EXPECT_EQ(server.get("/api/agents").body, d.body);

  // A settings file that is no JSON object: 400 with the reason.
  kvtest::write_text(home / ".claude/settings.json", "[]");
  auto bad = server.request("POST", "/api/agents/claude/connect");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"ok":false,"message":"Claude Code 设置不是 JSON 对象"})");
}

// The status is sent to a custom screen that shows agent limits, and just when it differs from the
// one sent before.
TEST(AgentsHttp, AChangedStatusGoesToThePlacedScreenOnce) {
  kvtest::TestServer server;
  auto r = server.state()->change<std::monostate>({.publish = false}, [](kv::PersistentState& s) -> kv::server::Done {
    kv::Screen screen;
    screen.id = "limits";
    screen.kind = kv::ScreenKind::Custom;
    screen.customId = "agent-limits";
    s.screens.push_back(screen);
    return std::monostate{};
  });
  ASSERT_TRUE(std::holds_alternative<std::monostate>(r));
  kvtest::WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  // This request is what triggers the message, and the message has to embed the very bytes of the
  // answer.
  const std::string first = server.get("/api/agents").body;
  auto sent = ui.recv_type("custom.data");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"type":"custom.data","customId":"agent-limits","source":"agents","data":)" + first + "}");
  // The same files give the same object: nothing more is sent.
  ASSERT_EQ(server.request("POST", "/api/agents/claude/disconnect").status, 200);
  EXPECT_FALSE(ui.recv_type("custom.data", 500ms));
  // A connect changes the Claude Code half.
  auto c = server.request("POST", "/api/agents/claude/connect");
  ASSERT_EQ(c.status, 200);
  auto changed = ui.recv_type("custom.data");
  ASSERT_TRUE(changed);
  // Connected but without a capture, the reason moves from not_connected to no_data, which is
  // enough of a change to send the status again.
  EXPECT_NE(changed->find(R"("reason":"no_data")"), std::string::npos);
}

// The same life of a task, started and cancelled over the glasses' WebSocket. Mock mode supplies
// the run, which lasts about 190 ms or more, so the cancel has to arrive within that time.
TEST(CodexHttp, GlassesDispatchAndCancelThroughTheSession) {
  kvtest::TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.mock = true; };
  kvtest::TestServer server(o);
  kvtest::WsClient glasses(server.port(), "/ws/glasses");
  glasses.send(R"({"type":"hello","client":"desktop-sim","version":"1"})");
  ASSERT_TRUE(glasses.recv_type("hello.ack"));
  glasses.send(R"({"type":"codex.dispatch","prompt":"from the glasses","cwd":"/g"})");
  auto queued = glasses.recv_type("codex.event");
  ASSERT_TRUE(queued);
  const Value ev = kvtest::parse(*queued);
  EXPECT_EQ(kvtest::str(ev, "status"), "queued");
  const std::string id = kvtest::str(ev, "taskId");
  auto list = kvtest::parse(server.get("/api/codex/tasks").body);
  // The dispatch message named no source; the server sets it from the channel the message came
  // through.
  EXPECT_EQ(kvtest::str(list.as_array().at(0), "source"), "glasses_voice");
  EXPECT_EQ(kvtest::str(list.as_array().at(0), "cwd"), "/g");

  glasses.send(R"({"type":"codex.cancel","taskId":")" + id + R"("})");
  // Running events may arrive before the cancelled one and are passed over. If it does not come in
  // 3 seconds, the check of the list below fails instead.
  for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
    auto f = glasses.recv_type("codex.event", 1s);
    if (f && kvtest::str(kvtest::parse(*f), "status") == "cancelled") break;
  }
  EXPECT_EQ(kvtest::str(kvtest::parse(server.get("/api/codex/tasks").body).as_array().at(0), "status"), "cancelled");
  // A second cancel is a toast for that session.
  glasses.send(R"({"type":"codex.cancel","taskId":")" + id + R"("})");
  // An error has no HTTP status here, so the session gets the text of the 409 answer as a toast,
  // and no event follows.
  auto toast = glasses.recv_type("dock.toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ(kvtest::str(kvtest::parse(*toast), "text"), "Codex 任务已结束");
  EXPECT_FALSE(glasses.recv_type("codex.event", 300ms));
}
