// The coding-agents area: the Codex task registry and its messages, the pieces of a
// Codex run, the session history, both quota readers and the Claude Code status-line link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/cancel_signal.hpp"
#include "agents/codex_registry.hpp"
#include "agents/codex_task.hpp"
#include "json/parse.hpp"
#include "support/json_access.hpp"

namespace ag = kv::agents;
using kv::json::Value;

namespace {

ag::CodexTask queued_task(const std::string& id) {
  ag::CodexTask t;
  t.id = id;
  t.title = "t";
  t.prompt = " t ";
  t.status = ag::CodexTaskStatus::queued;
  t.cwd = "/w";
  t.progressText = "任务已入队";
  t.startedAt = t.updatedAt = 1000;
  return t;
}

std::string repeat_scalar(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- registry and messages ---------------------------------------------------------------

TEST(CodexTaskJson, MembersInOrderWithEnumNames) {
  ag::CodexTask t = queued_task("abc");
  t.source = ag::CodexTaskSource::glasses_voice;
  t.status = ag::CodexTaskStatus::waiting_approval;
  t.logs = {"a", "b"};
  t.lastOutput = "b";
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
  EXPECT_EQ(empty, "[]");
}

TEST(CodexEventMessage, TypeFirstAndAbsentMembersLeftOut) {
  EXPECT_EQ(ag::codex_event_message({"id1", ag::CodexTaskStatus::running, "正在分析请求", "line"}),
            R"({"type":"codex.event","taskId":"id1","status":"running","progressText":"正在分析请求","logLine":"line"})");
  EXPECT_EQ(ag::codex_event_message({"id1", ag::CodexTaskStatus::cancelled, "Codex 任务已取消", std::nullopt}),
            R"({"type":"codex.event","taskId":"id1","status":"cancelled","progressText":"Codex 任务已取消"})");
  EXPECT_EQ(ag::codex_event_message({"id1", ag::CodexTaskStatus::done, std::nullopt, std::nullopt}),
            R"({"type":"codex.event","taskId":"id1","status":"done"})");
}

TEST(CodexRegistry, InsertPutsNewestFirstAndSetsModel) {
  ag::CodexRegistry reg({queued_task("history-1")}, "");
  auto s1 = ag::make_cancel_signal();
  auto ev = reg.insert(queued_task("a"), std::move(s1.first), std::string("gpt-5"));
  EXPECT_EQ(ev, (ag::CodexEvent{"a", ag::CodexTaskStatus::queued, "任务已入队", std::nullopt}));
  auto s2 = ag::make_cancel_signal();
  reg.insert(queued_task("b"), std::move(s2.first), std::nullopt);
  ASSERT_EQ(reg.tasks().size(), 3u);
  EXPECT_EQ(reg.tasks()[0].id, "b");
  EXPECT_EQ(reg.tasks()[1].id, "a");
  EXPECT_EQ(reg.tasks()[2].id, "history-1");
  EXPECT_EQ(reg.active_model(), "gpt-5");  // a dispatch without a model keeps it
  EXPECT_TRUE(reg.is_live("a"));
  EXPECT_FALSE(reg.is_live("history-1"));
}

TEST(CodexRegistry, LogLinesAreCutAndKeptToForty) {
  ag::CodexRegistry reg;
  auto sig = ag::make_cancel_signal();
  reg.insert(queued_task("a"), std::move(sig.first), std::nullopt);
  // 1500 scalars, some outside the Basic Multilingual Plane, are cut to 1024 scalars.
  const std::string long_line = repeat_scalar("😀", 500) + repeat_scalar("x", 1000);
  auto ev = reg.update("a", ag::CodexTaskStatus::running, "p", long_line, 2000);
  ASSERT_TRUE(ev);
  const std::string expected = repeat_scalar("😀", 500) + repeat_scalar("x", 524);
  EXPECT_EQ(ev->logLine, expected);
  EXPECT_EQ(reg.tasks()[0].lastOutput, expected);
  EXPECT_EQ(reg.tasks()[0].updatedAt, 2000);
  const std::string exact(1024, 'y');
  EXPECT_EQ(reg.update("a", ag::CodexTaskStatus::running, "p", exact, 2001)->logLine, exact);
  for (int i = 3; i <= 41; ++i) reg.update("a", ag::CodexTaskStatus::running, "p", "line " + std::to_string(i), 2002);
  const auto& logs = reg.tasks()[0].logs;
  ASSERT_EQ(logs.size(), 40u);
  EXPECT_EQ(logs.front(), exact);  // lines 2 to 41
  EXPECT_EQ(logs.back(), "line 41");
  // A step without a log line leaves the log and the last output alone.
  auto quiet = reg.update("a", ag::CodexTaskStatus::running, "q", std::nullopt, 2003);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->logLine);
  EXPECT_EQ(reg.tasks()[0].lastOutput, "line 41");
  EXPECT_EQ(reg.tasks()[0].progressText, "q");
  EXPECT_EQ(ag::codex_event_message(*quiet).find("logLine"), std::string::npos);
}

TEST(CodexRegistry, FinalStatusClosesTheSignalAndRefusesLaterSteps) {
  ag::CodexRegistry reg;
  auto sig = ag::make_cancel_signal();
  ag::CancelReceiver rx = sig.second;
  reg.insert(queued_task("a"), std::move(sig.first), std::nullopt);
  EXPECT_EQ(rx.state(), ag::CancelState::pending);
  ASSERT_TRUE(reg.update("a", ag::CodexTaskStatus::done, "Codex 任务已完成", std::nullopt, 5));
  EXPECT_EQ(rx.state(), ag::CancelState::closed);
  EXPECT_FALSE(reg.is_live("a"));
  EXPECT_FALSE(reg.update("a", ag::CodexTaskStatus::running, "late", std::string("x"), 6));
  EXPECT_EQ(reg.tasks()[0].status, ag::CodexTaskStatus::done);
  EXPECT_EQ(reg.tasks()[0].progressText, "Codex 任务已完成");
  EXPECT_FALSE(reg.update("nope", ag::CodexTaskStatus::running, "x", std::nullopt, 6));
  auto again = reg.cancel("a", 7);
  ASSERT_TRUE(std::holds_alternative<ag::CodexError>(again));
  EXPECT_EQ(std::get<ag::CodexError>(again), (ag::CodexError{409, "Codex 任务已结束"}));
}

TEST(CodexRegistry, CancelFiresOnceThenAnswersConflictAndUnknownIsNotFound) {
  ag::CodexRegistry reg({queued_task("history-x")}, "mock");
  auto sig = ag::make_cancel_signal();
  ag::CancelReceiver rx = sig.second;
  std::vector<ag::CancelState> woken;
  rx.on_signal([&](ag::CancelState s) { woken.push_back(s); });
  reg.insert(queued_task("a"), std::move(sig.first), std::nullopt);
  reg.update("a", ag::CodexTaskStatus::running, "已启动 Codex 任务", std::string("out"), 10);

  auto r = reg.cancel("a", 20);
  ASSERT_TRUE(std::holds_alternative<ag::CancelOutcome>(r));
  const auto& out = std::get<ag::CancelOutcome>(r);
  EXPECT_EQ(out.task.status, ag::CodexTaskStatus::cancelled);
  EXPECT_EQ(out.task.progressText, "Codex 任务已取消");
  EXPECT_EQ(out.task.lastOutput, "out");
  EXPECT_EQ(out.task.logs, std::vector<std::string>{"out"});
  EXPECT_EQ(out.task.updatedAt, 20);
  EXPECT_EQ(out.event, (ag::CodexEvent{"a", ag::CodexTaskStatus::cancelled, "Codex 任务已取消", std::nullopt}));
  EXPECT_EQ(woken, std::vector<ag::CancelState>{ag::CancelState::fired});
  EXPECT_EQ(rx.state(), ag::CancelState::fired);
  // A late line read before the cancellation cannot overwrite it.
  EXPECT_FALSE(reg.update("a", ag::CodexTaskStatus::running, "late", std::string("late"), 21));
  EXPECT_EQ(reg.tasks()[0].progressText, "Codex 任务已取消");

  auto second = reg.cancel("a", 30);
  EXPECT_EQ(std::get<ag::CodexError>(second), (ag::CodexError{409, "Codex 任务已结束"}));
  EXPECT_EQ(std::get<ag::CodexError>(reg.cancel("history-x", 30)), (ag::CodexError{409, "Codex 任务已结束"}));
  EXPECT_EQ(std::get<ag::CodexError>(reg.cancel("nope", 30)), (ag::CodexError{404, "Codex 任务不存在"}));
  EXPECT_EQ(woken.size(), 1u);
}

TEST(CancelSignal, WakerRunsOnceWhetherRegisteredBeforeOrAfter) {
  {
    auto sig = ag::make_cancel_signal();
    int calls = 0;
    ag::CancelState seen = ag::CancelState::pending;
    sig.second.on_signal([&](ag::CancelState s) { ++calls, seen = s; });
    sig.first.reset();
    sig.first.fire();  // spent: nothing more happens
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, ag::CancelState::closed);
  }
  {
    auto sig = ag::make_cancel_signal();
    sig.first.fire();
    int calls = 0;
    sig.second.on_signal([&](ag::CancelState s) { calls += s == ag::CancelState::fired; });
    EXPECT_EQ(calls, 1);
  }
  {
    ag::CancelReceiver rx;
    {
      auto sig = ag::make_cancel_signal();
      rx = sig.second;
    }  // the sender went out of scope
    EXPECT_EQ(rx.state(), ag::CancelState::closed);
  }
}
