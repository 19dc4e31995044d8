// Byte-for-byte forms of the snapshot, every server message, the stored secrets file and
// the answers of the HTTP routes (the real server on loopback, with the parts that change
// from run to run masked), compared with the exact text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "agents/messages.hpp"
#include "custom/builtins.hpp"
#include "custom/package.hpp"
#include "custom/store.hpp"
#include "custom/view.hpp"
#include "deck/area.hpp"
#include "deck/icons.hpp"
#include "deck/installed_apps.hpp"
#include "deck/messages.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "link/messages.hpp"
#include "server/http.hpp"
#include "server/lan_address.hpp"
#include "server/messages.hpp"
#include "server/snapshot_record.hpp"
#include "server/shell_hooks.hpp"
#include "storage/defaults.hpp"
#include "support/await.hpp"
#include "support/fake_relay.hpp"
#include "support/test_server.hpp"
#include "system/area.hpp"
#include "system/messages.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "timers/timers.hpp"
#include "weather/fetch.hpp"
#include "weather/forecast.hpp"
#include "weather/settings.hpp"
#include "weather/world_time.hpp"

namespace {

using namespace kv;
using namespace kv::server;

// The text with each of the given parts (values that differ from run to run) replaced by
// its placeholder.
std::string masked(std::string text, const std::vector<std::pair<std::string, std::string>>& parts) {
  // Parts are applied in list order, so a later part is searched for in text that already holds
  // the earlier placeholders. A caller that lists overlapping values should put the longer one
  // first, because a shorter one replaced inside it would keep the longer one from matching.
  for (const auto& [part, placeholder] : parts) {
    // An empty part is found at any position, so without this skip the loop below would insert one
    // placeholder after another, the text growing as fast as the search position moves, and would
    // not end.
    if (part.empty()) continue;
    // The search goes on behind the placeholder just written, so a placeholder that contains its
    // own part is not replaced again. With the part ":8080," and the placeholder ":@PORT@,", the
    // text "port":8080,"x" becomes "port":@PORT@,"x".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + placeholder.size()))
      text.replace(at, part.size(), placeholder);
  }
  return text;
}

// Sets a value for each field of the sample, so no null shows up in its written form. The
// snapshot, the tick message and the system route share this sample, and their expected texts
// contain the same object; changing a value here means changing it in each of those literals.
SystemStats full_stats() {
  SystemStats s;
  s.sampledAt = 1767225600500;
  s.cpuPercent = 12.5;
  s.cpuCores = 8;
  // 8589934592 is 2 to the power 33 and does not fit in 32 bits, so a narrowing anywhere on the
  // way to the text would show.
  s.memUsedBytes = 8589934592ULL;
  s.memTotalBytes = 17179869184ULL;
  // A measured zero is written as 0. It must stay distinct from an unset value, which is written
  // as null, as the text of an empty sample shows.
  s.swapUsedBytes = 0;
  // 0.1 has no exact binary form. The expected text is the short 0.1, so the number writer has to
  // give the shortest digits that read back to the same double and not a long expansion.
  s.loadAvg1 = 0.1;
  s.uptimeSecs = 86400;
  s.battery = BatteryStatus{87, true};
  s.netRxBps = 1200;
  s.netTxBps = 34;
  s.cpuHistory = {0, 7, 100, 255};
  return s;
}

// Builds a task whose strings need different kinds of escaping, so a single task covers the string
// writer. Id, status and source come from the caller; the rest is the same for each task, and so
// the two tasks in the snapshot differ in just those three places.
CodexTask task(std::string id, CodexTaskStatus status, CodexTaskSource source) {
  CodexTask t;
  t.id = std::move(id);
  t.title = "整理 \"日志\"";
  t.prompt = "line one\nline two\t\x01";
  t.status = status;
  t.cwd = "/home/me/project";
  t.source = source;
  t.progressText = "step 2/3";
  t.lastOutput = "ok \\ done";
  t.logs = {"started", "编译中"};
  t.startedAt = 1767225600000;
  // A negative time shows that the field is signed from end to end: it is written as -5 and
  // neither wraps to a huge unsigned number nor is clamped to 0.
  t.updatedAt = -5;
  return t;
}

// Fills the snapshot from the default persistent state and adds entries with unusual values on
// top. The result depends on the defaults, so a change to the default screens, to-dos, deck,
// layout or overhead settings changes the expected text too. The profile is not set here, yet it
// appears in the text of this snapshot and of an empty one.
DockSnapshot full_snapshot() {
  DockSnapshot s;
  s.version = 1;
  s.revision = 42;
  s.updatedAt = 1767225600123;
  s.connection.serverName = "Korvane \"Desk\"";
  s.connection.lanUrls = {"http://192.168.1.5:48731", "http://10.0.0.2:48731"};
  s.connection.pairedCount = 2;
  s.connection.glassesOnline = 1;
  s.connection.relayUrl = "wss://relay.example/ws";
  s.connection.relayConnected = true;
  s.connection.activeApp = "code";
  s.connection.activeAppDisplay = "VS Code";
  // The time passed in ends up in the sample to-dos. It differs from the time given to them
  // further down, so the expected text shows which of the two was written.
  PersistentState d = default_persistent_state(1767225600000);
  s.layout = d.layout;
  s.screens = d.screens;
  Screen custom;
  custom.id = "c1";
  custom.kind = ScreenKind::Custom;
  custom.customId = "weather";
  // The next three numbers cover the forms of a double: a plain fraction, a large value written as
  // 1e21 with no plus sign, and a small one written as 1.5e-7 with no zero padding in the
  // exponent. Whole doubles elsewhere keep a trailing .0, such as 60.0.
  custom.yawDeg = -32.5;
  custom.pitchDeg = 1e21;
  custom.distanceM = 1.5e-7;
  custom.widthM = 0.4;
  custom.heightM = 0.2;
  // The widget list is optional. Set, it becomes an array of names; left unset, as on the to-do
  // screen, it is written as null and the key stays.
  custom.widgets = std::vector<ScreenWidget>{ScreenWidget::Cpu, ScreenWidget::Net};
  s.screens.push_back(custom);
  s.todos = d.todos;
  // This loop has to run before the extra to-do is added, since that one keeps its own time,
  // ending in 001, while the sample ones get the time ending in 002.
  for (auto& t : s.todos) t.updatedAt = 1767225600002;  // the sample to-dos carry the clock
  TodoItem todo;
  todo.id = "t1";
  todo.title = "买牛奶\u0007";
  todo.done = true;
  todo.tag = "home";
  // The slash stays as it is in the output. JSON also permits \/ for it, so a writer that used
  // that form would still give valid JSON but fail the byte comparison.
  todo.note = "</script>";
  todo.updatedAt = 1767225600001;
  s.todos.push_back(todo);
  s.codex.available = true;
  s.codex.activeModel = "gpt-5";
  // The counts are running, waiting for approval and done today, in that order. They are set by
  // hand to agree with the two tasks below, one running and one waiting; the writer prints what
  // the summary holds.
  s.codex.summary = {1, 1, 0};
  s.codex.tasks = {task("a", CodexTaskStatus::running, CodexTaskSource::glasses_voice),
                   task("b", CodexTaskStatus::waiting_approval, CodexTaskSource::desktop)};
  s.deck = d.deck;
  // Must follow the copy of the whole deck in the line above, which would otherwise overwrite the
  // version.
  s.deck.iconVersion = "v7";
  // The fields are filled by position: time text, pending to-dos, running agents, active app,
  // status text. The 3 pending to-dos differ on purpose of the comparison from the four open ones
  // in the list, and the text still says 3, so the writer copies the number and does not count
  // again.
  s.topRail = {"09:05", 3, 1, "VS Code", "LAN · READY"};
  s.system = full_stats();
  // The screens are held as a list of id and view pairs but written as one object keyed by id. The
  // template can be any JSON value, here a string and then an array, and a view without data gets
  // an empty object, not null.
  s.customScreens.emplace_back("retro-clock", CustomScreenView{json::Value("clock"), {}});
  s.customScreens.emplace_back(
      "weather", CustomScreenView{json::Value(json::Array{1, -2, 2.5, nullptr, true}), {{"now", json::Value("晴")}}});
  s.overhead = d.overhead;
  return s;
}

// One line without spaces, with a fixed key order. Unset screen fields such as title are written
// as null, whereas a deck slot without matchApp, such as slot-5, leaves the key out; the two
// conventions must not be mixed up. The raw string keeps the backslashes, so \n in it is the two
// characters the writer emits and not a line break.
const char* const kFullSnapshot = R"golden({"version":1,"revision":42,"updatedAt":1767225600123,"connection":{"serverName":"Korvane \"Desk\"","lanUrls":["http://192.168.1.5:48731","http://10.0.0.2:48731"],"pairedCount":2,"glassesOnline":1,"relayUrl":"wss://relay.example/ws","relayConnected":true,"activeApp":"code","activeAppDisplay":"VS Code"},"layout":{"fovYawMaxDeg":60.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,"centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,"recenterMode":"gravity","centerClearBlank":false},"screens":[{"id":"scr-todo","slot":"free","kind":"todo","title":null,"yawDeg":-32.0,"pitchDeg":0.0,"distanceM":2.15,"widthM":0.88,"heightM":0.63,"deckPageIndex":null,"noteText":null,"customId":null,"widgets":null},{"id":"scr-codex","slot":"free","kind":"codex","title":null,"yawDeg":32.0,"pitchDeg":0.0,"distanceM":2.15,"widthM":0.88,"heightM":0.63,"deckPageIndex":null,"noteText":null,"customId":null,"widgets":null},{"id":"scr-deck","slot":"free","kind":"deck","title":null,"yawDeg":0.0,"pitchDeg":-16.0,"distanceM":1.9,"widthM":0.604,"heightM":0.382,"deckPageIndex":0,"noteText":null,"customId":null,"widgets":null},{"id":"scr-status","slot":"free","kind":"status","title":null,"yawDeg":0.0,"pitchDeg":16.0,"distanceM":2.2,"widthM":0.9,"heightM":0.16,"deckPageIndex":null,"noteText":null,"customId":null,"widgets":["cpu","mem","battery","net"]},{"id":"c1","slot":"free","kind":"custom","title":null,"yawDeg":-32.5,"pitchDeg":1e21,"distanceM":1.5e-7,"widthM":0.4,"heightM":0.2,"deckPageIndex":null,"noteText":null,"customId":"weather","widgets":["cpu","net"]}],"profile":{"id":"default-work","name":"默认工作舱"},"todos":[{"id":"todo-1","title":"完成科瓦恩 M0 联调","done":false,"priority":"p1","tag":"DEV","note":"验证左右下三区投影","source":"local","updatedAt":1767225600002},{"id":"todo-2","title":"整理眼镜交互测试记录","done":false,"priority":"p2","tag":"QA","note":"补充配对与回中体验","source":"local","updatedAt":1767225600002},{"id":"todo-3","title":"复核桌面工作舱快捷键","done":false,"priority":"p2","tag":"OPS","note":"核对默认的应用与命令","source":"local","updatedAt":1767225600002},{"id":"todo-4","title":"准备周会演示材料","done":false,"priority":"p3","tag":"周会","note":"记录已完成的功能和后续计划","source":"local","updatedAt":1767225600002},{"id":"t1","title":"买牛奶\u0007","done":true,"priority":"p2","tag":"home","note":"</script>","source":"local","updatedAt":1767225600001}],"codex":{"available":true,"activeModel":"gpt-5","summary":{"running":1,"waitingApproval":1,"doneToday":0},"tasks":[{"id":"a","title":"整理 \"日志\"","prompt":"line one\nline two\t\u0001","status":"running","cwd":"/home/me/project","source":"glasses_voice","progressText":"step 2/3","lastOutput":"ok \\ done","logs":["started","编译中"],"startedAt":1767225600000,"updatedAt":-5},{"id":"b","title":"整理 \"日志\"","prompt":"line one\nline two\t\u0001","status":"waiting_approval","cwd":"/home/me/project","source":"desktop","progressText":"step 2/3","lastOutput":"ok \\ done","logs":["started","编译中"],"startedAt":1767225600000,"updatedAt":-5}]},"deck":{"activePageIndex":0,"iconVersion":"v7","pages":[{"id":"page-dev","name":"开发","rows":2,"cols":4,"slots":[{"id":"slot-0","index":0,"label":"文件资源管理器","icon":"finder","iconSource":"preset","actionType":"open_app","target":"explorer","matchApp":"explorer"},{"id":"slot-1","index":1,"label":"Edge","icon":"globe","iconSource":"preset","actionType":"open_app","target":"msedge","matchApp":"msedge"},{"id":"slot-2","index":2,"label":"终端","icon":"terminal","iconSource":"preset","actionType":"open_app","target":"wt","matchApp":"wt"},{"id":"slot-3","index":3,"label":"记事本","icon":"notes","iconSource":"preset","actionType":"open_app","target":"notepad","matchApp":"notepad"},{"id":"slot-4","index":4,"label":"计算器","icon":"bolt","iconSource":"preset","actionType":"open_app","target":"calc","matchApp":"calc"},{"id":"slot-5","index":5,"label":"设置","icon":"window","iconSource":"preset","actionType":"open_url","target":"ms-settings:"},{"id":"slot-6","index":6,"label":"VS Code","icon":"cursor","iconSource":"preset","actionType":"open_app","target":"code","matchApp":"code"},{"id":"slot-7","index":7,"label":"任务管理器","icon":"sync","iconSource":"preset","actionType":"open_app","target":"taskmgr","matchApp":"taskmgr"}]},{"id":"page-efficiency","name":"效率与AI","rows":2,"cols":4,"slots":[{"id":"slot-8","index":0,"label":"项目文档","icon":"globe","iconSource":"preset","actionType":"open_url","target":"https://docs.korvane.example/glasses"},{"id":"slot-9","index":1,"label":"检查目录","icon":"terminal","iconSource":"preset","actionType":"shell","target":"pwd"},{"id":"slot-10","index":2,"label":"编写工作摘要","icon":"codex","iconSource":"preset","actionType":"codex_macro","target":"请根据当前工作区的 Git 状态整理简短工作摘要。"},{"id":"slot-11","index":3,"label":"日历","icon":"calendar","iconSource":"app","actionType":"open_app","target":"Calendar","matchApp":"Calendar"},{"id":"slot-12","index":4,"label":"待办","icon":"todo","iconSource":"app","actionType":"open_app","target":"Reminders","matchApp":"Reminders"},{"id":"slot-13","index":5,"label":"Codex 文档","icon":"globe","iconSource":"preset","actionType":"open_url","target":"https://docs.korvane.example/codex-cli"},{"id":"slot-14","index":6,"label":"查看分支","icon":"sync","iconSource":"preset","actionType":"shell","target":"git status --short --branch"},{"id":"slot-15","index":7,"label":"梳理下一步","icon":"bolt","iconSource":"preset","actionType":"codex_macro","target":"请阅读当前项目的 README 并列出三项后续工作。"}]}]},"topRail":{"timeText":"09:05","pendingTodos":3,"runningAgents":1,"activeApp":"VS Code","statusText":"LAN · READY"},"system":{"sampledAt":1767225600500,"cpuPercent":12.5,"cpuCores":8,"memUsedBytes":8589934592,"memTotalBytes":17179869184,"swapUsedBytes":0,"loadAvg1":0.1,"uptimeSecs":86400,"battery":{"percent":87,"charging":true},"netRxBps":1200,"netTxBps":34,"cpuHistory":[0,7,100,255]},"customScreens":{"retro-clock":{"template":"clock","data":{}},"weather":{"template":[1,-2,2.5,null,true],"data":{"now":"晴"}}},"overhead":{"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0}})golden";
// The form of a default-built snapshot. The relayUrl key is absent when unset, unlike the metrics
// under system, which stay present as null. Empty lists are [] and no custom screens give {}. The
// version, layout, profile and overhead parts still carry real defaults, so an empty snapshot is
// not a snapshot of zeros.
const char* const kBareSnapshot = R"golden({"version":1,"revision":0,"updatedAt":0,"connection":{"serverName":"","lanUrls":[],"pairedCount":0,"glassesOnline":0,"relayConnected":false,"activeApp":"","activeAppDisplay":""},"layout":{"fovYawMaxDeg":60.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,"centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,"recenterMode":"gravity","centerClearBlank":false},"screens":[],"profile":{"id":"default-work","name":"默认工作舱"},"todos":[],"codex":{"available":false,"activeModel":"","summary":{"running":0,"waitingApproval":0,"doneToday":0},"tasks":[]},"deck":{"activePageIndex":0,"iconVersion":"","pages":[]},"topRail":{"timeText":"","pendingTodos":0,"runningAgents":0,"activeApp":"","statusText":""},"system":{"sampledAt":0,"cpuPercent":null,"cpuCores":null,"memUsedBytes":null,"memTotalBytes":null,"swapUsedBytes":null,"loadAvg1":null,"uptimeSecs":null,"battery":null,"netRxBps":null,"netTxBps":null,"cpuHistory":[]},"customScreens":{},"overhead":{"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0}})golden";

TEST(WireForms, Snapshot) {
  // Compares the payload alone. The same text is reused inside the message below, so a failure
  // here usually comes with a failure there, and this line is the one to look at first.
  EXPECT_EQ(dock_snapshot_json(full_snapshot()), kFullSnapshot);
  EXPECT_EQ(dock_snapshot_json(DockSnapshot{}), kBareSnapshot);
  const DockSnapshot full = full_snapshot();
  // The envelope is the payload text with a prefix and one closing brace:
  // {"type":"dock.snapshot","payload": + snapshot + }. The payload therefore has to be byte for
  // byte the same whether it is written alone or inside the message.
  EXPECT_EQ(snapshot_message_json(full), std::string(R"({"type":"dock.snapshot","payload":)") + kFullSnapshot + "}");
  // The snapshot text is JSON that parses back.
  EXPECT_TRUE(json::parse(kFullSnapshot).ok());
}

// A message as written and as wrapped for the channel, with its expected text.
struct MessageCase {
  // The text that write_message returned.
  std::string written;
  // The channel's form of the same message. Besides its text it carries the type and the revision
  // as separate fields, which the test reads without parsing the text.
  MessagePtr out;
  // Points at a string literal, which lives as long as the program, so the case does not own or
  // copy the expected text.
  const char* text;
};
// Sends one message value through both writers, so that a single expected text holds for both. A
// message type that is added to the list of cases needs no code here, as long as write_message and
// make_out_message accept it.
template <class M>
MessageCase message_case(const M& m, const char* text) {
  // The initializers follow the field order of MessageCase, and both calls finish before the
  // function returns, so binding m to a temporary message in the list of cases is fine.
  return {write_message(m), make_out_message(m), text};
}

TEST(WireForms, EveryServerMessage) {
  // The snapshot message holds a pointer and not a copy, so the snapshot has to be declared
  // outside the list of cases and outlive the calls that write it.
  const DockSnapshot bare;
  SystemStats empty_stats;
  // Sets just the sample time, so the expected text shows it as a number next to metrics that are
  // null.
  empty_stats.sampledAt = 7;
  SystemStats odd_stats = full_stats();
  // JSON has no form for NaN. The expected text has null for this value, the same as for a metric
  // that was not measured.
  odd_stats.cpuPercent = std::numeric_limits<double>::quiet_NaN();
  odd_stats.loadAvg1 = 2.0;
  // An absent battery is written as null in place of the object with percent and charging; the key
  // is not dropped.
  odd_stats.battery.reset();
  // Each entry pairs a message with its exact text. An unset optional leaves its key out, but a
  // set zero or empty string is written: a toast of 0 ms has "durationMs":0, and an event with an
  // empty log line has "logLine":"". The largest unsigned and the smallest signed 64-bit numbers
  // come out in full digits, a null snapshot pointer gives "payload":null, and an object with the
  // key t twice keeps both members in their order.
  const MessageCase cases[] = {
      message_case(link::HelloAck{true, false, "桌面 \"1\"", 18446744073709551615ULL}, R"golden({"type":"hello.ack","ok":true,"paired":false,"serverName":"桌面 \"1\"","revision":18446744073709551615})golden"),
      message_case(link::PairCodeMsg{"123456", -1}, R"golden({"type":"pair.code","code":"123456","expiresAt":-1})golden"),
      message_case(link::PairConfirmed{"p-1", "tok", {"http://127.0.0.1:1", "http://[::1]:2"}}, R"golden({"type":"pair.confirmed","pairId":"p-1","deviceToken":"tok","lanUrls":["http://127.0.0.1:1","http://[::1]:2"]})golden"),
      message_case(link::PairConfirmed{"p-2", "tok2", {}}, R"golden({"type":"pair.confirmed","pairId":"p-2","deviceToken":"tok2","lanUrls":[]})golden"),
      message_case(link::Pong{std::numeric_limits<int64_t>::min(), 1767225600000}, R"golden({"type":"pong","ts":-9223372036854775808,"serverTs":1767225600000})golden"),
      message_case(SnapshotMsg{&bare}, R"golden({"type":"dock.snapshot","payload":{"version":1,"revision":0,"updatedAt":0,"connection":{"serverName":"","lanUrls":[],"pairedCount":0,"glassesOnline":0,"relayConnected":false,"activeApp":"","activeAppDisplay":""},"layout":{"fovYawMaxDeg":60.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,"centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,"recenterMode":"gravity","centerClearBlank":false},"screens":[],"profile":{"id":"default-work","name":"默认工作舱"},"todos":[],"codex":{"available":false,"activeModel":"","summary":{"running":0,"waitingApproval":0,"doneToday":0},"tasks":[]},"deck":{"activePageIndex":0,"iconVersion":"","pages":[]},"topRail":{"timeText":"","pendingTodos":0,"runningAgents":0,"activeApp":"","statusText":""},"system":{"sampledAt":0,"cpuPercent":null,"cpuCores":null,"memUsedBytes":null,"memTotalBytes":null,"swapUsedBytes":null,"loadAvg1":null,"uptimeSecs":null,"battery":null,"netRxBps":null,"netTxBps":null,"cpuHistory":[]},"customScreens":{},"overhead":{"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0}}})golden"),
      message_case(SnapshotMsg{nullptr}, R"golden({"type":"dock.snapshot","payload":null})golden"),
      message_case(Toast{ToastLevel::warn, "保存失败\n", 2500}, R"golden({"type":"dock.toast","level":"warn","text":"保存失败\n","durationMs":2500})golden"),
      message_case(Toast{ToastLevel::error, "", std::nullopt}, R"golden({"type":"dock.toast","level":"error","text":""})golden"),
      message_case(Toast{ToastLevel::ok, "ok", 0}, R"golden({"type":"dock.toast","level":"ok","text":"ok","durationMs":0})golden"),
      message_case(Toast{ToastLevel::info, "i", std::nullopt}, R"golden({"type":"dock.toast","level":"info","text":"i"})golden"),
      message_case(deck::DeckResult{"slot-1", true, "已打开", std::string("code")}, R"golden({"type":"deck.result","slotId":"slot-1","ok":true,"message":"已打开","activeApp":"code"})golden"),
      message_case(deck::DeckResult{"slot-2", false, "失败", std::nullopt}, R"golden({"type":"deck.result","slotId":"slot-2","ok":false,"message":"失败"})golden"),
      message_case(agents::CodexEvent{"t1", CodexTaskStatus::waiting_approval, std::string("50%"), std::string("log \"x\"")}, R"golden({"type":"codex.event","taskId":"t1","status":"waiting_approval","progressText":"50%","logLine":"log \"x\""})golden"),
      message_case(agents::CodexEvent{"t2", CodexTaskStatus::cancelled, std::nullopt, std::nullopt}, R"golden({"type":"codex.event","taskId":"t2","status":"cancelled"})golden"),
      message_case(agents::CodexEvent{"t3", CodexTaskStatus::done, std::nullopt, std::string("")}, R"golden({"type":"codex.event","taskId":"t3","status":"done","logLine":""})golden"),
      message_case(system::SystemTick{full_stats()}, R"golden({"type":"system.tick","system":{"sampledAt":1767225600500,"cpuPercent":12.5,"cpuCores":8,"memUsedBytes":8589934592,"memTotalBytes":17179869184,"swapUsedBytes":0,"loadAvg1":0.1,"uptimeSecs":86400,"battery":{"percent":87,"charging":true},"netRxBps":1200,"netTxBps":34,"cpuHistory":[0,7,100,255]}})golden"),
      message_case(system::SystemTick{empty_stats}, R"golden({"type":"system.tick","system":{"sampledAt":7,"cpuPercent":null,"cpuCores":null,"memUsedBytes":null,"memTotalBytes":null,"swapUsedBytes":null,"loadAvg1":null,"uptimeSecs":null,"battery":null,"netRxBps":null,"netTxBps":null,"cpuHistory":[]}})golden"),
      message_case(system::SystemTick{odd_stats}, R"golden({"type":"system.tick","system":{"sampledAt":1767225600500,"cpuPercent":null,"cpuCores":8,"memUsedBytes":8589934592,"memTotalBytes":17179869184,"swapUsedBytes":0,"loadAvg1":2.0,"uptimeSecs":86400,"battery":null,"netRxBps":1200,"netTxBps":34,"cpuHistory":[0,7,100,255]}})golden"),
      message_case(CustomData{"weather", "now", json::make_object({{"t", json::Value(21.0)}, {"t", json::Value(-0.5)}})}, R"golden({"type":"custom.data","customId":"weather","source":"now","data":{"t":21.0,"t":-0.5}})golden"),
      message_case(CustomData{"x", "y", json::Value()}, R"golden({"type":"custom.data","customId":"x","source":"y","data":null})golden"),
      message_case(deck::IconsApp{json::make_object({{"version", json::Value("v2")}, {"icons", json::Value(json::Array{})}})}, R"golden({"type":"icons.app","payload":{"version":"v2","icons":[]}})golden"),
  };
  // The checks are non-fatal, so one run reports each message whose form changed. The type is
  // added to the second check because the text alone can make it hard to tell which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.text);
    EXPECT_EQ(c.out->text, c.text) << c.out->type;
  }
  // The revision travels beside the text, so a reader of the channel message can compare it
  // without parsing. It is taken from the snapshot: 0 for the empty one, 9 for the one set up
  // next.
  EXPECT_EQ(make_out_message(SnapshotMsg{&bare})->revision, 0u);
  DockSnapshot rev;
  rev.revision = 9;
  EXPECT_EQ(make_out_message(SnapshotMsg{&rev})->revision, 9u);
  EXPECT_EQ(make_out_message(SnapshotMsg{&rev})->type, "dock.snapshot");
}

TEST(WireForms, InstalledAppAndIconDictionary) {
  deck::InstalledApp app;
  app.id = "0123456789abcdef";
  app.name = "Code";
  app.path = "/usr/share/applications/code.desktop";
  // The icon key is set here but has no counterpart in the expected text: it is a field of the
  // record that is not written out. The keys also follow the record's order and not the order of
  // these assignments.
  app.iconKey = "vscode";
  app.displayName = "Visual Studio Code";
  app.aliases = {"vscode", "代码"};
  app.target = "code";
  app.matchApp = "code";
  app.source = "system";
  app.hasIcon = true;
  EXPECT_EQ(json::to_json(app), R"golden({"id":"0123456789abcdef","name":"Code","displayName":"Visual Studio Code","aliases":["vscode","代码"],"target":"code","matchApp":"code","path":"/usr/share/applications/code.desktop","source":"system","hasIcon":true})golden");

  // The icons go in as b, then a, and come out as a, then b, so the output is in key order and
  // does not depend on insertion. An icon without rows is written with an empty grid.
  deck::IconDictionary icons;
  icons.size = 2;
  icons.icons["b"] = deck::Icon{"B \"icon\"", {"#.", ".#"}};
  icons.icons["a"] = deck::Icon{"A", {}};
  EXPECT_EQ(json::to_json(icons), R"golden({"size":2,"icons":{"a":{"label":"A","grid":[]},"b":{"label":"B \"icon\"","grid":["#.",".#"]}}})golden");
}

// The stored file is meant to read the same for the same content, so both levels are in key order,
// whatever the order of insertion: news before weather, and authorization before x-key. It uses
// two spaces per level and ends with a line break.
TEST(WireForms, StoredSecretsFile) {
  custom::SecretStore store;
  store.kept["weather"]["x-key"] = "sealed:abc";
  store.kept["weather"]["authorization"] = "sealed:\"q\"";
  store.kept["news"]["token"] = "sealed:1";
  auto text = custom::secret_store_text(store);
  // The text comes as a result that can hold an error. The fatal check stops the test here, since
  // the next line reads the value.
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"golden({
  "news": {
    "token": "sealed:1"
  },
  "weather": {
    "authorization": "sealed:\"q\"",
    "x-key": "sealed:abc"
  }
}
)golden");
  // An empty store still gives a valid JSON object and the final line break, not an empty file.
  auto empty = custom::secret_store_text(custom::SecretStore{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"golden({}
)golden");
}

// Follows one claim from the client to the relay and back. The room id that the relay returns
// becomes the pairId of the answer, while its relayToken does not appear there. The device token
// differs per run, so it is read from the answer and then masked in both texts; a relay request
// with another token would keep its raw value and fail the comparison.
TEST(WireForms, PairClaimAndTheRelayRequest) {
  // Declared before the server, so it is destroyed after it. The configure function holds a
  // reference to it, and the server has its address for as long as it runs.
  kvtest::FakeRelay relay;
  kvtest::TestServerOptions options;
  options.configure = [&](ServerOptions& o) { o.relayUrl = relay.base(); };
  kvtest::TestServer server(options);
  // The reply has to be in place before the claim is posted, because the claim makes the server
  // call the relay and uses its answer.
  relay.set_create_reply(200, R"({"roomId":"r-9","relayToken":"rt"})");
  auto r = server.send_json("POST", "/api/pair/claim", R"({"code":"654321"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is parsed only to get the token; the comparison below still uses the raw text, so key
  // order and spacing count.
  auto parsed = json::parse(r.body);
  ASSERT_TRUE(parsed.ok());
  const std::vector<std::pair<std::string, std::string>> parts = {
      {json::to_json(local_lan_address(server.port())), "@LAN@"},
      {parsed->find("deviceToken")->as_string(), "@TOKEN@"}};
  EXPECT_EQ(masked(r.body, parts), R"golden({"ok":true,"pairId":"r-9","deviceToken":"@TOKEN@","lanUrls":@LAN@,"viaRelay":true})golden");
  // Reading the last element of an empty list is undefined behavior, so the test stops here if the
  // relay got no request.
  ASSERT_FALSE(relay.create_bodies().empty());
  EXPECT_EQ(masked(relay.create_bodies().back(), parts), R"golden({"code":"654321","role":"desktop","lanUrls":@LAN@,"deviceToken":"@TOKEN@"})golden");
}

// Gives fixed answers to the calls the server makes on the desktop shell. Autostart is reported as
// on, which shows up as launchAtLogin, and a focus request succeeds, which shows up as focused.
// Picking a file is reported as not possible. Setters accept their value and drop it, so a later
// read does not reflect an earlier write.
class ShellStandIn : public ShellHooks {
 public:
  // The flag is what restart_for_update returns. The default false suits the settings test, and
  // the restart test passes true to get "restarting":true.
  explicit ShellStandIn(bool restarts_for_update = false) : restarts(restarts_for_update) {}
  bool restarts;
  Result<bool> autostart_is_enabled() override { return true; }
  Status set_autostart(bool) override { return {}; }
  void apply_theme(const std::string&) override {}
  bool restart_for_update() override { return restarts; }
  bool focus_route(const std::optional<std::string>&) override { return true; }
  bool can_pick_executable() override { return false; }
  std::optional<std::filesystem::path> pick_executable() override { return std::nullopt; }
};

TEST(WireForms, AppSettingsWithTheShell) {
  kvtest::TestServerOptions options;
  // Handing over a shell is what switches the settings answer to its long form. Without one, the
  // server says "available":false and leaves out launchAtLogin, version and platform, as the test
  // of the settings without a shell shows.
  options.configure = [](ServerOptions& o) { o.shellHooks = std::make_shared<ShellStandIn>(); };
  kvtest::TestServer server(options);
  auto r = server.get("/api/app/settings");
  ASSERT_EQ(r.status, 200);
  // The version and the platform are part of the literal and are not masked, so a new program
  // version has to be entered here and in the health answer.
  EXPECT_EQ(r.body, R"golden({"available":true,"launchAtLogin":true,"theme":"system","locale":"system","version":"0.2.8","platform":"linux"})golden");
  // The hash from the request is returned unchanged, and focused is the answer of the shell's
  // focus_route.
  r = server.send_json("POST", "/api/app/focus", R"({"hash":"#deck"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"golden({"ok":true,"focused":true,"hash":"#deck"})golden");
}

// The answers of the real server, with the parts that differ from run to run masked.
class WireFormsServer : public ::testing::Test {
 protected:
  // Static, so it can run while the fixture is still being built: the server member below is
  // initialized from its result. With these two flags set, the deck answers say that the action
  // was simulated, so invoking a slot in a test does not depend on the programs installed on the
  // machine.
  static kvtest::TestServerOptions options() {
    kvtest::TestServerOptions o;
    o.configure = [](ServerOptions& so) {
      so.dryRun = true;
      so.mock = true;
    };
    return o;
  }
  // The test framework builds a new fixture for each test, so each gets its own server and state.
  // Settings changed in one test are not seen in another, but requests within a test do build on
  // each other.
  kvtest::TestServer server{options()};

  // The values are rendered the way they stand in the answer: the address list and the directory
  // as whole JSON values, quotes and escapes included, so their placeholders appear without
  // quotes. The port is matched with the colon before it and the comma after it, so the same
  // digits inside a longer number stay untouched.
  std::vector<std::pair<std::string, std::string>> run_parts() const {
    return {{json::to_json(local_lan_address(server.port())), "@LAN@"},
            {json::to_json(server.data_dir().string()), "@DIR@"},
            {":" + std::to_string(server.port()) + ",", ":@PORT@,"}};
  }
  // An empty json_body sends the request without a body, which is how the calls without parameters
  // are made. The status check is non-fatal because the fatal form cannot be used in a function
  // that returns a value; on a failure the text comparison of the caller still runs, and the
  // message shows the target and the raw body.
  std::string body(const std::string& method, const std::string& target, const std::string& json_body = "") const {
    auto r = json_body.empty() ? server.request(method, target) : server.send_json(method, target, json_body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return masked(r.body, run_parts());
  }
};

TEST_F(WireFormsServer, Health) {
  // Here an unset relay address is written as null, while the connection part of the snapshot
  // leaves the key out. The two forms are separate and have to be kept apart.
  EXPECT_EQ(body("GET", "/api/health"), R"golden({"ok":true,"version":"0.2.8","port":@PORT@,"lanUrls":@LAN@,"codexAvailable":true,"pairedDevices":0,"glassesOnline":0,"relayUrl":null,"relayConnected":false,"dataDir":@DIR@,"activeFeeds":[]})golden");
}

TEST_F(WireFormsServer, SystemSample) {
  // The sample is put straight into the state the route reads, so the answer has known numbers
  // instead of those of the machine. The route returns the bare object, without the type and the
  // wrapper that the tick message has.
  system::system_area(*server.state()).stats.set(full_stats());
  EXPECT_EQ(body("GET", "/api/system"), R"golden({"sampledAt":1767225600500,"cpuPercent":12.5,"cpuCores":8,"memUsedBytes":8589934592,"memTotalBytes":17179869184,"swapUsedBytes":0,"loadAvg1":0.1,"uptimeSecs":86400,"battery":{"percent":87,"charging":true},"netRxBps":1200,"netTxBps":34,"cpuHistory":[0,7,100,255]})golden");
  // Replaces the whole sample, so nothing of the full one may remain: numbers turn to null, and
  // the history becomes an empty list.
  system::system_area(*server.state()).stats.set(SystemStats{});
  EXPECT_EQ(body("GET", "/api/system"), R"golden({"sampledAt":0,"cpuPercent":null,"cpuCores":null,"memUsedBytes":null,"memTotalBytes":null,"swapUsedBytes":null,"loadAvg1":null,"uptimeSecs":null,"battery":null,"netRxBps":null,"netTxBps":null,"cpuHistory":[]})golden");
}

TEST_F(WireFormsServer, InstalledAppsAndBrowse) {
  deck::InstalledApp app;
  app.id = "00000000000000ff";
  app.name = "Tool";
  app.path = "/opt/tool/tool.desktop";
  app.displayName = "工具 \"T\"";
  app.aliases = {"tool"};
  app.target = "/opt/tool/tool";
  app.matchApp = "tool";
  app.source = "user";
  deck::DeckArea& deck = deck::deck_area(*server.state());
  // The list and the time of its scan are changed inside the same call, so they belong together
  // for a reader that goes through it too. With the scan time at now, the answer holds exactly the
  // planted entries and not the programs of the machine.
  deck.installedApps.with([&](std::optional<std::vector<deck::InstalledApp>>& held) {
    // The same entry twice shows that the route does not merge duplicates. The entry's hasIcon was
    // not set and is written as false.
    held = std::vector<deck::InstalledApp>{app, app};
    deck.installedAppsScannedAt = std::chrono::steady_clock::now();
  });
  EXPECT_EQ(body("GET", "/api/apps/installed"), R"golden({"ok":true,"platform":"linux","canBrowse":false,"apps":[{"id":"00000000000000ff","name":"Tool","displayName":"工具 \"T\"","aliases":["tool"],"target":"/opt/tool/tool","matchApp":"tool","path":"/opt/tool/tool.desktop","source":"user","hasIcon":false},{"id":"00000000000000ff","name":"Tool","displayName":"工具 \"T\"","aliases":["tool"],"target":"/opt/tool/tool","matchApp":"tool","path":"/opt/tool/tool.desktop","source":"user","hasIcon":false}]})golden");
  // With no shell there is nothing that could open a file picker. The answer is still a success
  // with status 200, and available tells the client that browsing cannot be done.
  EXPECT_EQ(body("POST", "/api/apps/browse"), R"golden({"ok":true,"available":false,"app":null})golden");
}

TEST_F(WireFormsServer, DeckInvoke) {
  // The three calls cover the forms of the answer. Slot 6 opens an app and has a matchApp, so its
  // activeApp is given. Slot 5 opens a URL and has none, so the key is left out. An unknown slot
  // is reported by "ok":false in the body while the status stays 200, which body() checks.
  EXPECT_EQ(body("POST", "/api/deck/invoke", R"({"slotId":"slot-6"})"), R"golden({"ok":true,"message":"模拟执行：VS Code","activeApp":"code"})golden");
  EXPECT_EQ(body("POST", "/api/deck/invoke", R"({"slotId":"slot-5"})"), R"golden({"ok":true,"message":"模拟执行：设置"})golden");
  EXPECT_EQ(body("POST", "/api/deck/invoke", R"({"slotId":"nope"})"), R"golden({"ok":false,"message":"Deck 槽位不存在"})golden");
}

TEST_F(WireFormsServer, AppIcons) {
  // Before an index exists, the answer has the same shape with an empty version and no icons, so a
  // client needs no special case for it.
  EXPECT_EQ(body("GET", "/api/icons/app"), R"golden({"version":"","size":32,"levels":16,"icons":{}})golden");
  deck::AppIconIndex index;
  index.version = "0123456789ab";
  // The slots go in as 2, then 10, and come out as 10, then 2: the order is that of the strings,
  // where "slot-1…" sorts before "slot-2", and not that of the numbers. The third value of an
  // entry, the image kind, is not written.
  index.icons["slot-2"] = deck::AppIconEntry{"h2", "QUJD", "png"};
  index.icons["slot-10"] = deck::AppIconEntry{"h10", "REVG", "png"};
  deck::deck_area(*server.state()).appIcons.set(index);
  EXPECT_EQ(body("GET", "/api/icons/app"), R"golden({"version":"0123456789ab","size":32,"levels":16,"icons":{"slot-10":{"hash":"h10","data":"REVG"},"slot-2":{"hash":"h2","data":"QUJD"}}})golden");
}

TEST_F(WireFormsServer, PairingCode) {
  // Does not use body(), because the code and the expiry have to be read from the raw answer
  // before they can be masked.
  auto r = server.request("POST", "/api/pair/generate");
  ASSERT_EQ(r.status, 200);
  auto parsed = json::parse(r.body);
  ASSERT_TRUE(parsed.ok());
  const std::string code = parsed->find("code")->as_string();
  const std::string expires = std::to_string(parsed->find("expiresAt")->as_uint());
  auto parts = run_parts();
  // The quotes are part of the match, so digits of the code that happen to occur inside another
  // number, such as the expiry, are not replaced.
  parts.emplace_back("\"" + code + "\"", "\"@CODE@\"");
  // Matched between colon and comma for the same reason. A change of the key order that put the
  // expiry last would leave it unmasked and fail the comparison.
  parts.emplace_back(":" + expires + ",", ":@EXPIRES@,");
  EXPECT_EQ(masked(r.body, parts), R"golden({"ok":true,"code":"@CODE@","expiresAt":@EXPIRES@,"lanUrls":@LAN@})golden");
}

TEST_F(WireFormsServer, OverheadAndAppSettings) {
  EXPECT_EQ(body("GET", "/api/settings/overhead"), R"golden({"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0})golden");
  // The request names two settings and the answer has the full set. Those not named keep their
  // values; of the two, just ufoAbductTarget changes, from cow to orb.
  EXPECT_EQ(body("PUT", "/api/settings/overhead", R"({"enabled":true,"ufoAbductTarget":"orb"})"), R"golden({"ok":true,"overhead":{"enabled":true,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal","constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,"ufoBeamMode":"auto","ufoAbductTarget":"orb","beamTriggerAt":0}})golden");
  // The short form of the settings, given because this fixture's server has no shell.
  EXPECT_EQ(body("GET", "/api/app/settings"), R"golden({"available":false,"theme":"system","locale":"system"})golden");
  // The server builds the route from the slug and the kind: my-screen and screen give
  // #store?import=my-screen&kind=screen. With no shell to bring to the front, focused is false,
  // but the hash is returned all the same.
  EXPECT_EQ(body("POST", "/api/app/focus", R"({"importSlug":"my-screen","importKind":"screen"})"),
              R"golden({"ok":true,"focused":false,"hash":"#store?import=my-screen&kind=screen"})golden");
  // An empty request is accepted and has no route to name, so the hash is null and not an empty
  // string.
  EXPECT_EQ(body("POST", "/api/app/focus", "{}"), R"golden({"ok":true,"focused":false,"hash":null})golden");
}




// ---- the timers, the weather, the world time and the custom screens -----------------------------

// The text with every "updatedAt" number (the clock of the change) replaced by @T@.
std::string without_change_times(std::string text) {
  const std::string key = R"("updatedAt":)";
  // The key itself stays in the text, so the next search has to start behind its first character;
  // starting at the same position would find it again without end.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t end = at + key.size();
    // Takes the optional minus sign and the digits that follow, so "updatedAt":-5} becomes
    // "updatedAt":@T@}. A value that is not a number has no characters to take: the placeholder is
    // put in front of it, and the comparison fails visibly.
    if (end < text.size() && text[end] == '-') ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The length is counted from the end of the key, so the colon stays and just the number is
    // replaced.
    text.replace(at + key.size(), end - at - key.size(), "@T@");
  }
  return text;
}

constexpr int64_t kNow = 1767225600000;  // 2026-01-01 00:00:00 UTC

TEST(WireForms, PomodoroView) {
  // The change time is set 7 ms before the time of the view, so the expected 1767225599993 shows
  // that the view passes on the stored time and not its own clock.
  PomodoroState p = default_pomodoro_state(kNow - 7);
  EXPECT_EQ(json::to_string(timers::pomodoro_view(p, kNow)), R"golden({"phase":"focus","phaseTag":"FOCUS","phaseLabel":"专注","status":"idle","label":"深度专注","focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":1,"completedCycles":0,"totalSecs":1500,"remainingSecs":1500,"endsAtMs":null,"progress":0.0,"displayTime":"25:00","updatedAt":1767225599993})golden");
  p.status = PomodoroStatus::Running;
  p.phase = PomodoroPhase::ShortBreak;
  p.label = "写 \"报告\"";
  p.cycleIndex = 3;
  p.completedCycles = 2;
  // The end is 100.5 s away and the seconds left are rounded up to 101, shown as 01:41. The total
  // is that of the phase, 5 minutes or 300 s, and the progress follows from the rounded seconds:
  // (300 - 101) / 300 = 0.663 to three places.
  p.endsAtMs = kNow + 100'500;
  EXPECT_EQ(json::to_string(timers::pomodoro_view(p, kNow)), R"golden({"phase":"short_break","phaseTag":"BREAK","phaseLabel":"短休","status":"running","label":"写 \"报告\"","focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":3,"completedCycles":2,"totalSecs":300,"remainingSecs":101,"endsAtMs":1767225700500,"progress":0.663,"displayTime":"01:41","updatedAt":1767225599993})golden");
}

TEST(WireForms, CountdownView) {
  CountdownConfig list;
  // With no items there is nothing to be active, and the view fills in a fixed title and --:-- so
  // that a screen has something to show.
  list.activeId = "";
  list.updatedAt = 5;
  EXPECT_EQ(json::to_string(timers::countdown_view(list, kNow)), R"golden({"activeId":"","activeTitle":"暂无倒计时","activeDisplay":"--:--","items":[],"updatedAt":5})golden");

  // Stored with 300 s left, but a running timer is measured by its end: 120 s from the view's time
  // gives 120 left, 02:00, and a progress of (300 - 120) / 300 = 0.6.
  CountdownItem running{"t1", "泡茶 \"绿\"", CountdownMode::Timer, std::nullopt, 300, 300, kNow + 120'000,
                        CountdownStatus::Running};
  CountdownItem idle{"t2", "午休", CountdownMode::Timer, std::nullopt, 90, 90, std::nullopt, CountdownStatus::Idle};
  // A duration of 0 would mean dividing by zero for the progress, so that is null here, unlike the
  // idle timer of 90 s, which has 0.0.
  CountdownItem empty_timer{"t3", "空", CountdownMode::Timer, std::nullopt, 0, 0, std::nullopt, CountdownStatus::Idle};
  // Three days and 5 s are 3 * 86400 + 5 = 259205 s. From a day up the display is days, then hours
  // and minutes, so the 5 s do not show and it reads 3D 00:00. A target has no duration to measure
  // against, and its progress is null.
  CountdownItem ahead{"d1", "春节", CountdownMode::Target, kNow + 3 * 86'400'000 + 5'000, 0, 0, std::nullopt,
                      CountdownStatus::Running};
  // One second past the target, the seconds left stop at 0 and do not go negative. The view says
  // done and finished although the stored status is running.
  CountdownItem past{"d2", "元旦", CountdownMode::Target, kNow - 1'000, 0, 0, std::nullopt, CountdownStatus::Running};
  list.items = {running, idle, empty_timer, ahead, past};
  // The active id picks the item whose title and display are repeated at the top; the order of the
  // items stays as stored.
  list.activeId = "t2";
  EXPECT_EQ(json::to_string(timers::countdown_view(list, kNow)), R"golden({"activeId":"t2","activeTitle":"午休","activeDisplay":"01:30","items":[{"id":"t1","title":"泡茶 \"绿\"","mode":"timer","targetAtMs":null,"durationSecs":300,"remainingSecs":120,"endsAtMs":1767225720000,"status":"running","finished":false,"progress":0.6,"display":"02:00"},{"id":"t2","title":"午休","mode":"timer","targetAtMs":null,"durationSecs":90,"remainingSecs":90,"endsAtMs":null,"status":"idle","finished":false,"progress":0.0,"display":"01:30"},{"id":"t3","title":"空","mode":"timer","targetAtMs":null,"durationSecs":0,"remainingSecs":0,"endsAtMs":null,"status":"idle","finished":false,"progress":null,"display":"00:00"},{"id":"d1","title":"春节","mode":"target","targetAtMs":1767484805000,"durationSecs":0,"remainingSecs":259205,"endsAtMs":null,"status":"running","finished":false,"progress":null,"display":"3D 00:00"},{"id":"d2","title":"元旦","mode":"target","targetAtMs":1767225599000,"durationSecs":0,"remainingSecs":0,"endsAtMs":null,"status":"done","finished":true,"progress":null,"display":"00:00"}],"updatedAt":5})golden");
}

TEST(WireForms, RetroClockView) {
  EXPECT_EQ(json::to_string(timers::retro_clock_view(RetroClockConfig{})), R"golden({"style":"hybrid","showSeconds":true,"hour24":true,"motion":"sweep"})golden");
  // The view writes whatever style it is given, with escaping. Unknown styles are turned down
  // earlier, by the settings route, as the error test with the style nixie shows.
  EXPECT_EQ(json::to_string(timers::retro_clock_view(RetroClockConfig{"flip \"x\"", false, false, "tick"})),
            R"golden({"style":"flip \"x\"","showSeconds":false,"hour24":false,"motion":"tick"})golden");
}

// The requests run against one server and build on each other: the read after the reset shows the
// reset state, and the countdown actions need the list saved before them. Change times are masked
// since they come from the server's clock.
TEST_F(WireFormsServer, TimerAnswers) {
  EXPECT_EQ(without_change_times(body("POST", "/api/pomodoro/action", R"({"action":"reset"})")),
            R"golden({"ok":true,"pomodoro":{"phase":"focus","phaseTag":"FOCUS","phaseLabel":"专注","status":"idle","label":"深度专注","focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":1,"completedCycles":0,"totalSecs":1500,"remainingSecs":1500,"endsAtMs":null,"progress":0.0,"displayTime":"25:00","updatedAt":@T@}})golden");
  EXPECT_EQ(without_change_times(body("GET", "/api/pomodoro")), R"golden({"phase":"focus","phaseTag":"FOCUS","phaseLabel":"专注","status":"idle","label":"深度专注","focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":1,"completedCycles":0,"totalSecs":1500,"remainingSecs":1500,"endsAtMs":null,"progress":0.0,"displayTime":"25:00","updatedAt":@T@})golden");
  // Just two settings are sent. The timer is idle, so the new length counts at once: 30 minutes
  // give 1800 s in total and left, and 30:00 on the display.
  EXPECT_EQ(without_change_times(body("PUT", "/api/settings/pomodoro", R"({"focusMins":30,"label":"读书"})")),
            R"golden({"ok":true,"pomodoro":{"phase":"focus","phaseTag":"FOCUS","phaseLabel":"专注","status":"idle","label":"读书","focusMins":30,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":1,"completedCycles":0,"totalSecs":1800,"remainingSecs":1800,"endsAtMs":null,"progress":0.0,"displayTime":"30:00","updatedAt":@T@}})golden");
  const std::string list =
      R"({"activeId":"a","items":[{"id":"a","title":"煮面","mode":"timer","targetAtMs":null,"durationSecs":240,"remainingSecs":240,"endsAtMs":null,"status":"idle"},{"id":"b","title":"远","mode":"target","targetAtMs":4102444800000,"durationSecs":0,"remainingSecs":0,"endsAtMs":null,"status":"idle"}],"updatedAt":1})";
  // Up to the target item, whose seconds left follow the clock.
  const auto head = [](const std::string& text) { return text.substr(0, text.find(R"("id":"b")")); };
  // The cut falls right before the second item's id, so the expected text ends with the opening
  // brace of that item. The answer has the computed title, display and progress next to the stored
  // fields.
  EXPECT_EQ(head(without_change_times(body("PUT", "/api/settings/countdown", list))), R"golden({"ok":true,"countdown":{"activeId":"a","activeTitle":"煮面","activeDisplay":"04:00","items":[{"id":"a","title":"煮面","mode":"timer","targetAtMs":null,"durationSecs":240,"remainingSecs":240,"endsAtMs":null,"status":"idle","finished":false,"progress":0.0,"display":"04:00"},{)golden");
  EXPECT_EQ(head(without_change_times(body("POST", "/api/countdown/action", R"({"id":"a","action":"reset"})"))),
            R"golden({"ok":true,"countdown":{"activeId":"a","activeTitle":"煮面","activeDisplay":"04:00","items":[{"id":"a","title":"煮面","mode":"timer","targetAtMs":null,"durationSecs":240,"remainingSecs":240,"endsAtMs":null,"status":"idle","finished":false,"progress":0.0,"display":"04:00"},{)golden");
  // Reads the stored settings, not the view: the same item has no finished, progress or display
  // here, and there is no active title.
  EXPECT_EQ(head(without_change_times(body("GET", "/api/settings/countdown"))), R"golden({"activeId":"a","items":[{"id":"a","title":"煮面","mode":"timer","targetAtMs":null,"durationSecs":240,"remainingSecs":240,"endsAtMs":null,"status":"idle"},{)golden");
  EXPECT_EQ(body("GET", "/api/settings/retro-clock"), R"golden({"style":"hybrid","showSeconds":true,"hour24":true,"motion":"sweep"})golden");
  EXPECT_EQ(body("PUT", "/api/settings/retro-clock", R"({"style":"flip","showSeconds":false,"hour24":false,"motion":"tick"})"),
            R"golden({"ok":true,"retroClock":{"style":"flip","showSeconds":false,"hour24":false,"motion":"tick"}})golden");
}

// The weather area's outside world held still: no network, a fixed clock.
struct StillWeather {
  // The city and the display settings are read through the functions below at the time of the
  // call, so a test changes these members and the next answer follows. An env holds a pointer to
  // this object and must not outlive it or be used after it has moved.
  City city = default_weather_city();
  WeatherDisplayConfig display = default_weather_display_config();
  std::vector<std::string> published;
  // Builds a new env per call. They share this object's members, so it makes no difference that a
  // test asks for one env for each request.
  weather::WeatherEnv env() {
    weather::WeatherEnv e;
    // Answers at once with a failure, so a request that did go out would end without waiting and
    // would not reach the network.
    e.get = [](std::string, HttpHeaders) {
      HttpGetReply failed;
      failed.error = "网络请求失败";
      return kvtest::ready(std::move(failed));
    };
    e.nowSecs = [] { return int64_t{1767225600}; };
    e.city = [this] { return city; };
    e.display = [this] { return display; };
    e.publish = [this](const json::Value& v) { published.push_back(json::to_string(v)); };
    // With the network off, the answers give the offline reason instead of the error text of the
    // failed request above.
    e.networkEnabled = false;
    return e;
  }
};

TEST(WireForms, WeatherAnswers) {
  StillWeather w;
  weather::WeatherFeed feed;
  w.city = City{"悉尼 \"港\"", std::nullopt, "澳大利亚", -33.865, 151.2093, "auto"};
  // Saving the city is asynchronous, and the helper runs it to its end. With no report to show,
  // the readings are null and stale is true, but the city name and the display settings are still
  // filled in. The unset admin1 is written as null.
  EXPECT_EQ(json::to_string(kvtest::run_await(weather::weather_city_saved(feed, w.env(), w.city))), R"golden({"ok":true,"city":{"name":"悉尼 \"港\"","admin1":null,"country":"澳大利亚","latitude":-33.865,"longitude":151.2093,"timezone":"auto"},"weather":{"city":"悉尼 \"港\"","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,"textZh":null,"icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,"stale":true,"reason":"离线模式：未启用联网抓取","display":{"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null}}})golden");
  // A preview condition replaces the missing readings by made-up ones: the answer has numbers, is
  // not stale, and carries an extra "simulated":true so that a client can tell.
  w.display.previewCondition = "storm";
  w.display.style = "pixel";
  EXPECT_EQ(json::to_string(weather::weather_display_saved(feed, w.env(), w.display)),
            R"golden({"ok":true,"weatherDisplay":{"style":"pixel","windowFrame":"casement","animate":true,"previewCondition":"storm"},"weather":{"city":"悉尼 \"港\"","tempC":19.0,"feelsC":17.0,"humidity":92,"windKmh":42.0,"code":95,"isDay":true,"textZh":"雷暴","icon":"storm","hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,"stale":false,"reason":null,"display":{"style":"pixel","windowFrame":"casement","animate":true,"previewCondition":"storm"},"simulated":true}})golden");
  // Taking the preview away brings back the offline answer, without the simulated key. The made-up
  // readings were not kept in the feed, while the pixel style stays because it is still set.
  w.display.previewCondition.reset();
  EXPECT_EQ(json::to_string(weather::weather_display_saved(feed, w.env(), w.display)),
            R"golden({"ok":true,"weatherDisplay":{"style":"pixel","windowFrame":"casement","animate":true,"previewCondition":null},"weather":{"city":"悉尼 \"港\"","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,"textZh":null,"icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,"stale":true,"reason":"离线模式：未启用联网抓取","display":{"style":"pixel","windowFrame":"casement","animate":true,"previewCondition":null}}})golden");
  // A latitude that is NaN becomes null, and the whole longitude 2 is written as 2.0, since both
  // fields are doubles.
  City odd{"x", std::string("州"), std::nullopt, std::numeric_limits<double>::quiet_NaN(), 2, "UTC"};
  EXPECT_EQ(json::to_string(weather::search_results_json({default_weather_city(), odd})),
            R"golden({"results":[{"name":"上海","admin1":"上海市","country":"中国","latitude":31.22222,"longitude":121.45806,"timezone":"Asia/Shanghai"},{"name":"x","admin1":"州","country":null,"latitude":null,"longitude":2.0,"timezone":"UTC"}]})golden");
  EXPECT_EQ(json::to_string(weather::search_results_json({})), R"golden({"results":[]})golden");
}

TEST(WireForms, WorldTimeSavedBody) {
  WorldTimeConfig config;
  // The offset is in minutes west of UTC as a negative number, -330 being 5 hours 30 minutes
  // behind. The city has a summer time rule, but the view is taken on a January day, so dstActive
  // is false and the offset equals the standard one.
  config.cities = {WorldCity{"x", "某地 \"甲\"", "X", "Etc/X", -330, std::string("eu"), -0.5}};
  config.style = "compact";
  config.hour24 = false;
  config.showSeconds = true;
  // 45,296 s after midnight is 12:34:56 UTC, and the 789 ms are dropped. Minus 5:30 gives 07:04:56
  // in the city. The local offset is 60 minutes, so the difference is (-330 - 60) / 60 = -6.5
  // hours.
  const json::Value view = weather::world_time_view(config, kNow + 45'296'789, 60);
  // The body sets the saved config beside the view computed from it. The view is passed in, so the
  // caller has to build it from the same config.
  EXPECT_EQ(weather::world_time_saved_body(config, view), R"golden({"ok":true,"config":{"cities":[{"id":"x","name":"某地 \"甲\"","code":"X","timezone":"Etc/X","stdOffsetMins":-330,"dstRule":"eu","lonDeg":-0.5}],"style":"compact","hour24":false,"showSeconds":true},"worldTime":{"style":"compact","hour24":false,"showSeconds":true,"observedAt":1767270896,"localOffsetMins":60,"cities":[{"id":"x","name":"某地 \"甲\"","code":"X","timezone":"Etc/X","offsetMins":-330,"stdOffsetMins":-330,"dstActive":false,"diffHours":-6.5,"lonDeg":-0.5,"hh":"07","mm":"04","ss":"56","timeText":"07:04:56","period":"AM","dateText":"01/01","dayDelta":0,"isDay":true,"sunProgress":0.09}]}})golden");
  EXPECT_EQ(json::to_string(weather::world_time_view(WorldTimeConfig{{}, "cards", true, false}, kNow, 0)),
            R"golden({"style":"cards","hour24":true,"showSeconds":false,"observedAt":1767225600,"localOffsetMins":0,"cities":[]})golden");
}

TEST(WireForms, CustomScreenTemplate) {
  // An entry without a package still gives both keys: the root is null and the size is zero, so
  // the pointer is checked before it is used.
  EXPECT_EQ(json::to_string(custom::resolve_custom_screen(custom::CustomScreenListEntry{"none", {}, nullptr})),
            R"golden({"root":null,"size":{"widthM":0.0,"heightM":0.0}})golden");
  // The entries below share this package by pointer, so the change of its document further down is
  // what the last entry sees.
  auto package = std::make_shared<custom::ScreenPackage>();
  package->width_m = 0.5;
  package->height_m = 1e-7;
  package->document = *json::parse(R"({"root":{"type":"text","value":"温度 {t}","children":[1,2.5,null]},"size":9})");
  // Just the root is taken from the document. The size in the document, 9, is passed over in favor
  // of the package's width and height. The null and the mix of whole and fractional numbers in
  // children come through unchanged.
  EXPECT_EQ(json::to_string(custom::resolve_custom_screen(custom::CustomScreenListEntry{"p", {}, package})),
            R"golden({"root":{"type":"text","value":"温度 {t}","children":[1,2.5,null]},"size":{"widthM":0.5,"heightM":1e-7}})golden");
  package->document = json::Value(json::Object{});
  // A document without a root gives null for it but keeps the package's size, unlike an entry with
  // no package at all.
  EXPECT_EQ(json::to_string(custom::resolve_custom_screen(custom::CustomScreenListEntry{"q", {}, package})),
            R"golden({"root":null,"size":{"widthM":0.5,"heightM":1e-7}})golden");
}

TEST(WireForms, UpdateRestartAnswer) {
  kvtest::TestServerOptions options;
  options.configure = [](ServerOptions& o) { o.shellHooks = std::make_shared<ShellStandIn>(true); };
  kvtest::TestServer server(options);
  auto r = server.request("POST", "/api/ota/restart");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"golden({"ok":true,"restarting":true})golden");
}

TEST(WireForms, ErrorBody) {
  // The status is carried by the response itself and is not repeated in the body. The message has
  // a quote, a line break and a backslash, each of which must be escaped for the body to be valid
  // JSON.
  const auto e = api_error_response(ApiError{409, "任务 \"a\"\n已结束\\"});
  EXPECT_EQ(static_cast<int>(e.result()), 409);
  EXPECT_EQ(e.body(), R"golden({"ok":false,"message":"任务 \"a\"\n已结束\\"})golden");
  // An empty message is still written, so a client can rely on the key.
  EXPECT_EQ(api_error_response(ApiError{500, ""}).body(), R"golden({"ok":false,"message":""})golden");
  // The same body from a route.
  kvtest::TestServer server;
  // A refused value shows the same body shape coming out of a real request, with the status 400
  // and the message of the check on the style.
  auto r = server.send_json("PUT", "/api/settings/retro-clock", R"({"style":"nixie"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"golden({"ok":false,"message":"时钟样式必须是 hybrid、analog 或 flip"})golden");
}

TEST(WireForms, ForecastReport) {
  // The values are a mix of good and bad ones. A wrong type costs just its own field: the text "x"
  // and the fraction 70.5 for the humidity become null. Numbers are rounded to one decimal, 12.25
  // to 12.3, and -0.04 to -0.0, which keeps its sign. Arrays shorter than the time list leave null
  // in the missing places.
  const char* const full =
      R"({"current":{"temperature_2m":-0.04,"apparent_temperature":"x","relative_humidity_2m":70.5,"weather_code":95,"wind_speed_10m":12.25,"is_day":0},)"
      R"("hourly":{"time":["2024-06-01T13:00","2024-06-01T14:00",5],"temperature_2m":[18.25,null],"precipitation_probability":[20,-3,7]},)"
      R"("daily":{"time":["2024-06-01","2024-02-30"],"temperature_2m_max":[22,1.7e308],"temperature_2m_min":[15],"weather_code":[3,"s"],)"
      R"("sunrise":["2024-06-01T04:51"],"sunset":[7]}})";
  // The last argument is the time of observation and is written as given. The city name comes from
  // the caller too, since the forecast itself does not contain it.
  auto report = weather::parse_forecast("上海 \"浦东\"", *json::parse(full), 1717218000);
  ASSERT_TRUE(report.ok());
  // A time that is not text gives an empty "t" but keeps its row, so the rows stay aligned with
  // the other arrays. A date that does not exist, 30 February, gives an empty day name, the very
  // large maximum becomes null, and an unreadable weather code becomes -1 with the cloudy icon.
  EXPECT_EQ(json::to_string(*report), R"golden({"city":"上海 \"浦东\"","tempC":-0.0,"feelsC":null,"humidity":null,"windKmh":12.3,"code":95,"isDay":false,"textZh":"雷暴","icon":"storm","hourly":[{"t":"13:00","tempC":18.3,"pop":20},{"t":"14:00","tempC":null,"pop":-3},{"t":"","tempC":null,"pop":7}],"daily":[{"d":"周六","maxC":22.0,"minC":15.0,"code":3,"icon":"cloudy"},{"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"}],"sunrise":"04:51","sunset":null,"observedAt":1717218000,"stale":false,"reason":null})golden");
  // One temperature is enough for a report. What is missing falls back: the code to -1 with the
  // text for unknown, isDay to true, and the lists to empty ones.
  auto bare = weather::parse_forecast("x", *json::parse(R"({"current":{"temperature_2m":3}})"), -1);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(json::to_string(*bare), R"golden({"city":"x","tempC":3.0,"feelsC":null,"humidity":null,"windKmh":null,"code":-1,"isDay":true,"textZh":"未知","icon":"cloudy","hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":-1,"stale":false,"reason":null})golden");
  // A cache can hold a report and a later error at the same time. The view then shows the old
  // readings with stale set and the error as the reason, and takes the city from the report, not
  // from the argument.
  weather::WeatherCache cache;
  cache.report = *report;
  cache.error = "HTTP 500";
  EXPECT_EQ(json::to_string(weather::weather_status_view(cache, "ignored")), R"golden({"city":"上海 \"浦东\"","tempC":-0.0,"feelsC":null,"humidity":null,"windKmh":12.3,"code":95,"isDay":false,"textZh":"雷暴","icon":"storm","hourly":[{"t":"13:00","tempC":18.3,"pop":20},{"t":"14:00","tempC":null,"pop":-3},{"t":"","tempC":null,"pop":7}],"daily":[{"d":"周六","maxC":22.0,"minC":15.0,"code":3,"icon":"cloudy"},{"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"}],"sunrise":"04:51","sunset":null,"observedAt":1717218000,"stale":true,"reason":"HTTP 500"})golden");
  // With neither report nor error, the city comes from the argument and the reason is a fixed text
  // for no data.
  EXPECT_EQ(json::to_string(weather::weather_status_view(weather::WeatherCache{}, "空")),
            R"golden({"city":"空","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,"textZh":null,"icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,"stale":true,"reason":"暂无数据"})golden");
}

// 64-bit FNV-1a of the text: any changed byte of a package changes it.
uint64_t fnv1a(std::string_view text) {
  // The start value and the multiplier below are the published constants of the 64-bit variant. An
  // empty text returns the start value.
  uint64_t h = 14695981039346656037ULL;
  // The bytes are read as unsigned. With a signed char, a byte from 128 up, as in the UTF-8 text
  // of the packages, would be sign-extended and change the upper bits of the hash on some
  // platforms.
  for (unsigned char c : text) {
    h ^= c;
    // Multiplying after the xor is what makes it the 1a variant. The product wraps modulo 2 to the
    // power 64, which is well defined for an unsigned type and part of the algorithm.
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(WireForms, BuiltinScreenPackages) {
  const auto packages = custom::builtin_screen_packages(kvtest::source_kinds());
  // Fatal, because packages are read by index below. A package added or removed changes this count
  // and the list of digests.
  ASSERT_EQ(packages.size(), 19u);
  // Stored with CR LF line breaks; compared here without the CRs.
  const auto lf = [](std::string text) {
    // Copies the text without the CR of each CR LF pair. A CR that stands alone is kept, and so
    // shows up as a difference.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      // Reports an LF at the start of the text or without a CR before it, along with its position.
      // The check looks at the input and not at the output, where the CR is already gone. It does
      // not stop the copy, so the comparison with the full text runs as well.
      EXPECT_FALSE(text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) << "a bare LF at " << i;
      out.push_back(text[i]);
    }
    return out;
  };
  // Two packages are compared in full, so that a difference in layout can be read in the failure
  // message. For the others the digests below say that something changed but not what.
  EXPECT_EQ(lf(packages[0].text), R"golden({
  "format": "korvane.screen/1",
  "id": "agent-limits",
  "name": "AI 额度",
  "author": "Korvane",
  "version": "1.0.0",
  "description": "Codex 与 Claude Code 的 5 小时 / 本周额度",
  "tags": [
    "agents",
    "builtin"
  ],
  "size": {
    "widthM": 0.9,
    "heightM": 0.3
  },
  "sources": {
    "agents": {
      "type": "agents"
    }
  },
  "root": {
    "type": "column",
    "gap": 8,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "CODEX",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "metric",
            "label": "5H",
            "value": "{{agents.codex.fiveHour.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.codex.fiveHour.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          },
          {
            "type": "metric",
            "label": "WK",
            "value": "{{agents.codex.weekly.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.codex.weekly.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "CLAUDE",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "metric",
            "label": "5H",
            "value": "{{agents.claude.fiveHour.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.claude.fiveHour.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          },
          {
            "type": "metric",
            "label": "WK",
            "value": "{{agents.claude.weekly.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.claude.weekly.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      }
    ]
  }
}
)golden");
  // Index 7 is the eighth line of the digest list below; the order of the packages is fixed, and
  // inserting one before it would move this comparison to another package.
  EXPECT_EQ(lf(packages[7].text), R"golden({
  "format": "korvane.screen/1",
  "id": "countdown",
  "name": "倒计时",
  "author": "Korvane",
  "version": "1.0.0",
  "description": "目标日期倒数与快速计时器，支持多事件切换",
  "tags": [
    "countdown",
    "timer",
    "builtin"
  ],
  "size": {
    "widthM": 0.8,
    "heightM": 0.3
  },
  "sources": {
    "countdown": {
      "type": "countdown"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{countdown.activeTitle}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{countdown.activeDisplay}}",
        "size": 24,
        "tone": "g100"
      },
      {
        "type": "list",
        "items": "{{countdown.items}}",
        "itemText": "{{item.title}} · {{item.display}}"
      }
    ]
  }
}
)golden");
  std::string digests;
  // Size and hash are taken over the stored bytes, CRs included, so a change of the line breaks
  // alone changes both numbers. The size is in bytes and not in characters, which matters for the
  // Chinese names.
  for (const auto& p : packages) digests += p.id + " " + std::to_string(p.text.size()) + " " + std::to_string(fnv1a(p.text)) + "\n";
  // The lines are compared as one text, so a failure shows which packages differ and also catches
  // a changed order.
  EXPECT_EQ(digests, R"golden(agent-limits 2524 6030847597388242445
weather 1129 14647936821769137013
weather-voxel 1030 1085160146517724279
weather-window 892 18093755014361666651
weather-capsule 896 10364470856295081180
stocks 555 9449646167847328341
pomodoro 1388 18954417394376979
countdown 910 4675427440455966300
retro-clock 953 5148440440149969710
news-ticker 824 12579891712233554940
world-time 1404 12950357808067141027
xmas-tree-voxel 1016 8879960717152934882
voxel-snowman 995 5267239349322454525
voxel-fireplace 1515 10787363291973224429
voxel-desk-cat 1513 16043587970088184540
xmas-tree-anatomy 1059 15874579988786050437
anatomy-orrery 1047 1039737076708634541
anatomy-metronome 1405 10575406340207674083
anatomy-musicbox 1415 18422891070363779261
)golden");
}

// The settings and refresh answers wrap the views that the plain reads give right after.
TEST_F(WireFormsServer, NewsAndStocksAnswers) {
  // The codes come back without the spaces around them: " sh600519 " is saved as sh600519.
  const std::string stocks = body("PUT", "/api/settings/stocks", R"({"codes":[" sh600519 ","sz000001"]})");
  // The expected text is put together from a read made after the save is complete, so the saved
  // answer has to contain the very text that the plain read gives, whatever the values are.
  EXPECT_EQ(stocks, R"golden({"ok":true,"codes":["sh600519","sz000001"],"stocks":)golden" + body("GET", "/api/stocks") + "}");
  const std::string news = body("PUT", "/api/settings/news", R"({"sources":["v2ex"],"mode":"carousel"})");
  // Two reads supply the parts: the settings under config and the news view under news. Nothing
  // may change the news between the save and these reads, or the two texts would differ.
  EXPECT_EQ(news, R"golden({"ok":true,"config":)golden" + body("GET", "/api/settings/news") + R"golden(,"news":)golden" +
                      body("GET", "/api/news") + "}");
  // The refresh is posted without a body, and its answer has the news view but no config, unlike
  // the one for saved settings.
  const std::string refreshed = body("POST", "/api/news/refresh");
  EXPECT_EQ(refreshed, R"golden({"ok":true,"news":)golden" + body("GET", "/api/news") + "}");
}

}  // namespace
