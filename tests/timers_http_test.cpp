// The timer endpoints and the timer tick on the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/json_access.hpp"
#include "support/test_server.hpp"
#include "timers/area.hpp"
#include "timers/tick.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kv::json::Value;
using kvtest::TestServer;
using kvtest::WsClient;

namespace {

using kvtest::strict::at;
using kvtest::strict::parse;

// The stored section of "state.json" as it is on disk.
Value stored(const TestServer& server, std::string_view section) {
  // The file is read again on each call, so a test sees what reached the disk and not what the
  // server holds in memory.
  return at(parse(kvtest::read_text(server.data_dir() / "state.json")), section);
}

// Prepares a state through the server's own change path, with publishing off. The assertion sits
// in a void helper: when it fails it ends this helper, but the calling test goes on.
void change_store(const TestServer& server, const std::function<void(kv::PersistentState&)>& fn) {
  auto r = server.state()->change<std::monostate>(
      {.publish = false}, [&](kv::PersistentState& s) -> kv::server::Done {
        fn(s);
        return std::monostate{};
      });
  ASSERT_TRUE(std::holds_alternative<std::monostate>(r));
}

// Tests that expect a custom.data message call this first. Without a screen for the package, an
// ended pomodoro phase sends just its toast, as the retry test at the end relies on.
void place_custom_screen(const TestServer& server, const std::string& package_id) {
  change_store(server, [&](kv::PersistentState& s) {
    kv::Screen screen;
    screen.id = "timers-" + package_id;
    screen.kind = kv::ScreenKind::Custom;
    screen.customId = package_id;
    s.screens.push_back(screen);
  });
}

// Makes "state.json" impossible to replace (a folder in its place) until restored.
class BrokenStateFile {
 public:
  explicit BrokenStateFile(const TestServer& server) : path_(server.data_dir() / "state.json") {
    // The content has to be read before the file is removed, because restore() writes it back from
    // this copy.
    saved_ = kvtest::read_text(path_);
    fs::remove(path_);
    // The inner folder keeps the outer one non-empty, so neither a rename over the path nor a
    // plain remove of it succeeds.
    fs::create_directories(path_ / "blocker");
  }
  ~BrokenStateFile() { restore(); }
  void restore() {
    // Runs once only. A second run, for instance from the destructor after an explicit call, would
    // overwrite whatever the server had saved in between.
    if (restored_) return;
    restored_ = true;
    fs::remove_all(path_);
    kvtest::write_text(path_, saved_);
  }

 private:
  fs::path path_;
  std::string saved_;
  bool restored_ = false;
};

// Everything the broadcast channel carries from now on, without waiting.
class Listener {
 public:
  // Subscribing happens here, so where a test creates its listener matters: messages from the
  // setup before that point are not seen.
  explicit Listener(const TestServer& server) : rx_(server.state()->broadcast->subscribe()) {}
  ~Listener() { rx_->close(); }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // try_recv gives nothing once the queue is empty, which ends the loop. Items that hold
    // something other than a message are taken out and skipped.
    while (auto item = rx_->try_recv())
      if (auto* msg = std::get_if<kv::server::MessagePtr>(&*item)) out.push_back((*msg)->text);
    return out;
  }

 private:
  std::shared_ptr<kv::server::BroadcastReceiver> rx_;
};

// The tick loop on the server's runtime, cancelled when the test ends.
class TickLoop {
 public:
  // Declare it after the server in a test, so that it is destroyed first and the loop ends while
  // the server still runs. The strand is built from the state before the body moves the state into
  // the coroutine.
  explicit TickLoop(std::shared_ptr<kv::server::AppState> state)
      : strand_(asio::make_strand(state->runtime->executor())) {
    // The coroutine runs on the strand because a cancellation signal is not thread-safe: its slot
    // is used by the coroutine, so emitting has to be serialised with it. The completion handler
    // fulfils the promise however the loop ends.
    asio::co_spawn(strand_, kv::timers::timer_tick_loop(std::move(state)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }
  ~TickLoop() {
    // Posted to the strand instead of being emitted from the test's thread, which could run at the
    // same time as the coroutine.
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    // The signal and the promise are members, so they must outlive the coroutine. The wait gives
    // it up to five seconds to finish before they go.
    done_future_.wait_for(std::chrono::seconds(5));
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::promise<void> done_;
  // Initialised from done_, so it must stay declared below it: members are initialised in the
  // order of their declaration.
  std::future<void> done_future_ = done_.get_future();
};

kvtest::HttpResult post(const TestServer& s, const std::string& path, const std::string& body) {
  return s.send_json("POST", path, body);
}
kvtest::HttpResult put(const TestServer& s, const std::string& path, const std::string& body) {
  return s.send_json("PUT", path, body);
}

// The message is pasted in without JSON escaping, so it suits only texts without quotes,
// backslashes or control characters. Comparing whole bodies also fixes the order of the fields.
std::string error_body(const std::string& message) { return "{\"ok\":false,\"message\":\"" + message + "\"}"; }

// A table of refused requests: each answers its status, and its message when one is given.
struct Refusal {
  const char* body;
  int status;
  const char* message;
};

void expect_refusals(const TestServer& s, const std::string& method, const std::string& path,
                     std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    // Any method other than PUT is sent as POST.
    auto r = method == "PUT" ? put(s, path, c.body) : post(s, path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.message) {
      EXPECT_EQ(r.body, error_body(c.message)) << c.body;
    }
  }
}

}  // namespace

// ---- pomodoro ------------------------------------------------------------------------------

TEST(PomodoroHttp, ViewActionsAndRefusals) {
  TestServer server;
  auto fresh = server.get("/api/pomodoro");
  ASSERT_EQ(fresh.status, 200);
  Value v = parse(fresh.body);
  EXPECT_EQ(at(v, "displayTime").as_string(), "25:00");
  EXPECT_EQ(at(v, "status").as_string(), "idle");

  // Spaces around the action are trimmed, while its case counts: "Start" is refused below, with
  // the name quoted as it was sent.
  auto started = post(server, "/api/pomodoro/action", "{\"action\":\" start \"}");
  ASSERT_EQ(started.status, 200) << started.body;
  // Comparing the raw beginning of the body fixes the order of the fields, which a parsed value
  // would not show.
  EXPECT_EQ(started.body.rfind("{\"ok\":true,\"pomodoro\":{\"phase\":\"focus\"", 0), 0u) << started.body;
  EXPECT_EQ(at(at(parse(started.body), "pomodoro"), "status").as_string(), "running");
  EXPECT_EQ(at(stored(server, "pomodoro"), "status").as_string(), "running");

  auto capital = post(server, "/api/pomodoro/action", "{\"action\":\"Start\"}");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, error_body("不支持的番茄钟动作「Start」（start / pause / toggle / reset / skip）"));

  EXPECT_EQ(post(server, "/api/pomodoro/action", "{}").status, 422);
  // A key given twice is refused even though both values agree; the parser does not pick one of
  // them.
  EXPECT_EQ(post(server, "/api/pomodoro/action", "{\"action\":\"skip\",\"action\":\"skip\"}").status, 422);
  // The body itself is valid. Sent with plain request instead of send_json it is turned away for
  // its media type, before the action is looked at.
  EXPECT_EQ(server.request("POST", "/api/pomodoro/action", "{\"action\":\"skip\"}").status, 415);
  // Several of the refused requests asked for a skip, so a phase still at focus shows that none of
  // them took effect.
  EXPECT_EQ(at(stored(server, "pomodoro"), "phase").as_string(), "focus");
}

TEST(PomodoroHttp, SkipAnnouncesTheNextPhaseToEverySession) {
  TestServer server;
  place_custom_screen(server, "pomodoro");
  WsClient ui(server.port(), "/ws/ui");
  // Waiting for the snapshot makes sure the session is connected before the skip; otherwise its
  // messages could be sent before anyone listens.
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  auto skipped = post(server, "/api/pomodoro/action", "{\"action\":\"skip\"}");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  Value view = at(parse(skipped.body), "pomodoro");
  EXPECT_EQ(at(view, "phase").as_string(), "short_break");
  // A skipped focus phase does not count as a completed cycle. One that runs out does, as the next
  // test shows with a count of 1.
  EXPECT_EQ(at(view, "completedCycles").as_uint(), 0u);

  auto data = ui.recv_type("custom.data");
  ASSERT_TRUE(data);
  Value msg = parse(*data);
  EXPECT_EQ(at(msg, "customId").as_string(), "pomodoro");
  EXPECT_EQ(at(msg, "source").as_string(), "pomodoro");
  // The socket carries the same view as the HTTP answer, so the two can be compared as whole
  // values.
  EXPECT_EQ(at(msg, "data"), view);
  auto toast = ui.recv_type("dock.toast");
  ASSERT_TRUE(toast);
  // A skip by hand announces itself with level "info"; the same text sent by the timer tick has
  // level "ok".
  EXPECT_EQ(*toast, "{\"type\":\"dock.toast\",\"level\":\"info\",\"text\":\"番茄钟专注完成，休息 5 分钟\",\"durationMs\":2400}");
}

TEST(PomodoroHttp, ExpiredPhaseIsShownMovedOnAndSavedBeforeARefusal) {
  TestServer server;
  change_store(server, [](kv::PersistentState& s) {
    s.pomodoro.status = kv::PomodoroStatus::Running;
    // One millisecond in the past, so the phase has already run out when the first request arrives
    // and the test need not wait.
    s.pomodoro.endsAtMs = kv::now_ms() - 1;
  });
  // Reading shows the next phase in a copy.
  EXPECT_EQ(at(parse(server.get("/api/pomodoro").body), "phase").as_string(), "short_break");
  // The GET above answered short_break, but the file still says focus: reading must not write.
  EXPECT_EQ(at(stored(server, "pomodoro"), "phase").as_string(), "focus");

  Listener listener(server);
  // The unknown action is refused, yet the expired phase is moved on and saved first. A 400 from
  // this endpoint therefore does not mean that the file is unchanged.
  auto refused = post(server, "/api/pomodoro/action", "{\"action\":\"bogus\"}");
  EXPECT_EQ(refused.status, 400);
  Value p = stored(server, "pomodoro");
  EXPECT_EQ(at(p, "phase").as_string(), "short_break");
  EXPECT_EQ(at(p, "completedCycles").as_uint(), 1u);
  EXPECT_TRUE(listener.drain().empty()) << "a refused action publishes nothing";
}

TEST(PomodoroHttp, SettingsChangeAndARefusedOneChangesNothing) {
  TestServer server;
  // The label starts with an ideographic space (U+3000) and ends with a plain one; both are
  // trimmed, so trimming is not limited to ASCII.
  auto thirty = put(server, "/api/settings/pomodoro", "{\"focusMins\":30,\"label\":\"\\u3000写作 \"}");
  ASSERT_EQ(thirty.status, 200) << thirty.body;
  Value view = at(parse(thirty.body), "pomodoro");
  // An idle timer takes on the new length at once: 30 * 60 = 1800 seconds.
  EXPECT_EQ(at(view, "remainingSecs").as_uint(), 1800u);
  EXPECT_EQ(at(view, "displayTime").as_string(), "30:00");
  EXPECT_EQ(at(view, "label").as_string(), "写作");

  // Recorded after the accepted change, so the refusals are compared with the 30 minute settings.
  // The timer is idle, so the view does not count down between the two reads.
  const std::string before = kvtest::read_text(server.data_dir() / "state.json");
  const Value before_view = parse(server.get("/api/pomodoro").body);
  Listener listener(server);
  // Rows with a message can be read but break a range or a text rule; those with 422 do not fit
  // the field's type, such as -1 or a string for the minutes. Two rows pair a valid field with a
  // bad one, to show that the valid half is not applied.
  expect_refusals(server, "PUT", "/api/settings/pomodoro", {
      {"{\"focusMins\":45,\"shortBreakMins\":0}", 400, "短休息时长需在 1 ~ 60 分钟之间"},
      {"{\"focusMins\":181}", 400, "专注时长需在 1 ~ 180 分钟之间"},
      {"{\"cyclesBeforeLong\":3,\"label\":\"a\\u0007b\"}", 400, "专注标签不能包含控制字符"},
      {"{\"focusMins\":-1}", 422, nullptr},
      {"{\"label\":null,\"focusMins\":\"5\"}", 422, nullptr},
  });
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), before);
  EXPECT_EQ(parse(server.get("/api/pomodoro").body), before_view);
  EXPECT_TRUE(listener.drain().empty());

  EXPECT_EQ(server.get("/api/settings/pomodoro").status, 405);
}

TEST(PomodoroHttp, FailedSaveAnswers500AndKeepsTheState) {
  TestServer server;
  Listener listener(server);
  {
    BrokenStateFile broken(server);
    auto r = post(server, "/api/pomodoro/action", "{\"action\":\"start\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("无法保存或读取本地数据"));
  }
  // Asked after the file is back in place: the start that could not be saved must not linger in
  // memory either.
  EXPECT_EQ(at(parse(server.get("/api/pomodoro").body), "status").as_string(), "idle");
  EXPECT_TRUE(listener.drain().empty());
}

// ---- countdowns ----------------------------------------------------------------------------

TEST(CountdownHttp, ViewAndActions) {
  TestServer server;
  Value fresh = parse(server.get("/api/countdown").body);
  EXPECT_EQ(at(fresh, "activeId").as_string(), "cd-newyear");
  EXPECT_EQ(at(fresh, "items").as_array().size(), 2u);

  // A null title counts as no title, so one is made from the length: 5400 / 60 = 90 minutes. From
  // one hour upwards the display gains an hours part, here 01:30:00.
  auto quick = post(server, "/api/countdown/action", "{\"action\":\" quick_start \",\"durationSecs\":5400,\"title\":null}");
  ASSERT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(quick.body.rfind("{\"ok\":true,\"countdown\":{\"activeId\":\"cd-quick\"", 0), 0u) << quick.body;
  Value view = at(parse(quick.body), "countdown");
  EXPECT_EQ(at(view, "activeTitle").as_string(), "计时 90 分钟");
  EXPECT_EQ(at(view, "activeDisplay").as_string(), "01:30:00");
  Value item = stored(server, "countdown");
  EXPECT_EQ(at(at(item, "items").as_array()[1], "status").as_string(), "running");

  // A null id means the active item. The quick start has just made cd-quick active, so that is the
  // one paused.
  auto paused = post(server, "/api/countdown/action", "{\"action\":\"pause\",\"id\":null}");
  ASSERT_EQ(paused.status, 200);
  EXPECT_EQ(at(at(at(parse(paused.body), "countdown"), "items").as_array()[1], "status").as_string(), "paused");

  // The two lengths lie just outside the allowed range: 9 is one below 10 seconds, and 604801 is
  // one above 7 * 86400 = 604800. Unlike these, -1 and 1.5 cannot be read as a whole number of
  // seconds and answer 422.
  expect_refusals(server, "POST", "/api/countdown/action", {
      {"{\"action\":\"select\",\"id\":\"nope\"}", 400, "倒计时项不存在"},
      {"{\"action\":\"start\",\"id\":\"cd-newyear\"}", 400, "目标日期倒计时不支持启停操作"},
      {"{\"action\":\"quick_start\",\"durationSecs\":9}", 400, "快速计时时长需在 10 秒 ~ 7 天之间"},
      {"{\"action\":\"quick_start\",\"durationSecs\":604801}", 400, "快速计时时长需在 10 秒 ~ 7 天之间"},
      {"{\"action\":\"Start\",\"id\":\"cd-quick\"}", 400,
       "不支持的倒计时动作「Start」（start / pause / toggle / reset / select / quick_start）"},
      {"{\"action\":\"start\",\"durationSecs\":-1}", 422, nullptr},
      {"{\"action\":\"start\",\"durationSecs\":1.5}", 422, nullptr},
      {"{\"id\":\"cd-quick\"}", 422, nullptr},
  });

  auto selected = post(server, "/api/countdown/action", "{\"action\":\"select\",\"id\":\"cd-newyear\"}");
  ASSERT_EQ(selected.status, 200);
  EXPECT_EQ(at(stored(server, "countdown"), "activeId").as_string(), "cd-newyear");
}

TEST(CountdownHttp, ExpiredTimerIsShownDoneAndEndedBeforeARefusal) {
  TestServer server;
  change_store(server, [](kv::PersistentState& s) {
    // Index 1 is the quick timer of the default list; index 0 is the new year's date, which has no
    // start or stop.
    auto& q = s.countdown.items.at(1);
    q.status = kv::CountdownStatus::Running;
    q.endsAtMs = kv::now_ms() - 1;
  });
  // The view works out the end of the timer while answering, without saving it; the list settings
  // below still report it as running.
  Value shown = at(parse(server.get("/api/countdown").body), "items").as_array()[1];
  EXPECT_EQ(at(shown, "status").as_string(), "done");
  EXPECT_TRUE(at(shown, "finished").as_bool());
  EXPECT_DOUBLE_EQ(at(shown, "progress").as_double(), 1.0);
  EXPECT_EQ(at(shown, "display").as_string(), "00:00");
  // The list settings show the record as stored, before any tick.
  EXPECT_EQ(at(at(parse(server.get("/api/settings/countdown").body), "items").as_array()[1], "status").as_string(),
            "running");

  // The id does not exist, so the selection is refused, but the expired timer is ended and saved
  // on the way, as with the pomodoro.
  EXPECT_EQ(post(server, "/api/countdown/action", "{\"action\":\"select\",\"id\":\"none\"}").status, 400);
  EXPECT_EQ(at(at(stored(server, "countdown"), "items").as_array()[1], "status").as_string(), "done");
}

TEST(CountdownHttp, ListSettingsPutWithEachMessage) {
  TestServer server;
  // Joins the JSON as plain text: `rest` must be empty or begin with a comma, and a title may
  // carry JSON escapes, so a\\tb reaches the server as a tab between two letters.
  auto item = [](const std::string& id, const std::string& title, const std::string& rest) {
    return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\"" + rest + "}";
  };
  const std::string timer = ",\"mode\":\"timer\",\"durationSecs\":60";
  std::string seven = "{\"items\":[";
  // Builds i0 to i6, one item more than the six allowed. Every item is valid in itself, so the
  // number alone causes the refusal.
  for (int i = 0; i < 7; ++i) seven += (i ? "," : "") + item("i" + std::to_string(i), "t", timer);
  seven += "]}";
  struct Case {
    std::string body;
    std::string message;
  };
  // Each body breaks a single rule, so its message is the only one that can come back. Titles are
  // quoted trimmed: " 茶 " appears as 「茶」.
  const Case cases[] = {
      {seven, "倒计时最多 6 项"},
      {"{\"items\":[" + item("Tea", "t", timer) + "]}", "倒计时 ID「Tea」无效"},
      {"{\"items\":[" + item("a", "a\\tb", timer) + "]}", "倒计时标题需为 1 ~ 24 个有效字符"},
      {"{\"items\":[" + item("a", " 茶 ", ",\"mode\":\"timer\",\"durationSecs\":9") + "]}",
       "定时倒计时「茶」时长需在 10 秒 ~ 7 天之间"},
      {"{\"items\":[" + item("a", "年", "") + "]}", "目标倒计时「年」缺少目标时间"},
      {"{\"items\":[" + item("a", "t", timer) + "," + item("a", "u", timer) + "]}", "倒计时 ID「a」重复"},
  };
  const std::string before = kvtest::read_text(server.data_dir() / "state.json");
  for (const Case& c : cases) {
    auto r = put(server, "/api/settings/countdown", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body(c.message));
  }
  // These do not fit the record's shape: a missing id, an unknown mode, a null activeId and an
  // unknown status. They answer 422, where a broken rule about values answers 400.
  for (const char* body : {"{\"items\":[{\"title\":\"t\"}]}", "{\"items\":[{\"id\":\"a\",\"title\":\"t\",\"mode\":\"x\"}]}",
                           "{\"activeId\":null}", "{\"items\":[{\"id\":\"a\",\"title\":\"t\",\"status\":\"over\"}]}"}) {
    EXPECT_EQ(put(server, "/api/settings/countdown", body).status, 422) << body;
  }
  EXPECT_EQ(kvtest::read_text(server.data_dir() / "state.json"), before);

  // An empty list is valid and leaves no countdown at all. It differs from a body without `items`,
  // which brings back the two defaults at the end of this test.
  auto empty = put(server, "/api/settings/countdown", "{\"items\":[]}");
  ASSERT_EQ(empty.status, 200);
  Value ev = at(parse(empty.body), "countdown");
  EXPECT_EQ(at(ev, "activeTitle").as_string(), "暂无倒计时");
  EXPECT_EQ(at(ev, "activeDisplay").as_string(), "--:--");

  // One minute ago, so the item with this target date comes back as done straight from the PUT.
  const int64_t past = kv::now_ms() - 60'000;
  auto ok = put(server, "/api/settings/countdown",
                "{\"activeId\":\"zzz\",\"updatedAt\":1,\"items\":[" + item(" tea ", "\\t茶\\t", timer) + "," +
                    item("b", "过去", ",\"targetAtMs\":" + std::to_string(past)) + "]}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Value view = at(parse(ok.body), "countdown");
  // The id "zzz" matches no item, so the first one becomes active. Its id keeps the spaces it was
  // sent with.
  EXPECT_EQ(at(view, "activeId").as_string(), " tea ");
  EXPECT_EQ(at(at(view, "items").as_array()[1], "status").as_string(), "done");
  Value got = parse(server.get("/api/settings/countdown").body);
  EXPECT_EQ(at(got, "activeId").as_string(), " tea ");
  // The tabs at the ends pass the title check, though one in the middle was refused above. The
  // title is stored as sent, not trimmed.
  EXPECT_EQ(at(at(got, "items").as_array()[0], "title").as_string(), "\t茶\t");
  EXPECT_EQ(at(got, "updatedAt"), at(view, "updatedAt"));
  EXPECT_EQ(at(at(got, "items").as_array()[0], "status").as_string(), "idle");

  auto defaults = put(server, "/api/settings/countdown", "{}");
  ASSERT_EQ(defaults.status, 200);
  Value dv = at(parse(defaults.body), "countdown");
  EXPECT_EQ(at(dv, "activeId").as_string(), "cd-newyear");
  EXPECT_EQ(at(dv, "items").as_array().size(), 2u);
}

// ---- retro clock ----------------------------------------------------------------------------

TEST(RetroClockHttp, PutReplacesAllFourAndRefusesBadValues) {
  TestServer server;
  place_custom_screen(server, "retro-clock");
  auto set = put(server, "/api/settings/retro-clock",
                 "{\"style\":\"analog\",\"showSeconds\":false,\"hour24\":false,\"motion\":\"tick\"}");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body,
            "{\"ok\":true,\"retroClock\":{\"style\":\"analog\",\"showSeconds\":false,\"hour24\":false,\"motion\":\"tick\"}}");
  EXPECT_EQ(server.get("/api/settings/retro-clock").body,
            "{\"style\":\"analog\",\"showSeconds\":false,\"hour24\":false,\"motion\":\"tick\"}");

  // Created after the accepted PUT, so the list holds only what the refusals and the later
  // requests send.
  Listener listener(server);
  // Values are matched exactly, without trimming or folding case, unlike the trimmed timer
  // actions. When style and motion are both wrong, the message is the one about the style. A null
  // is not taken as a missing field and answers 422.
  expect_refusals(server, "PUT", "/api/settings/retro-clock", {
      {"{\"style\":\"Flip\"}", 400, "时钟样式必须是 hybrid、analog 或 flip"},
      {"{\"style\":\" flip\"}", 400, "时钟样式必须是 hybrid、analog 或 flip"},
      {"{\"style\":\"x\",\"motion\":\"y\"}", 400, "时钟样式必须是 hybrid、analog 或 flip"},
      {"{\"motion\":\"Tick\"}", 400, "走针方式必须是 sweep 或 tick"},
      {"{\"showSeconds\":null}", 422, nullptr},
      {"{\"style\":null}", 422, nullptr},
  });
  EXPECT_TRUE(listener.drain().empty());
  EXPECT_EQ(at(stored(server, "retroClock"), "motion").as_string(), "tick");

  // Sends only the style. The other three do not keep the earlier false, false and tick but return
  // to their defaults, since a PUT replaces the whole record.
  auto flip = put(server, "/api/settings/retro-clock", "{\"style\":\"flip\"}");
  ASSERT_EQ(flip.status, 200);
  EXPECT_EQ(server.get("/api/settings/retro-clock").body,
            "{\"style\":\"flip\",\"showSeconds\":true,\"hour24\":true,\"motion\":\"sweep\"}");
  std::vector<std::string> sent = listener.drain();
  ASSERT_EQ(sent.size(), 1u) << "one custom.data and no snapshot";
  EXPECT_EQ(sent[0],
            "{\"type\":\"custom.data\",\"customId\":\"retro-clock\",\"source\":\"retro_clock\",\"data\":{\"style\":\"flip\","
            "\"showSeconds\":true,\"hour24\":true,\"motion\":\"sweep\"}}");

  {
    BrokenStateFile broken(server);
    // An empty object is a valid request here, so the 500 can come only from the save.
    auto failed = put(server, "/api/settings/retro-clock", "{}");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, error_body("无法保存或读取本地数据"));
  }
  EXPECT_EQ(at(parse(server.get("/api/settings/retro-clock").body), "style").as_string(), "flip");
  EXPECT_TRUE(listener.drain().empty());
}

// ---- the timer tick --------------------------------------------------------------------------

TEST(TimerTickHttp, EndedPhaseAndTimerAreSavedAndAnnouncedWithinASecond) {
  TestServer server;
  place_custom_screen(server, "pomodoro");
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  // Far enough ahead for the loop to be running before it passes. Both timers share it, so their
  // ends and the order of their messages can be checked together.
  const int64_t deadline = kv::now_ms() + 1200;
  change_store(server, [&](kv::PersistentState& s) {
    s.pomodoro.status = kv::PomodoroStatus::Running;
    s.pomodoro.remainingSecs = 2;
    s.pomodoro.endsAtMs = deadline;
    auto& q = s.countdown.items.at(1);
    q.status = kv::CountdownStatus::Running;
    q.endsAtMs = deadline;
  });
  TickLoop loop(server.state());

  std::vector<std::string> toasts;
  std::optional<std::string> data;
  int64_t first_toast_at = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (toasts.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    auto frame = ui.recv(std::chrono::milliseconds(500));
    // A silent half second is no failure; only the five second limit ends the wait early.
    if (!frame) continue;
    Value msg = parse(*frame);
    const std::string type = at(msg, "type").as_string();
    if (type == "custom.data") {
      // Holds for the first toast only, which is the pomodoro's: a screen must have the new phase
      // before the message about it appears.
      EXPECT_TRUE(toasts.empty()) << "custom data comes before the toast";
      data = *frame;
    } else if (type == "dock.toast") {
      if (toasts.empty()) first_toast_at = kv::now_ms();
      toasts.push_back(at(msg, "text").as_string());
      EXPECT_EQ(at(msg, "level").as_string(), "ok");
      EXPECT_EQ(at(msg, "durationMs").as_uint(), 2400u);
    }
  }
  // The order is part of the check: the pomodoro is announced before the countdown, although both
  // ended at the same moment.
  ASSERT_EQ(toasts, (std::vector<std::string>{"番茄钟专注完成，休息 5 分钟", "倒计时结束：快速计时 15 分钟"}));
  EXPECT_GE(first_toast_at, deadline);
  // Leaves one second for the gap between ticks and 800 ms for a slow machine.
  EXPECT_LT(first_toast_at - deadline, 1800) << "announced within about a second of the deadline";
  ASSERT_TRUE(data);
  EXPECT_EQ(at(at(parse(*data), "data"), "phase").as_string(), "short_break");

  Value p = stored(server, "pomodoro");
  EXPECT_EQ(at(p, "phase").as_string(), "short_break");
  // The break is set up but does not start by itself. The focus phase ran to its end, so it counts
  // as one cycle.
  EXPECT_EQ(at(p, "status").as_string(), "idle");
  EXPECT_EQ(at(p, "completedCycles").as_uint(), 1u);
  EXPECT_EQ(at(at(stored(server, "countdown"), "items").as_array()[1], "status").as_string(), "done");
}

// A countdown running on its own, with the pomodoro idle: the tick ends it too.
TEST(TimerTickHttp, ACountdownRunningAloneEndsOnTheTick) {
  TestServer server;
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  const int64_t deadline = kv::now_ms() + 1200;
  change_store(server, [&](kv::PersistentState& s) {
    // Guards the point of the test: with a running pomodoro, a tick that looked only at the
    // pomodoro could pass unnoticed. An assertion may stand in this lambda because it returns
    // void.
    ASSERT_NE(s.pomodoro.status, kv::PomodoroStatus::Running);
    auto& q = s.countdown.items.at(1);
    q.status = kv::CountdownStatus::Running;
    q.endsAtMs = deadline;
  });
  TickLoop loop(server.state());

  std::optional<std::string> toast;
  int64_t toast_at = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!toast && std::chrono::steady_clock::now() < give_up) {
    auto frame = ui.recv(std::chrono::milliseconds(500));
    // Other messages are passed over, so the loop ends on the first toast or at the time limit.
    if (!frame || at(parse(*frame), "type").as_string() != "dock.toast") continue;
    toast = at(parse(*frame), "text").as_string();
    toast_at = kv::now_ms();
  }
  ASSERT_TRUE(toast) << "no toast within 5 s";
  EXPECT_EQ(*toast, "倒计时结束：快速计时 15 分钟");
  EXPECT_GE(toast_at, deadline);
  EXPECT_LT(toast_at - deadline, 1800) << "announced within about a second of the deadline";
  EXPECT_EQ(at(at(stored(server, "countdown"), "items").as_array()[1], "status").as_string(), "done");
  EXPECT_EQ(at(stored(server, "pomodoro"), "status").as_string(), "idle");
}

TEST(TimerTickHttp, IdleTicksWriteNothingAndAFailedSaveIsRetried) {
  TestServer server;
  auto state = server.state();
  const fs::path file = server.data_dir() / "state.json";
  Listener listener(server);

  // Nothing running: no write, no message.
  const auto written = fs::last_write_time(file);
  // Sets the ticks apart from the recorded write time, so that a needless rewrite would show as a
  // newer one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The tick is called directly, without the loop, so the test decides when each one happens.
  kv::timers::run_timer_tick(*state);
  kv::timers::run_timer_tick(*state);
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_TRUE(listener.drain().empty());

  change_store(server, [](kv::PersistentState& s) {
    s.pomodoro.status = kv::PomodoroStatus::Running;
    s.pomodoro.endsAtMs = kv::now_ms() - 1;
  });
  {
    BrokenStateFile broken(server);
    kv::timers::run_timer_tick(*state);
    // Nothing may be announced before it is saved, or the retry would announce it a second time.
    EXPECT_TRUE(listener.drain().empty());
    // The phase has to stay running in memory after the failed save, because that is what makes
    // the next tick try again.
    EXPECT_EQ(state->persisted().pomodoro.status, kv::PomodoroStatus::Running);
  }
  kv::timers::run_timer_tick(*state);
  std::vector<std::string> sent = listener.drain();
  // Just the toast: no pomodoro screen was placed in this test, so no custom.data goes with it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "{\"type\":\"dock.toast\",\"level\":\"ok\",\"text\":\"番茄钟专注完成，休息 5 分钟\",\"durationMs\":2400}");
  kv::timers::run_timer_tick(*state);
  EXPECT_TRUE(listener.drain().empty()) << "announced once";
  EXPECT_EQ(at(stored(server, "pomodoro"), "phase").as_string(), "short_break");
}

TEST(TimerTickHttp, SpawnedLoopEndsAfterItsHandleIsAborted) {
  TestServer server;
  auto state = server.state();
  const long baseline = state.use_count();
  kv::server::TaskHandle handle;
  kv::timers::spawn_timer_tick_loop(state, handle);
  // Checked straight after the spawn, without a wait: the loop holds its reference to the state
  // from the start.
  EXPECT_GT(state.use_count(), baseline);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  handle.abort();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Aborting does not wait for the loop to end, so the count is polled until the loop has let go
  // of the state, for three seconds at most.
  while (state.use_count() > baseline && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state.use_count(), baseline);
}
