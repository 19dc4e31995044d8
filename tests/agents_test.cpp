// The coding-agents area: the Codex task registry and its messages, the pieces of a
// Codex run, the session history, both quota readers, the status-line tee script and
// the Claude Code status-line link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agents/agent_limits.hpp"
#include "agents/area.hpp"
#include "agents/claude_link.hpp"
#include "agents/codex_history.hpp"
#include "agents/codex_registry.hpp"
#include "agents/messages.hpp"
#include "agents/codex_run.hpp"
#include "agents/statusline_capture.hpp"
#include "agents/time_text.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "platform/env.hpp"
#include "platform/statusline_tee.hpp"
#include "server/messages.hpp"
#include "storage/codex_task.hpp"
#include "support/json_access.hpp"
#include "support/temp_dir.hpp"

namespace ag = kv::agents;
namespace fs = std::filesystem;
using kv::json::Value;

namespace {

// Tests the agents code function by function, without an HTTP server. The registry tests keep
// their tasks in a LiveState in memory and follow the order of a run: insert, step, then finish or
// cancel. The history and quota tests write log files into temporary folders and read them back,
// and the link tests connect, perhaps change a file, and disconnect. Times are passed in as
// numbers or through a clock function, so results can be compared as exact text, where the order
// of members counts too. The shared starting point is a queued task with fixed fields.
ag::CodexTask queued_task(const std::string& id) {
  ag::CodexTask t;
  t.id = id;
  t.title = "t";
  t.prompt = " t ";
  t.status = ag::CodexTaskStatus::queued;
  t.cwd = "/w";
  t.progressText = "任务已入队";
  // Both times start equal, so a later step with another time shows which of the two it moves.
  t.startedAt = t.updatedAt = 1000;
  return t;
}

// Repeats a whole string, because the fill constructor of std::string repeats a single char and a
// character such as 😀 takes four bytes in UTF-8.
std::string repeat_scalar(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A handle that counts its aborts.
kv::server::TaskHandle counting_handle(std::shared_ptr<int> aborts) {
  kv::server::TaskHandle h;
  // The counter is captured by value as a shared pointer, so it stays valid wherever the handle is
  // moved, and the test reads the count through its own pointer.
  h.abortFn = [aborts] { ++*aborts; };
  return h;
}

// Gives the message as the text the server writes, so the tests fix its member names and their
// order.
std::string event_text(const ag::CodexEvent& e) { return kv::server::write_message(e); }

}  // namespace

// ---- registry and messages ---------------------------------------------------------------

TEST(CodexTaskJson, MembersInOrderWithEnumNames) {
  ag::CodexTask t = queued_task("abc");
  t.source = ag::CodexTaskSource::glasses_voice;
  t.status = ag::CodexTaskStatus::waiting_approval;
  t.logs = {"a", "b"};
  t.lastOutput = "b";
  // Comparing text and not parsed values fixes the order of the members, the enum names as
  // written, and that Chinese text goes out as UTF-8 and not as escapes.
  EXPECT_EQ(ag::codex_task_json(t),
            R"({"id":"abc","title":"t","prompt":" t ","status":"waiting_approval","cwd":"/w","source":"glasses_voice",)"
            R"("progressText":"任务已入队","lastOutput":"b","logs":["a","b"],"startedAt":1000,"updatedAt":1000})");
  std::string list;
  ag::codex_tasks_json({t, queued_task("x")}, list);
  Value v = kvtest::parse(list);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(kvtest::str(v.as_array()[1], "id"), "x");
  std::string empty;
  ag::codex_tasks_json({}, empty);
  // No tasks still gives a valid JSON array, so a reader can parse the list without a special
  // case.
  EXPECT_EQ(empty, "[]");
}

TEST(CodexEventMessage, TypeFirstAndAbsentMembersLeftOut) {
  EXPECT_EQ(event_text(ag::CodexEvent{"id1", ag::CodexTaskStatus::running, "正在分析请求", "line"}),
            R"({"type":"codex.event","taskId":"id1","status":"running","progressText":"正在分析请求","logLine":"line"})");
  // A member without a value is left out altogether and not written as null, so a reader has to
  // test for its presence.
  EXPECT_EQ(event_text(ag::CodexEvent{"id1", ag::CodexTaskStatus::cancelled, "Codex 任务已取消", std::nullopt}),
            R"({"type":"codex.event","taskId":"id1","status":"cancelled","progressText":"Codex 任务已取消"})");
  EXPECT_EQ(event_text(ag::CodexEvent{"id1", ag::CodexTaskStatus::done, std::nullopt, std::nullopt}),
            R"({"type":"codex.event","taskId":"id1","status":"done"})");
}

TEST(CodexRegistry, InsertPutsNewestFirstAndSetsModel) {
  kv::server::LiveState live;
  // Put into the list directly and not through insert_codex_task, the way a task that was not
  // started here looks.
  live.edit<ag::CodexLive>().tasks = {queued_task("history-1")};
  auto ev = ag::insert_codex_task(live, queued_task("a"), {}, std::string("gpt-5"));
  EXPECT_EQ(event_text(ev), R"({"type":"codex.event","taskId":"a","status":"queued","progressText":"任务已入队"})");
  ag::insert_codex_task(live, queued_task("b"), {}, std::nullopt);
  ASSERT_EQ(live.part<ag::CodexLive>().tasks.size(), 3u);
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].id, "b");
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[1].id, "a");
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[2].id, "history-1");
  EXPECT_EQ(live.part<ag::CodexLive>().activeModel, "gpt-5");  // a dispatch without a model keeps it
  // Being live comes from the insertion, even with an empty handle as here. The history task is
  // not live although its status says queued.
  EXPECT_TRUE(ag::is_live_task(live, "a"));
  EXPECT_FALSE(ag::is_live_task(live, "history-1"));
}

TEST(CodexRegistry, LogLinesAreCutAndKeptToForty) {
  kv::server::LiveState live;
  ag::insert_codex_task(live, queued_task("a"), {}, std::nullopt);
  // 1500 scalars, some outside the Basic Multilingual Plane, are cut to 1024 scalars.
  const std::string long_line = repeat_scalar("😀", 500) + repeat_scalar("x", 1000);
  // Step number one of the log. The cut text has to appear both in the event and in the stored
  // task.
  auto ev = ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "p", long_line, 2000);
  ASSERT_TRUE(ev);
  // 500 + 524 = 1024 scalars, which is 500 * 4 + 524 = 2524 bytes. A limit counted in bytes would
  // keep just the first 256 emoji.
  const std::string expected = repeat_scalar("😀", 500) + repeat_scalar("x", 524);
  EXPECT_EQ(ev->logLine, expected);
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].lastOutput, expected);
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].updatedAt, 2000);
  // The limit is inclusive: a line of exactly 1024 characters passes unchanged.
  const std::string exact(1024, 'y');
  EXPECT_EQ(ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "p", exact, 2001)->logLine, exact);
  for (int i = 3; i <= 41; ++i)
    ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "p", "line " + std::to_string(i), 2002);
  const auto& logs = live.part<ag::CodexLive>().tasks[0].logs;
  ASSERT_EQ(logs.size(), 40u);
  EXPECT_EQ(logs.front(), exact);  // lines 2 to 41
  EXPECT_EQ(logs.back(), "line 41");
  // A step without a log line leaves the log and the last output alone.
  auto quiet = ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "q", std::nullopt, 2003);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->logLine);
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].lastOutput, "line 41");
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].progressText, "q");
  // The absent line is also missing from the message text, so a reader does not take it for an
  // empty line.
  EXPECT_EQ(event_text(*quiet).find("logLine"), std::string::npos);
}

// A task that ends by itself lets go of its handle without calling it, so the abort count stays at
// 0 to the end of the test.
TEST(CodexRegistry, FinalStatusDropsTheHandleAndRefusesLaterSteps) {
  kv::server::LiveState live;
  auto aborts = std::make_shared<int>(0);
  ag::insert_codex_task(live, queued_task("a"), counting_handle(aborts), std::nullopt);
  ASSERT_TRUE(ag::apply_codex_step(live, "a", ag::CodexTaskStatus::done, "Codex 任务已完成", std::nullopt, 5));
  EXPECT_FALSE(ag::is_live_task(live, "a"));
  // A step for an ended task gives no event and changes nothing, so a line read late cannot bring
  // the task back to running.
  EXPECT_FALSE(ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "late", std::string("x"), 6));
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].status, ag::CodexTaskStatus::done);
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].progressText, "Codex 任务已完成");
  // An unknown id gives the same empty result as an ended task, so the caller has one case to
  // handle: there is nothing to send.
  EXPECT_FALSE(ag::apply_codex_step(live, "nope", ag::CodexTaskStatus::running, "x", std::nullopt, 6));
  auto again = ag::cancel_codex_step(live, "a", 7);
  // Checked before std::get, which would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<kv::server::ApiError>(again));
  EXPECT_EQ(std::get<kv::server::ApiError>(again).status, 409);
  EXPECT_EQ(std::get<kv::server::ApiError>(again).message, "Codex 任务已结束");
  EXPECT_EQ(*aborts, 0);
}

// Cancelling is done in two parts: the registry marks the task and gives out its handle, and the
// caller then aborts the run.
TEST(CodexRegistry, CancelTakesTheHandleThenAnswersConflictAndUnknownIsNotFound) {
  kv::server::LiveState live;
  // This task has no handle and is not live; it is used at the end to show that such a task
  // answers with a conflict.
  live.edit<ag::CodexLive>().tasks = {queued_task("history-x")};
  auto aborts = std::make_shared<int>(0);
  ag::insert_codex_task(live, queued_task("a"), counting_handle(aborts), std::nullopt);
  ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "已启动 Codex 任务", std::string("out"), 10);

  auto r = ag::cancel_codex_step(live, "a", 20);
  ASSERT_TRUE(std::holds_alternative<ag::CancelOutcome>(r));
  // A reference and not a copy, so the abort below uses the handle inside the outcome itself.
  auto& out = std::get<ag::CancelOutcome>(r);
  EXPECT_EQ(out.task.status, ag::CodexTaskStatus::cancelled);
  EXPECT_EQ(out.task.progressText, "Codex 任务已取消");
  EXPECT_EQ(out.task.lastOutput, "out");
  // The log gathered before the cancel stays with the task, and the cancel adds no line of its
  // own.
  EXPECT_EQ(out.task.logs, std::vector<std::string>{"out"});
  EXPECT_EQ(out.task.updatedAt, 20);
  EXPECT_EQ(event_text(out.event),
            R"({"type":"codex.event","taskId":"a","status":"cancelled","progressText":"Codex 任务已取消"})");
  out.handle.abort();
  // One abort, made by the test's own call. Had the cancel step aborted as well, the count would
  // be 2.
  EXPECT_EQ(*aborts, 1);
  // A late line read before the cancellation cannot overwrite it.
  EXPECT_FALSE(ag::apply_codex_step(live, "a", ag::CodexTaskStatus::running, "late", std::string("late"), 21));
  EXPECT_EQ(live.part<ag::CodexLive>().tasks[0].progressText, "Codex 任务已取消");

  // The first id was cancelled above and the second was not live, so both count as ended; the
  // third is not in the list at all. A repeated cancel therefore differs from an unknown id.
  for (const auto& [id, status, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {"a", 409, "Codex 任务已结束"}, {"history-x", 409, "Codex 任务已结束"}, {"nope", 404, "Codex 任务不存在"}}) {
    auto e = ag::cancel_codex_step(live, id, 30);
    ASSERT_TRUE(std::holds_alternative<kv::server::ApiError>(e)) << id;
    EXPECT_EQ(std::get<kv::server::ApiError>(e).status, status) << id;
    EXPECT_EQ(std::get<kv::server::ApiError>(e).message, message) << id;
  }
}

// ---- dispatch and run pieces -----------------------------------------------------------------

TEST(CodexDispatch, NewTaskChecksThePromptFirstAndFillsTheRecord) {
  // Unpacks the error of a dispatch that should be refused. If a task were made instead, std::get
  // would throw and the test would fail.
  auto refusal = [](const ag::CodexDispatch& d, bool available) {
    auto r = ag::new_codex_task(d, available, "id", 1, 2, "/srv");
    return std::get<kv::server::ApiError>(r);
  };
  // The CLI is missing here too, yet the answer is 400, so the prompt is checked first. U+3000,
  // the wide space of Chinese text, counts as blank like the ASCII ones.
  EXPECT_EQ(refusal({" \n\t\u3000", {}, {}, {}}, false).status, 400);
  EXPECT_EQ(refusal({" \n", {}, {}, {}}, true).message, "Codex 提示词不能为空");
  EXPECT_EQ(refusal({"go", {}, {}, {}}, false).status, 503);
  EXPECT_EQ(refusal({"go", {}, {}, {}}, false).message, "未找到 Codex CLI");

  // Each of these characters takes three bytes. The title has to be cut to 48 characters after
  // trimming, so counting bytes or the leading spaces would give another result.
  const std::string sixty = repeat_scalar("写", 60);
  auto t = std::get<ag::CodexTask>(ag::new_codex_task({"  " + sixty + "  ", {}, {}, {}}, true, "id", 1, 2, "/srv"));
  EXPECT_EQ(t.title, repeat_scalar("写", 48));
  EXPECT_EQ(t.prompt, "  " + sixty + "  ");
  EXPECT_EQ(t.cwd, "/srv");  // no folder named: the server's own
  EXPECT_EQ(t.source, ag::CodexTaskSource::desktop);
  EXPECT_EQ(t.status, ag::CodexTaskStatus::queued);
  EXPECT_EQ(t.progressText, "任务已入队");
  // The start and the update time are separate arguments, given different values here so that a
  // mix-up would show.
  EXPECT_EQ(t.startedAt, 1);
  EXPECT_EQ(t.updatedAt, 2);
  auto e = std::get<ag::CodexTask>(
      ag::new_codex_task({"x", std::string(""), {}, ag::CodexTaskSource::glasses_voice}, true, "id", 1, 2, "/srv"));
  // An empty folder that was named stays empty; just an absent one falls back to the server's own.
  EXPECT_EQ(e.cwd, "");
  EXPECT_EQ(e.source, ag::CodexTaskSource::glasses_voice);
}

TEST(CodexDispatch, ArgumentListNamesFolderAndModelOnlyWhenGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ag::codex_args({"t", " p ", {}, {}}), (V{"exec", "--json", "--skip-git-repo-check", "--", " p "}));
  // What counts is whether a folder is given, not what it contains: an empty one still brings
  // "--cd" with an empty argument.
  EXPECT_EQ(ag::codex_args({"t", "p", std::string(""), {}}),
            (V{"exec", "--json", "--skip-git-repo-check", "--cd", "", "--", "p"}));
  // A prompt that looks like an option shows why "--" stands before it: without it the CLI could
  // take "-p" for a flag.
  EXPECT_EQ(ag::codex_args({"t", "-p", std::string("/w"), std::string("o3")}),
            (V{"exec", "--json", "--skip-git-repo-check", "--cd", "/w", "--model", "o3", "--", "-p"}));
  auto cmd = ag::codex_command({"t", "p", {}, {}});
  EXPECT_EQ(cmd.program, "codex");
  // With no folder named, the command does not set a working directory for the process either.
  EXPECT_FALSE(cmd.cwd);
}

TEST(CodexDispatch, EventLinesMapToProgressTexts) {
  // The type has to match exactly, upper and lower case included. A type that is not text, JSON
  // that is no object and plain text all fall back to the general progress text and not to an
  // error, since any line may come out of the CLI.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"thread.started","thread_id":"x"})", "已创建 Codex 会话"},
      {R"({"type":"turn.started"})", "正在分析请求"},
      {R"({"type":"item.started"})", "正在执行步骤"},
      {R"({"type":"item.completed"})", "已完成执行步骤"},
      {R"({"type":"turn.completed"})", "已收到执行结果"},
      {R"({"type":"error","message":"x"})", "Codex 返回错误"},
      {R"({"type":"turn.failed"})", "Codex 返回错误"},
      {R"({"type":"Turn.Started"})", "正在接收 Codex 输出"},
      {R"({"type":5})", "正在接收 Codex 输出"},
      {R"({"kind":"turn.started"})", "正在接收 Codex 输出"},
      {R"(["turn.started"])", "正在接收 Codex 输出"},
      {"plain text", "正在接收 Codex 输出"},
      {"", "正在接收 Codex 输出"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(ag::codex_event_progress(line), text) << line;
}

TEST(CodexDispatch, ExitStepsAndCodes) {
  // Success adds no log line. A failure puts the exit code into the log, where it becomes visible
  // as the last output.
  EXPECT_EQ(ag::codex_exit_step({true, 0, 0}), (ag::CodexStep{ag::CodexTaskStatus::done, "Codex 任务已完成", {}}));
  EXPECT_EQ(ag::codex_exit_step({true, 2, 0}),
            (ag::CodexStep{ag::CodexTaskStatus::failed, "Codex 运行失败", std::string("exit code: 2")}));
  EXPECT_EQ(ag::codex_exit_code_text(-1), "exit code: 0xffffffff");
  // Negative codes are shown as their 32 bits in hexadecimal, the usual form for Windows status
  // codes: 4294967296 - 1073741510 = 3221225786, which is 0xc000013a.
  EXPECT_EQ(ag::codex_exit_code_text(-1073741510), "exit code: 0xc000013a");
  // The system's own error text goes into the log line unchanged, so the user sees why the CLI did
  // not start.
  EXPECT_EQ(ag::codex_start_failed_step(kv::Error("No such file or directory (os error 2)")),
            (ag::CodexStep{ag::CodexTaskStatus::failed, "无法启动 Codex",
                           std::string("No such file or directory (os error 2)")}));
  const auto& mock = ag::codex_mock_steps();
  EXPECT_EQ(mock[2].log_line->size(), 92u);
  // The last step has to carry a final status, because the simulated run has no process exit that
  // would end the task.
  EXPECT_EQ(mock[3].status, ag::CodexTaskStatus::done);
}

TEST(CodexDispatch, LinesSplitAtLineFeedsAndStopAtInvalidText) {
  // The splitter keeps state between pushes, since output arrives in blocks that may end in the
  // middle of a line.
  ag::LineSplitter s;
  // The carriage return before the line feed is removed and the empty line is kept. The "b" has no
  // line feed yet, so it waits and comes out joined with the next block as "bc".
  EXPECT_EQ(s.push("a\r\n\nb"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.push("c\n"), (std::vector<std::string>{"bc"}));
  EXPECT_EQ(s.push("tail"), std::vector<std::string>{});
  // Text left without a line feed at the end of the output is still a line; finish() gives it out.
  EXPECT_EQ(s.finish(), std::optional<std::string>("tail"));
  ag::LineSplitter bad;
  // The bytes ff fe are not valid UTF-8. The lines before them are delivered, but "later" in the
  // same block is not, although it is valid itself.
  EXPECT_EQ(bad.push("ok\n\xff\xfe\nlater\n"), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(bad.broken());
  // The broken state is lasting: later blocks give nothing, and finish() has no rest to give.
  EXPECT_EQ(bad.push("more\n"), std::vector<std::string>{});
  EXPECT_FALSE(bad.finish());
}

// ---- RFC 3339 ----------------------------------------------------------------------------------

TEST(TimeText, Rfc3339InstantsAndBackupStamps) {
  // Digits after the milliseconds are cut off, and an offset is taken away from the time: 17:30:15
  // at +08:00 is 09:30:15 UTC. A small t or z and a space in the middle are accepted; a missing
  // zone, a bare decimal point, a one-digit month and text after the end are not.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-14T09:30:15.123Z", 1741944615123},
      {"2025-03-14T17:30:15.123456+08:00", 1741944615123},
      {"2025-03-14t09:30:15z", 1741944615000},
      {"2025-03-14 04:30:15-05:00", 1741944615000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2016-12-31T23:59:60.5Z", 1483228799999},  // a leap second: the last moment before the next minute
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-14T24:00:00Z", std::nullopt},
      {"2025-03-14T09:30:15", std::nullopt},
      {"2025-03-14T09:30:15.Z", std::nullopt},
      {"2025-03-14T09:30:15Zx", std::nullopt},
      {"2025-3-14T09:30:15Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) {
    auto t = ag::parse_rfc3339(text);
    // Checks first that both sides have a value or both have none, so the comparison below does
    // not read an empty one.
    ASSERT_EQ(t.has_value(), ms.has_value()) << text;
    if (t) {
      EXPECT_EQ(t->millis(), *ms) << text;
    }
  }
  // All fields have a fixed width and there are no separators a file name could not hold, so the
  // names of backups sort by time.
  EXPECT_EQ(ag::backup_stamp(1741944615123), "20250314T093015123Z");
  // Five milliseconds become 005 behind the seconds 00, which shows the padding.
  EXPECT_EQ(ag::backup_stamp(5), "19700101T000000005Z");
}

// ---- session history ---------------------------------------------------------------------------

namespace {

// The extra text goes in raw after the id, so it has to bring its own comma; an empty one leaves
// the folder out. The two timestamps differ by half a second so a test can tell which one becomes
// the start time.
std::string meta_line(const std::string& id, const std::string& extra = R"(,"cwd":"/w")") {
  return R"({"timestamp":"2025-03-14T09:00:00.000Z","type":"session_meta","payload":{"id":")" + id + R"(")" + extra +
         R"(,"timestamp":"2025-03-14T09:00:00.500Z"}})";
}
// The outer timestamp is the one that becomes the session's end time, which is why it can be
// chosen.
std::string event_line(const std::string& kind, const std::string& ts = "2025-03-14T09:05:00.250Z") {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":")" + kind + R"("}})";
}
// Ends each line with a line feed and makes the folders above the file first, so a test can name a
// deep path directly.
void write_log(const fs::path& p, const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  fs::create_directories(p.parent_path());
  kvtest::write_text(p, s);
}

}  // namespace

// Looks at the two stages apart: the scan picks files by name and place, and the reader then drops
// those whose content is no finished session.
TEST(CodexHistory, SessionTreeGivesFinishedSessionsNewestFirst) {
  kvtest::TempDir home;
  const fs::path sessions = home / "sessions";
  const fs::path day = sessions / "2025" / "03" / "14";
  write_log(day / "rollout-2025-03-14T09-00-00-a.jsonl",
            {meta_line("a"), event_line("task_started"), event_line("agent_message"), event_line("task_complete")});
  // The abort comes after the completion, so the session counts as cancelled. The last line is no
  // lifecycle event and is passed over.
  write_log(day / "rollout-2025-03-14T10-00-00-b.jsonl",
            {meta_line("b", ""), event_line("task_complete", "2025-03-14T10:00:00Z"),
             event_line("turn_aborted", "2025-03-14T10:01:00Z"), R"({"type":"response_item"})"});
  // Still running (its newest lifecycle event), an old completion notwithstanding.
  write_log(day / "rollout-2025-03-14T11-00-00-c.jsonl", {meta_line("c"), event_line("task_complete"),
                                                          event_line("task_started")});
  // Not a session log, or in the wrong place.
  write_log(day / "Rollout-2025-03-14-d.jsonl", {meta_line("d"), event_line("task_complete")});
  // The ending has to be in small letters, as the beginning of the name has to be in the line
  // before.
  write_log(day / "rollout-2025-03-14-e.JSONL", {meta_line("e"), event_line("task_complete")});
  // The year, month and day are the three levels the scan goes down; "deep" would be a fourth.
  write_log(sessions / "2025" / "03" / "14" / "deep" / "rollout-f.jsonl", {meta_line("f"), event_line("task_complete")});
  // The id is a number and not text. The name is fine, so the scan lists the file, but the reader
  // finds no usable session in it.
  write_log(day / "rollout-g.jsonl", {R"({"type":"session_meta","payload":{"id":7,"timestamp":"2025-03-14T09:00:00Z"}})",
                                      event_line("task_complete")});
  // The end time cannot be parsed, so the file is listed and then dropped by the reader.
  write_log(day / "rollout-h.jsonl", {meta_line("h"), event_line("task_complete", "yesterday")});
  fs::create_directories(day / "rollout-folder.jsonl");
  kvtest::TempDir elsewhere;
  write_log(elsewhere / "rollout-linked.jsonl", {meta_line("linked"), event_line("task_complete")});
  // A linked folder is not followed, so the scan cannot leave the sessions tree through it.
  fs::create_directory_symlink(elsewhere.path(), sessions / "linked");

  std::vector<fs::path> paths;
  ag::scan_codex_sessions(sessions, 3, paths);
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  // The order is by name, last first: h and g come before the names that begin with a digit, and
  // among those the later time comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-h.jsonl", "rollout-g.jsonl",
                                             "rollout-2025-03-14T11-00-00-c.jsonl",
                                             "rollout-2025-03-14T10-00-00-b.jsonl",
                                             "rollout-2025-03-14T09-00-00-a.jsonl"}));

  auto tasks = ag::read_codex_sessions(paths);
  // Five paths give two tasks: c is still running, g has no text id and h no readable end time.
  ASSERT_EQ(tasks.size(), 2u);
  // The start is the inner timestamp, 09:00:00.500, and the update is the time of the abort,
  // 10:01:00. With no folder in the log the member is written as an empty text and not left out.
  EXPECT_EQ(ag::codex_task_json(tasks[0]),
            R"({"id":"history-b","title":"本地 Codex 会话","prompt":"","status":"cancelled","cwd":"","source":"desktop",)"
            R"("progressText":"本地历史摘要","lastOutput":"","logs":[],"startedAt":1741942800500,"updatedAt":1741946460000})");
  EXPECT_EQ(tasks[1].id, "history-a");
  EXPECT_EQ(tasks[1].status, ag::CodexTaskStatus::done);
  EXPECT_EQ(tasks[1].cwd, "/w");
  // This is 09:05:00.250, the time of the closing event in a.
  EXPECT_EQ(tasks[1].updatedAt, 1741943100250);
}

TEST(CodexHistory, AtMostTwentyFivePathsAndBoundedReads) {
  kvtest::TempDir home;
  for (int i = 0; i < 30; ++i) {
    char name[64];
    // Two digits with a leading zero make the order of names equal to the order of numbers.
    std::snprintf(name, sizeof name, "rollout-%02d.jsonl", i);
    write_log(home / "sessions" / name, {meta_line(std::to_string(i)), event_line("task_complete")});
  }
  std::vector<fs::path> paths;
  ag::scan_codex_sessions(home / "sessions", 3, paths);
  // Of 30 files the 25 last by name are kept, 29 down to 05, so the five oldest are the ones left
  // out.
  ASSERT_EQ(paths.size(), 25u);
  EXPECT_EQ(paths.front().filename(), "rollout-29.jsonl");
  EXPECT_EQ(paths.back().filename(), "rollout-05.jsonl");

  // A first line of exactly 65,536 bytes still parses; one byte more does not.
  for (size_t len : {size_t{65536}, size_t{65537}}) {
    const std::string prefix = R"({"type":"session_meta","payload":{"id":"big","timestamp":"2025-03-14T09:00:00Z","pad":")";
    const std::string suffix = R"("}})";
    // The padding fills the line to the exact length: what the beginning and the end do not use is
    // made of x. The line feed that write_log adds is not part of the count.
    const std::string meta = prefix + std::string(len - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(meta.size(), len);
    write_log(home / "big.jsonl", {meta, event_line("task_complete")});
    EXPECT_EQ(ag::read_codex_session(home / "big.jsonl").has_value(), len == 65536) << len;
  }
  // The closing event must lie in the last 131,072 bytes.
  write_log(home / "long.jsonl", {meta_line("long"), event_line("task_complete"), std::string(140000, ' ')});
  // The 140,000 spaces push the completion out of the part that is read, so the session looks
  // unfinished and is left out.
  EXPECT_FALSE(ag::read_codex_session(home / "long.jsonl"));
}

// ---- quota readers -----------------------------------------------------------------------------

namespace {

// Fixed, so that ages and resets do not depend on the real clock. It counts seconds, while the
// history times above are in milliseconds.
constexpr int64_t kNow = 1741944615;  // 2025-03-14T09:30:15Z

std::string limits_json(const ag::AgentLimits& a) { return kv::json::to_json(a); }

}  // namespace

TEST(AgentLimits, WindowsClampResetAndGoStale) {
  // The reset lies a minute ahead, so the percentage stands. It is written as 42.0, since
  // percentages are kept as fractions.
  EXPECT_EQ(kv::json::to_json(ag::limit_window_json(42, kNow + 60, 300, kNow)),
            R"({"usedPercent":42.0,"resetsAt":1741944675,"windowMinutes":300})");
  // Values outside 0 to 100 are pulled to the nearest end, here 120 to 100 and below -5 to 0. A
  // window of 10080 minutes is seven days.
  EXPECT_EQ(kv::json::to_json(ag::limit_window_json(120, std::nullopt, 10080, kNow)),
            R"({"usedPercent":100.0,"resetsAt":null,"windowMinutes":10080})");
  EXPECT_EQ(kv::json::to_json(ag::limit_window_json(-5, std::nullopt, 300, kNow)),
            R"({"usedPercent":0.0,"resetsAt":null,"windowMinutes":300})");
  // A reset at exactly the present second already counts as passed: the old 77 no longer applies,
  // so the window shows 0 and is marked stale.
  EXPECT_EQ(kv::json::to_json(ag::limit_window_json(77, kNow, 300, kNow)),
            R"({"usedPercent":0.0,"resetsAt":1741944615,"windowMinutes":300,"stale":true})");
  // Six hours are 21,600 seconds, and a record of just that age is still fresh. One second more,
  // as in the next case, marks the whole half stale.
  EXPECT_EQ(limits_json(ag::available_limits(std::string("plus"), std::nullopt, std::nullopt, kNow - 21600, "s", kNow)),
            R"({"available":true,"fiveHour":null,"weekly":null,"observedAt":1741923015,"source":"s","plan":"plus"})");
  EXPECT_EQ(limits_json(ag::available_limits(std::nullopt, std::nullopt, std::nullopt, kNow - 21601, "s", kNow)),
            R"({"available":true,"fiveHour":null,"weekly":null,"observedAt":1741923014,"source":"s","stale":true})");
  EXPECT_EQ(limits_json(ag::unavailable_limits("not_installed")),
            R"({"available":false,"reason":"not_installed","fiveHour":null,"weekly":null,"observedAt":null,"source":null})");
}

TEST(AgentLimits, CodexLogLinesGiveTheNewestCodexRecord) {
  kvtest::TempDir home;
  const fs::path sessions = home / ".codex" / "sessions";
  // Nothing has been written yet, and the absence of the sessions folder is what reads as not
  // installed.
  EXPECT_EQ(ag::read_codex_limits(home.path(), kNow), ag::unavailable_limits("not_installed"));

  // The limit_id is the mark that makes this record preferred. The second window gives both an
  // absolute and a relative reset so the expected text shows which one is used.
  const std::string codex_line =
      R"({"timestamp":"2025-03-14T09:00:00.900Z","type":"event_msg","payload":{"type":"token_count","info":null,)"
      R"("rate_limits":{"limit_id":"codex","plan_type":"pro","primary":{"used_percent":120,"window_minutes":300,)"
      R"("resets_in_seconds":3600},"secondary":{"used_percent":12.5,"window_minutes":10080,"resets_at":1.5e9,)"
      R"("resets_in_seconds":7200}}}})";
  const std::string other_line =
      R"({"timestamp":"2025-03-14T09:20:00Z","rate_limits":{"primary":{"used_percent":1,"window_minutes":300}}})";
  // The lines around the record are a broken one and one whose rate_limits is no object; both have
  // to be passed over without losing the record between them.
  write_log(sessions / "2025" / "03" / "14" / "rollout-old.jsonl", {R"({"type":"session_meta"})", codex_line,
                                                                    R"({"rate_limits":"x"})"});
  // A 60-minute window fits neither the five-hour nor the weekly slot, so the last line gives
  // nothing and the line before it is the newest usable one.
  write_log(sessions / "2025" / "03" / "14" / "rollout-new.jsonl",
            {other_line, R"({"rate_limits":{"primary":{"used_percent":5,"window_minutes":60}}})"});
  // The newer file holds only an unmarked record: the marked one of the older file wins.
  fs::last_write_time(sessions / "2025" / "03" / "14" / "rollout-old.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The relative resets count from the record's time, cut to the second: 1741942800 + 3600 =
  // 1741946400 and 1741942800 + 7200 = 1741950000. So the relative value wins over the absolute
  // 1.5e9, and the 120 percent is pulled to 100.
  auto limits = ag::read_codex_limits(home.path(), kNow);
  EXPECT_EQ(limits_json(limits),
            R"({"available":true,"fiveHour":{"usedPercent":100.0,"resetsAt":1741946400,"windowMinutes":300},)"
            R"("weekly":{"usedPercent":12.5,"resetsAt":1741950000,"windowMinutes":10080},"observedAt":1741942800,)"
            R"("source":"~/.codex/sessions","plan":"pro"})");

  // Without any marked record the newest one in search order is shown.
  fs::remove(sessions / "2025" / "03" / "14" / "rollout-old.jsonl");
  // The remaining record has no reset, no weekly window and no plan: the first two are written as
  // null, and the plan is left out.
  auto fallback = ag::read_codex_limits(home.path(), kNow);
  EXPECT_EQ(limits_json(fallback),
            R"({"available":true,"fiveHour":{"usedPercent":1.0,"resetsAt":null,"windowMinutes":300},"weekly":null,)"
            R"("observedAt":1741944000,"source":"~/.codex/sessions"})");

  // Logs with no usable window at all.
  write_log(sessions / "2025" / "03" / "14" / "rollout-new.jsonl", {R"({"rate_limits":{"primary":{"window_minutes":300}}})"});
  // A window without a percentage cannot be shown. The folder and the log exist, so the reason is
  // no_data and no longer not_installed.
  EXPECT_EQ(ag::read_codex_limits(home.path(), kNow), ag::unavailable_limits("no_data"));
}

TEST(AgentLimits, BigLogIsReadFromItsTailOnly) {
  // A 2 MB block: the quota line at its start is outside the last 512 KiB; the cut first
  // line of the tail block is dropped even when it would parse.
  std::string text = R"({"rate_limits":{"primary":{"used_percent":9,"window_minutes":300}}})" "\n";
  text += std::string(2 * 1024 * 1024, 'x') + "\n";
  // The last 512 KiB are all x and a line feed. The flag says that the block begins in the middle
  // of a file, and 5 is the time to use for records that carry none.
  auto none = ag::codex_limit_candidates(text.substr(text.size() - ag::kCodexLimitTailBytes), true, 5);
  EXPECT_TRUE(none.empty());
  const std::string line = R"({"rate_limits":{"primary":{"used_percent":9,"window_minutes":300}}})";
  auto kept = ag::codex_limit_candidates(line + "\r\n" + line + "\r\n", true, 5);
  // The two lines are equal and both would parse, so a count of one shows that the first was
  // dropped for its place and not for its content. The CR LF endings do no harm.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].observed, 5);  // no timestamp: the file's time
}

TEST(AgentLimits, ClaudeCaptureInBothFormsAndItsReasons) {
  // One reset is an RFC 3339 text and the other a number of seconds; both forms have to be
  // understood.
  const std::string json =
      R"({"rate_limits":{"five_hour":{"used_percentage":150,"resets_at":"2025-03-14T10:30:15Z"},)"
      R"("seven_day":{"used_percentage":20.5,"resets_at":1741944000}},"model":{"id":"m"},"version":"2"})";
  // The first reset is an hour ahead, so its 150 percent is just pulled to 100. The second,
  // 1741944000, lies before the present 1741944615, so its 20.5 becomes 0 and the window is stale.
  const std::string expected =
      R"({"available":true,"fiveHour":{"usedPercent":100.0,"resetsAt":1741948215,"windowMinutes":300},)"
      R"("weekly":{"usedPercent":0.0,"resetsAt":1741944000,"windowMinutes":10080,"stale":true},)"
      R"("observedAt":1741944600,"source":"claude-statusline"})";
  EXPECT_EQ(limits_json(ag::claude_limits_from_capture(json + "\n", kNow - 15, kNow)), expected);
  // The Windows script writes the capture with Set-Content, and Windows PowerShell puts a byte
  // order mark in front, so the reader has to skip it and accept CR LF.
  EXPECT_EQ(limits_json(ag::claude_limits_from_capture("\xEF\xBB\xBF" + json + "\r\n", kNow - 15, kNow)), expected);
  EXPECT_EQ(ag::claude_limits_from_capture(R"({"rate_limits":{"five_hour":{"resets_at":1}}})", kNow, kNow),
            ag::unavailable_limits("no_data"));
  // A capture cut off in the middle is told apart from a complete one without usable windows:
  // error here, no_data in the case before.
  EXPECT_EQ(ag::claude_limits_from_capture(R"({"rate_limits":{"five_hour":{"used_percentage":1)", kNow, kNow),
            ag::unavailable_limits("error"));
  // A reset that is not a whole number is dropped, but the window stays. The capture is 25,200
  // seconds old, seven hours, so the status as a whole is stale.
  auto only = ag::claude_limits_from_capture(R"({"rate_limits":{"five_hour":{"used_percentage":3,"resets_at":1.5}}})",
                                             kNow - 25200, kNow);
  EXPECT_EQ(limits_json(only),
            R"({"available":true,"fiveHour":{"usedPercent":3.0,"resetsAt":null,"windowMinutes":300},"weekly":null,)"
            R"("observedAt":1741919415,"source":"claude-statusline","stale":true})");

  kvtest::TempDir data;
  fs::create_directories(data / "agents");
  EXPECT_EQ(ag::read_claude_limits(data.path(), kNow), ag::unavailable_limits("not_connected"));
  kvtest::write_text(data / "agents/claude-statusline.json", json);
  // A capture alone does not count as a connection; the link record beside it decides.
  EXPECT_EQ(ag::read_claude_limits(data.path(), kNow), ag::unavailable_limits("not_connected"));
  fs::create_directories(data / "agents/claude-statusline-original.json");  // a folder is no record
  EXPECT_EQ(ag::read_claude_limits(data.path(), kNow), ag::unavailable_limits("not_connected"));
  fs::remove(data / "agents/claude-statusline-original.json");
  kvtest::write_text(data / "agents/claude-statusline-original.json", "{}");
  // Here the record just has to exist as a file; its content, an empty object, does not matter to
  // this reader.
  EXPECT_TRUE(ag::read_claude_limits(data.path(), kNow).available);
  fs::remove(data / "agents/claude-statusline.json");
  // With the record in place and the capture gone, the state is connected but without data.
  EXPECT_EQ(ag::read_claude_limits(data.path(), kNow), ag::unavailable_limits("no_data"));
}

// ---- the tee scripts ---------------------------------------------------------------------------

namespace {

// A small decoder of the tests' own, so the encoder is not checked against itself. It expects
// Base64 letters and '=' and nothing else, which the test verifies before calling it.
std::string base64_utf16le_to_utf8(const std::string& b64) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    // Each letter adds six bits at the low end. Old bits fall off the top of the unsigned value,
    // which does no harm because just the lowest ones still counted in `bits` are read.
    acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    // A byte is taken as soon as eight bits are there. "QQA=" gives 18 bits: the bytes 41 and 00,
    // with two filler bits left over.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  std::string out;
  // Units are two bytes with the low one first. The condition leaves out a single byte at the end.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    // A high surrogate takes the next unit with it: D83D and DE00 give 10000 + (3D << 10) + 200 =
    // 1F600 in hexadecimal, which is 😀. The extra step of 2 keeps the low half from being read
    // again.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    kv::text::append_utf8(out, static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace

TEST(TeeScript, WindowsCommandFileIsTheEncodedPowerShellScript) {
  // The path holds a single quote, which has to be doubled inside the PowerShell text, as in the
  // expected script below.
  const std::string cap = R"(C:\Users\a'b\Korvane\agents\claude-statusline.json)";
  // Standard input is read to the end as bytes before anything else, since it is needed twice:
  // parsed for the capture and passed on unchanged. The capture goes to a temporary file and is
  // then moved over the old one, and the catch keeps a failure from stopping the status line.
  const std::string common =
      "$ErrorActionPreference = 'SilentlyContinue'\r\n"
      "$in = [Console]::OpenStandardInput()\r\n"
      "$ms = New-Object System.IO.MemoryStream\r\n"
      "$in.CopyTo($ms)\r\n"
      "$bytes = $ms.ToArray()\r\n"
      "try {\r\n"
      "  $j = [System.Text.Encoding]::UTF8.GetString($bytes) | ConvertFrom-Json\r\n"
      "  $o = [ordered]@{ rate_limits = $j.rate_limits; model = @{ id = $j.model.id }; version = $j.version }\r\n"
      "  $tmp = 'C:\\Users\\a''b\\Korvane\\agents\\claude-statusline.json' + '.tmp'\r\n"
      "  ($o | ConvertTo-Json -Depth 8 -Compress) | Set-Content -Encoding UTF8 -Path $tmp\r\n"
      "  Move-Item -Force $tmp 'C:\\Users\\a''b\\Korvane\\agents\\claude-statusline.json'\r\n"
      "} catch {}\r\n";
  // With no earlier command the script prints one empty line.
  EXPECT_EQ(kv::platform::windows_tee_powershell(cap, std::nullopt), common + "  [Console]::Out.WriteLine('')\r\n");
  // The earlier command gets the same bytes on its input; its output and its exit code become
  // those of the script, so it behaves as if it were called directly.
  const std::string with_previous = common +
                                    "  $p = New-Object System.Diagnostics.Process\r\n"
                                    "  $p.StartInfo.FileName = 'cmd.exe'\r\n"
                                    "  $p.StartInfo.Arguments = '/C ' + 'my-status.cmd --x ''y'''\r\n"
                                    "  $p.StartInfo.UseShellExecute = $false\r\n"
                                    "  $p.StartInfo.RedirectStandardInput = $true\r\n"
                                    "  $p.StartInfo.RedirectStandardOutput = $true\r\n"
                                    "  [void]$p.Start()\r\n"
                                    "  $p.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)\r\n"
                                    "  $p.StandardInput.Close()\r\n"
                                    "  $p.StandardOutput.BaseStream.CopyTo([Console]::OpenStandardOutput())\r\n"
                                    "  $p.WaitForExit()\r\n"
                                    "  exit $p.ExitCode\r\n";
  const std::string previous = "my-status.cmd --x 'y'";
  EXPECT_EQ(kv::platform::windows_tee_powershell(cap, previous), with_previous);

  const std::string file = kv::platform::windows_tee_command_file(cap, previous);
  const std::string head =
      "@echo off\r\nrem Korvane Claude Code status line tee (§13.3)\r\n"
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  // Checked before the cuts below, which rely on the length of the head and on the two characters
  // of the line ending.
  ASSERT_EQ(file.substr(0, head.size()), head);
  ASSERT_EQ(file.substr(file.size() - 2), "\r\n");
  const std::string b64 = file.substr(head.size(), file.size() - head.size() - 2);
  EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // PowerShell expects an encoded command as Base64 of UTF-16 with the low byte first. Decoding it
  // back to the exact script shows that quoting for cmd.exe plays no part.
  EXPECT_EQ(base64_utf16le_to_utf8(b64), with_previous);
  // UTF-16 little-endian units, surrogate pairs included, in padded standard Base64.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"A", "QQA="}, {"Ab", "QQBiAA=="}, {"中", "LU4="}, {"😀", "PdgA3g=="}, {"", ""}})
    EXPECT_EQ(kv::platform::utf16le_base64(in), out) << in;
  // Each quote is doubled on its own, so two in a row become four.
  EXPECT_EQ(kv::platform::escape_single_quotes("it's ''"), "it''s ''''");
}

TEST(TeeScript, ShellScriptRunsTheCaptureModeWithQuotedArguments) {
  // Inside single quotes the shell reads everything literally, so a quote in the path has to close
  // them, add an escaped quote and open them again. The exec replaces the shell, so the program's
  // exit code is the script's.
  EXPECT_EQ(kv::platform::tee_script_text("/opt/k p/korvane-panel", "/d/it's/claude-statusline.json", std::nullopt),
            "#!/bin/sh\nexec '/opt/k p/korvane-panel' --statusline-tee '/d/it'\\''s/claude-statusline.json'\n");
  // The earlier command is one quoted argument. $HOME stays as it is here and is expanded later,
  // when that command itself is run.
  EXPECT_EQ(kv::platform::tee_script_text("/k", "/c", std::string("echo 'x' $HOME")),
            "#!/bin/sh\nexec '/k' --statusline-tee '/c' 'echo '\\''x'\\'' $HOME'\n");
  kvtest::TempDir dir;
  const fs::path script = dir / "bin/claude-statusline-tee.sh";
  // The "bin" folder does not exist yet, so installing has to make it as well.
  ASSERT_TRUE(kv::platform::install_tee_script(script, "#!/bin/sh\n").ok());
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask leaves out the file type bits. The owner needs the execute right because the settings
  // name the script itself as the command.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TeeScript, CaptureObjectAndPassThrough) {
  // The capture keeps three things, in this order: the limits, the model's id and the version. The
  // session id and the display name are left out.
  EXPECT_EQ(ag::statusline_capture_text(
                R"({"session_id":"s","model":{"id":"opus","display_name":"Opus"},"version":"1.0.80",)"
                R"("rate_limits":{"five_hour":{"used_percentage":12}}})"),
            std::optional<std::string>(
                R"({"rate_limits":{"five_hour":{"used_percentage":12}},"model":{"id":"opus"},"version":"1.0.80"})"
                "\n"));
  // The three members are present even when the input has none of them. A model that is no object
  // gives a null id and not an error.
  EXPECT_EQ(ag::statusline_capture_text(R"({"model":"x"})"),
            std::optional<std::string>(R"({"rate_limits":null,"model":{"id":null},"version":null})"
                                       "\n"));
  EXPECT_FALSE(ag::statusline_capture_text("not json"));

  kvtest::TempDir dir;
  const fs::path capture = dir / "claude-statusline.json";
  {
    std::istringstream in(R"({"version":"2"})");
    std::ostringstream out;
    EXPECT_EQ(ag::run_statusline_tee(capture, std::nullopt, in, out), 0);
    // Claude Code expects output from its status line; without an earlier command it gets an empty
    // line.
    EXPECT_EQ(out.str(), "\n");
    EXPECT_EQ(kvtest::read_text(capture), R"({"rate_limits":null,"model":{"id":null},"version":"2"})"
                                          "\n");
    EXPECT_FALSE(fs::exists(dir / "claude-statusline.json.tmp"));
    // Replaced in one step as a private file, with no temporary file left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(capture.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Counting all entries in the folder also finds a temporary file under any other name than the
    // one checked above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  {
    // Input that is not JSON: no capture, the previous command still gets it.
    std::istringstream in("garbage");
    std::ostringstream out;
    // The command echoes its input, so the output shows that the raw bytes reached it, and its
    // exit code 3 is passed on. The capture from the block before stays as it was.
    EXPECT_EQ(ag::run_statusline_tee(capture, std::string("cat; echo; exit 3"), in, out), 3);
    EXPECT_EQ(out.str(), "garbage\n");
    EXPECT_EQ(kvtest::read_text(capture), R"({"rate_limits":null,"model":{"id":null},"version":"2"})"
                                          "\n");
  }
  {
    // A capture folder that is missing: the failure is swallowed.
    std::istringstream in("{}");
    std::ostringstream out;
    // The status line has to work even when the capture cannot be written, so the exit code is
    // that of the command and not of the failed write.
    EXPECT_EQ(ag::run_statusline_tee(dir / "no/such/capture.json", std::string("printf ok"), in, out), 0);
    EXPECT_EQ(out.str(), "ok");
  }
}

// ---- the Claude Code status-line link ---------------------------------------------------------

namespace {

// Gives a test its own home and data folders and a clock it can move, so several links can be
// tried in one test without touching each other.
struct LinkFixture {
  kvtest::TempDir home;
  kvtest::TempDir data;
  ag::ClaudeLinkOptions options;
  // Milliseconds, and the source of the stamp in backup names: this value gives
  // 20250314T093015123Z.
  int64_t clock = 1741944615123;
  LinkFixture() {
#ifdef KORVANE_PANEL_BIN
    options.program = KORVANE_PANEL_BIN;
#else
    // Stands in where the real program is not built. The fixture's tests then just compare the
    // text of the script; the part that runs it is compiled out.
    options.program = "/bin/false";
#endif
    // Reads the member at each call, so changing it moves the time of later connects. The function
    // holds this object's address, so a fixture must not be copied or moved.
    options.clock = [this] { return clock; };
    fs::create_directories(home / ".claude");
  }
  ag::ClaudePaths paths() const { return ag::claude_paths(home.path(), data.path()); }
  fs::path settings() const { return paths().settings; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code a missing folder gives an empty list and no exception, which tests that
    // expect no backup rely on.
    for (const auto& e : fs::directory_iterator(data / "backups", ec)) out.push_back(e.path());
    // A folder is listed in no particular order. Sorted by name the backups are in order of time,
    // so the newest is last.
    std::sort(out.begin(), out.end());
    return out;
  }
  kv::Status connect() { return ag::connect_claude_statusline(home.path(), data.path(), options); }
  kv::Status disconnect() { return ag::disconnect_claude_statusline(home.path(), data.path(), options); }
};

Value parse_file(const fs::path& p) { return kvtest::parse(kvtest::read_text(p)); }

}  // namespace

// The full round trip: connect, connect again, run the command where the program is built, and
// disconnect to the same bytes.
TEST(ClaudeLink, ConnectKeepsABackupAndTheOtherMembersAndDisconnectRestoresTheBytes) {
  LinkFixture f;
  const fs::path seen = f.home / "seen";
  // The layout and the extra "padding" member show what is kept. The earlier command saves its
  // input to a file, so the test can later see what reached it.
  const std::string original = "{\n  \"theme\": \"dark\",\n  \"statusLine\": {\"type\": \"command\", \"command\": "
                               "\"cat > '" + seen.string() + "'; echo prev-out\", \"padding\": 2},\n  \"z\": [1]\n}\n";
  kvtest::write_text(f.settings(), original);
  ASSERT_TRUE(f.connect().ok());

  const auto backups = f.backups();
  ASSERT_EQ(backups.size(), 1u);
  // The name comes from the fixture's clock, down to the millisecond.
  EXPECT_EQ(backups[0].filename(), "claude-settings-20250314T093015123Z.json");
  EXPECT_EQ(kvtest::read_text(backups[0]), original);

  const std::string written = kvtest::read_text(f.settings());
  const std::string tee = f.paths().tee_script.string();
  // The file is written anew in a two-space layout, but the order of the members and all values
  // other than the command stay.
  EXPECT_EQ(written, "{\n  \"theme\": \"dark\",\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"'" +
                         tee + "'\",\n    \"padding\": 2\n  },\n  \"z\": [\n    1\n  ]\n}\n");
  Value record = parse_file(f.paths().link_record);
  // The record keeps the whole earlier status line and not just its command, so a repair can bring
  // back the padding too.
  EXPECT_EQ(kv::json::to_string(kvtest::at(record, "statusLine")),
            R"({"type":"command","command":"cat > ')" + seen.string() + R"('; echo prev-out","padding":2})");
  EXPECT_EQ(kvtest::at(record, "hadSettings"), Value(true));
  EXPECT_EQ(kvtest::str(record, "backup"), backups[0].string());
  // The digest of the written settings lets the disconnect recognise a file nobody has touched
  // since, which it can then replace with the backup.
  EXPECT_EQ(kvtest::str(record, "writtenSha256"), ag::sha256_hex(written));
  // The published test value for "abc". The line above uses the same function on its right side,
  // so a wrong digest would not show there.
  EXPECT_EQ(ag::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A second connect changes nothing.
  f.clock += 1000;
  // The clock has moved on, so a second backup would have another name and would be counted, not
  // hidden by overwriting the first.
  ASSERT_TRUE(f.connect().ok());
  EXPECT_EQ(f.backups().size(), 1u);
  EXPECT_EQ(kvtest::read_text(f.settings()), written);

#ifdef KORVANE_PANEL_BIN
  // Claude Code runs the command with its status on standard input.
  const std::string status =
      R"({"model":{"id":"claude-opus","display_name":"Opus"},"version":"1.0.80","rate_limits":{"five_hour":)"
      R"({"used_percentage":40,"resets_at":"2025-03-14T12:00:00Z"}},"cwd":"/w"})";
  std::string out;
  auto code = kv::platform::run_shell_filter(kvtest::str(kvtest::at(parse_file(f.settings()), "statusLine"), "command"),
                                             status, [&](std::string_view s) { out += s; });
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out, "prev-out\n");
  // The earlier command received the status exactly as Claude Code gave it, including the members
  // that the capture leaves out.
  EXPECT_EQ(kvtest::read_text(seen), status);
  EXPECT_EQ(kvtest::read_text(f.paths().capture),
            R"({"rate_limits":{"five_hour":{"used_percentage":40,"resets_at":"2025-03-14T12:00:00Z"}},)"
            R"("model":{"id":"claude-opus"},"version":"1.0.80"})"
            "\n");
#endif

  ASSERT_TRUE(f.disconnect().ok());
  // Equal to the original in every byte, so the odd layout comes from the backup and not from
  // writing the JSON again.
  EXPECT_EQ(kvtest::read_text(f.settings()), original);
  EXPECT_FALSE(fs::exists(f.paths().tee_script));
  EXPECT_FALSE(fs::exists(f.paths().link_record));
  EXPECT_EQ(f.backups().size(), 1u);  // backups and the capture stay
}

TEST(ClaudeLink, ConnectWithoutSettingsCreatesThemAndDisconnectDeletesThem) {
  LinkFixture f;
  // The fixture made this folder; it is removed so that the connect has to create it along with
  // the file.
  fs::remove(f.home / ".claude");
  ASSERT_TRUE(f.connect().ok());
  EXPECT_EQ(kv::json::to_string(parse_file(f.settings())),
            R"({"statusLine":{"type":"command","command":"')" + f.paths().tee_script.string() + R"('"}})");
  Value record = parse_file(f.paths().link_record);
  // A default Value is JSON null, which stands for no earlier status line.
  EXPECT_EQ(kvtest::at(record, "statusLine"), Value());
  // This is what makes the disconnect delete the file: before the link there was none to go back
  // to.
  EXPECT_EQ(kvtest::at(record, "hadSettings"), Value(false));
  EXPECT_EQ(kvtest::at(record, "backup"), Value());
  EXPECT_TRUE(f.backups().empty());
  const std::string tee = kvtest::read_text(f.paths().tee_script);
  // The first line takes 10 characters with its line feed and "exec " takes 5, so 15 are compared.
  // Two line feeds in all mean the script is this line and one command.
  EXPECT_EQ(tee.substr(0, 15), "#!/bin/sh\nexec ");
  EXPECT_EQ(std::count(tee.begin(), tee.end(), '\n'), 2);
  EXPECT_EQ(tee, kv::platform::tee_script_text(f.options.program, f.paths().capture, std::nullopt));
  ASSERT_TRUE(f.disconnect().ok());
  EXPECT_FALSE(fs::exists(f.settings()));
}

// A refused connect must not leave half a link, so the settings are judged before the first file
// is written.
TEST(ClaudeLink, RefusalsLeaveEverythingAsItWas) {
  // An empty file is not treated like a missing one: it is broken JSON and is refused. The first
  // two messages are beginnings, since the parser's own text follows them.
  for (const auto& [content, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "Claude Code 设置不是有效的 JSON: "},
           {"{\"a\":", "Claude Code 设置不是有效的 JSON: "},
           {"[1]", "Claude Code 设置不是 JSON 对象"}}) {
    LinkFixture f;
    kvtest::write_text(f.settings(), content);
    auto s = f.connect();
    ASSERT_FALSE(s.ok()) << content;
    EXPECT_EQ(s.error().full().substr(0, message.size()), message) << content;
    EXPECT_EQ(kvtest::read_text(f.settings()), content);
    // Neither the script's folder nor the record's folder has been made, so nothing points to a
    // link that does not exist.
    EXPECT_FALSE(fs::exists(f.data / "bin"));
    EXPECT_FALSE(fs::exists(f.data / "agents"));
  }
  LinkFixture f;
  // Something is there but cannot be read as a file. Taking it for missing settings would mean
  // writing over it.
  fs::create_directories(f.settings());  // unreadable as a file
  auto s = f.connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "无法读取 Claude Code 设置");
  // A broken link record refuses the disconnect and keeps the script.
  LinkFixture g;
  fs::create_directories(g.data / "agents");
  // Without a readable record the earlier status line is unknown, so the disconnect refuses
  // instead of guessing, and the record stays for someone to look at.
  kvtest::write_text(g.paths().link_record, "{");
  kvtest::write_text(g.settings(), "{}");
  auto d = g.disconnect();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "接入记录已损坏");
  EXPECT_TRUE(fs::exists(g.paths().link_record));
}

// Three ways in which the backup cannot simply be put back: the file was edited, it was edited
// with no earlier status line, and the backup is gone.
TEST(ClaudeLink, DisconnectAfterAnEditRepairsOnlyTheStatusLineAndKeepsABackup) {
  LinkFixture f;
  kvtest::write_text(f.settings(), R"({"a":1,"statusLine":"old text","b":2})");
  ASSERT_TRUE(f.connect().ok());
  // The user edits the file meanwhile.
  const std::string edited = "{\"a\": 5, \"statusLine\": {\"type\": \"command\", \"command\": \"x\"}, \"b\": 2, \"c\": 3}\n";
  kvtest::write_text(f.settings(), edited);
  // Moves the time by a minute, so the second backup gets its own name and sorts after the first.
  f.clock += 60000;
  ASSERT_TRUE(f.disconnect().ok());
  // The user's changes to a, b and c stay, and just the status line goes back, here to a plain
  // text that the record kept as it was. Since the file is written anew, its layout is the
  // two-space one.
  EXPECT_EQ(kvtest::read_text(f.settings()), "{\n  \"a\": 5,\n  \"statusLine\": \"old text\",\n  \"b\": 2,\n  \"c\": 3\n}\n");
  const auto backups = f.backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(kvtest::read_text(backups[1]), edited);  // the replaced bytes, kept before the repair

  // Without a previous status line the member goes; the last member takes its place.
  LinkFixture g;
  kvtest::write_text(g.settings(), R"({"a":1})");
  ASSERT_TRUE(g.connect().ok());
  // The status line stands first so that its removal shows in the order: c, the last member, moves
  // into the free place in front of b.
  kvtest::write_text(g.settings(), R"({"statusLine":{},"b":2,"c":3})");
  ASSERT_TRUE(g.disconnect().ok());
  EXPECT_EQ(kv::json::to_string(parse_file(g.settings())), R"({"c":3,"b":2})");

  // Matching digest but the backup gone, with settings before: repaired from the record.
  LinkFixture h;
  kvtest::write_text(h.settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
  ASSERT_TRUE(h.connect().ok());
  // The settings still match the digest, but there are no bytes to restore, so the record has to
  // supply the status line.
  fs::remove(h.backups().at(0));
  ASSERT_TRUE(h.disconnect().ok());
  // Compared after parsing, because without the backup the first layout is not promised.
  EXPECT_EQ(kv::json::to_string(parse_file(h.settings())), R"({"statusLine":{"type":"command","command":"mine"}})");
}

// Were the link's own script taken for the earlier command, the new script would be told to run
// itself, and each run would start the next without end.
TEST(ClaudeLink, ATeeScriptCommandIsNoPreviousCommand) {
  // The record was lost while the settings still name the script: in this version's form
  // or in the double quotes of earlier versions.
  for (const bool earlier : {false, true}) {
    LinkFixture f;
    const std::string tee = f.paths().tee_script.string();
    // The second form is what the connect would find in a file written with double quotes, so both
    // have to be recognised as the link itself.
    const std::string command = earlier ? "\"" + tee + "\"" : kv::platform::tee_script_command(tee);
    kv::json::Value settings = kv::json::Object{};
    kv::json::Value line = kv::json::Object{};
    line.as_object().emplace_back("type", "command");
    line.as_object().emplace_back("command", command);
    settings.as_object().emplace_back("statusLine", line);
    kvtest::write_text(f.settings(), kv::json::to_string(settings));
    ASSERT_TRUE(f.connect().ok());
    // The expected script has no third argument, so the command found in the settings was not
    // passed on as an earlier one.
    EXPECT_EQ(kvtest::read_text(f.paths().tee_script),
              kv::platform::tee_script_text(f.options.program, f.paths().capture, std::nullopt))
        << command;
  }
  LinkFixture f;
  const std::string tee = f.paths().tee_script.string();
  EXPECT_TRUE(ag::is_tee_script_command(tee, f.paths().tee_script));
  // Spaces around the command and the quotes around the path make no difference. A further
  // argument, as in the case with --x, makes it another command, which is to be kept.
  EXPECT_TRUE(ag::is_tee_script_command("  '" + tee + "' ", f.paths().tee_script));
  EXPECT_TRUE(ag::is_tee_script_command("\"" + tee + "\"", f.paths().tee_script));
  EXPECT_FALSE(ag::is_tee_script_command(tee + " --x", f.paths().tee_script));
  EXPECT_FALSE(ag::is_tee_script_command("   ", f.paths().tee_script));
  EXPECT_FALSE(ag::is_tee_script_command("''", f.paths().tee_script));
  // A quote in the path, as the command writes it.
  const fs::path odd = f.data / "it's" / "claude-statusline-tee.sh";
  // The quote in the folder's name closes the quoted text, is added with a backslash, and opens it
  // again.
  EXPECT_EQ(kv::platform::tee_script_command(odd), "'" + (f.data / "it'\\''s").string() + "/claude-statusline-tee.sh'");
  EXPECT_TRUE(ag::is_tee_script_command(kv::platform::tee_script_command(odd), odd));
  // Plain quotes around this path leave an odd number of them, three, so the shell would find no
  // end to the word.
  EXPECT_FALSE(ag::is_tee_script_command("'" + odd.string() + "'", odd));  // no word for the shell
  // The reverse of the quoting: quoted pieces and escaped quotes that touch are joined to one
  // word. An escaped quote may also come first, as in the next case.
  EXPECT_EQ(kv::platform::shell_single_unquote("'a'\\''b'"), std::optional<std::string>("a'b"));
  EXPECT_EQ(kv::platform::shell_single_unquote("\\''x'"), std::optional<std::string>("'x"));
  // The refused forms are no text at all, letters outside quotes, an open quote, a single
  // backslash at the end, two words, and double quotes.
  for (const char* bad : {"", "a", "'a", "'a'b", "'a'\\", "'a' 'b'", "\"a\""})
    EXPECT_FALSE(kv::platform::shell_single_unquote(bad)) << bad;
  // A command of spaces only is no previous command either.
  LinkFixture g;
  // Three spaces would do nothing when run, so the script is made without an earlier command, just
  // as if there were none.
  kvtest::write_text(g.settings(), R"({"statusLine":{"type":"command","command":"   "}})");
  ASSERT_TRUE(g.connect().ok());
  EXPECT_EQ(kvtest::read_text(g.paths().tee_script),
            kv::platform::tee_script_text(g.options.program, g.paths().capture, std::nullopt));
}

// A data folder whose path holds shell text: the status-line command names the script as
// one word, so running it through `sh -c`, as Claude Code does, runs none of that text.
TEST(ClaudeLink, ShellTextInTheDataFolderPathIsNeverRun) {
  // The data folder itself is made by the connect; the root around it is where the marks would
  // appear if the shell ran part of the path.
  kvtest::TempDir root;
  kvtest::TempDir home;
  fs::create_directories(home / ".claude");
  const fs::path mark_a = root / "ran-substitution";
  const fs::path mark_b = root / "ran-backticks";
  // The marks are paths with slashes, which a folder name cannot contain, so the name refers to
  // them through environment variables. The shell started below inherits these.
  kv::platform::set_env_value("KV_TEE_MARK_A", mark_a.string());
  kv::platform::set_env_value("KV_TEE_MARK_B", mark_b.string());
  // One folder name with a command substitution, backticks, both kinds of quote, a backslash and a
  // line feed, so each would break another way of quoting.
  const fs::path data = root / "d $(touch $KV_TEE_MARK_A) `touch $KV_TEE_MARK_B` it's \"q\" back\\slash\nline";
  ag::ClaudeLinkOptions options;
#ifdef KORVANE_PANEL_BIN
  options.program = KORVANE_PANEL_BIN;
#else
  options.program = "/bin/false";
#endif
  ASSERT_TRUE(ag::connect_claude_statusline(home.path(), data, options).ok());
  const ag::ClaudePaths paths = ag::claude_paths(home.path(), data);
  const std::string command = kvtest::str(kvtest::at(parse_file(paths.settings), "statusLine"), "command");
  // The whole path is one single-quoted word; inside it the quote from "it's" is the one character
  // that needs special treatment.
  EXPECT_EQ(command, kv::platform::shell_single_quote(paths.tee_script.string()));
  EXPECT_TRUE(ag::is_tee_script_command(command, paths.tee_script));

  const std::string status = R"({"rate_limits":{"five_hour":{"used_percentage":7}},"model":{"id":"m"},"version":"2"})";
  std::string out;
  // Runs the command through a shell with a status on its input. The two marks must be missing
  // afterwards: in double quotes the shell would have carried out both touch commands.
  auto code = kv::platform::run_shell_filter(command, status, [&](std::string_view s) { out += s; });
  ASSERT_TRUE(code.ok());
  EXPECT_FALSE(fs::exists(mark_a));
  EXPECT_FALSE(fs::exists(mark_b));
#ifdef KORVANE_PANEL_BIN
  // The script ran: the capture is written and the status line is the empty one.
  EXPECT_EQ(*code, 0);
  // There were no settings and so no earlier command, which leaves the single empty line.
  EXPECT_EQ(out, "\n");
  EXPECT_EQ(kvtest::read_text(paths.capture),
            R"({"rate_limits":{"five_hour":{"used_percentage":7}},"model":{"id":"m"},"version":"2"})"
            "\n");
#endif
  ASSERT_TRUE(ag::disconnect_claude_statusline(home.path(), data, options).ok());
  // The connect created the settings, so the disconnect removes them. The marks are checked once
  // more because the disconnect also handles the path.
  EXPECT_FALSE(fs::exists(paths.settings));
  EXPECT_FALSE(fs::exists(mark_a));
  EXPECT_FALSE(fs::exists(mark_b));
}
