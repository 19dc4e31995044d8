// The weather and world-time endpoints and the weather refresh loop on the real server,
// against a fake forecast and place-search service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "feeds/area.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"
#include "support/feeds.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "weather/area.hpp"

using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::FakeReply;
using kvtest::TestServer;
using kvtest::WsClient;
using namespace std::chrono_literals;

namespace {

using kvtest::strict::at;
using kvtest::strict::parse;

// Builds the exact path and query the server is expected to request. The coordinates are passed as
// text because their formatting is part of the check: latitude 10 must be sent as "10", not
// "10.0".
std::string forecast_target(const std::string& lat, const std::string& lon) {
  return "/v1/forecast?latitude=" + lat + "&longitude=" + lon +
         "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
         "&hourly=temperature_2m,precipitation_probability"
         "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
         "&forecast_hours=12&forecast_days=3&timezone=auto";
}

// The coordinates of the city used when none has been saved, which the settings endpoint names as
// 上海.
const std::string kDefaultTarget = forecast_target("31.22222", "121.45806");

// The readings are picked to show rounding to one decimal: 24.04 becomes 24.0, 8.36 becomes 8.4,
// 28.16 becomes 28.2, and the tie 25.25 goes up to 25.3. The day 2024-06-03 is a Monday, which
// gives the label 周一.
const std::string kForecast =
    R"({"current":{"temperature_2m":24.04,"apparent_temperature":25.25,"relative_humidity_2m":55,)"
    R"("weather_code":1,"wind_speed_10m":8.36,"is_day":1},)"
    R"("hourly":{"time":["2024-06-01T13:00"],"temperature_2m":[24.0],"precipitation_probability":[10]},)"
    R"("daily":{"time":["2024-06-03"],"temperature_2m_max":[28.16],"temperature_2m_min":[20],)"
    R"("weather_code":[0],"sunrise":["2024-06-01T04:51"],"sunset":["2024-06-01T18:59"]}})";

// The default display settings as they appear at the end of a weather view. Bodies are compared as
// whole strings, so the key order matters.
const std::string kDisplay = R"("display":{"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})";

// The view shown when there is no report: readings are null, lists are empty, and stale is true
// with a reason. Both arguments are pasted in without JSON escaping, so they must not contain
// quotes or backslashes.
std::string placeholder(const std::string& city, const std::string& reason) {
  return R"({"city":")" + city +
         R"(","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,"textZh":null,)"
         R"("icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,"stale":true,"reason":")" +
         reason + "\"," + kDisplay + "}";
}

// Moves the cache's last attempt to a chosen time, so a test can age the cache by minutes without
// waiting.
void set_last_attempt(const TestServer& server, int64_t at_secs) {
  kv::weather::weather_feed(*server.state()).cache.with([&](kv::weather::WeatherCache& c) { c.lastAttemptAt = at_secs; });
}

// Counts forecast requests alone, leaving out place searches. Calling rfind with position 0 is a
// starts-with test.
size_t forecast_requests(const FakeHttpService& svc) {
  size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.target.rfind("/v1/forecast?", 0) == 0) ++n;
  return n;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A fake forecast and place-search service, with the server's addresses pointing at it.
class WeatherHttp : public ::testing::Test {
 protected:
  // Declared first because both addresses below are taken from it; it therefore also outlives
  // them.
  FakeHttpService svc;
  // Tests create their server in the test body, after the fixture's members, so both variables are
  // already set when the server starts.
  kvtest::ScopedEnv weatherUrl{"KORVANE_WEATHER_URL", svc.base()};
  // The trailing slash is deliberate input: the search test expects a target of "/v1/search", so
  // joining the address and the path must not give two slashes.
  kvtest::ScopedEnv geocodingUrl{"KORVANE_GEOCODING_URL", svc.base() + "/"};
};

}  // namespace

TEST_F(WeatherHttp, FirstReadFetchesTheDefaultCityThenTheCacheAnswersFor899Seconds) {
  svc.set(kDefaultTarget, FakeReply{200, "application/json", kForecast});
  TestServer server(kvtest::online_server());

  const int64_t before = kv::feeds::now_secs();
  auto first = server.get("/api/weather");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type").value_or(""), "application/json");
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, kDefaultTarget);
  EXPECT_EQ(svc.requests()[0].header("user-agent"), "Korvane/0.2.8");
  Value view = parse(first.body);
  // The time of the fetch cannot be known beforehand, so it is read from the answer, checked
  // against the clock, and then put into the expected text.
  const auto observed = static_cast<int64_t>(at(view, "observedAt").as_double());
  EXPECT_GE(observed, before);
  EXPECT_EQ(first.body,
            R"({"city":"上海","tempC":24.0,"feelsC":25.3,"humidity":55,"windKmh":8.4,"code":1,"isDay":true,)"
            R"("textZh":"晴间多云","icon":"partly","hourly":[{"t":"13:00","tempC":24.0,"pop":10}],)"
            R"("daily":[{"d":"周一","maxC":28.2,"minC":20.0,"code":0,"icon":"clear"}],)"
            R"("sunrise":"04:51","sunset":"18:59","observedAt":)" +
                std::to_string(observed) + R"(,"stale":false,"reason":null,)" + kDisplay + "}");

  // Identical text, including observedAt, shows that the second read came from the cache.
  EXPECT_EQ(server.get("/api/weather").body, first.body);
  set_last_attempt(server, kv::feeds::now_secs() - 899);
  EXPECT_EQ(server.get("/api/weather").status, 200);
  EXPECT_EQ(svc.requests().size(), 1u);
  // An attempt time in the future (the clock went back) still counts as fresh.
  set_last_attempt(server, kv::feeds::now_secs() + 3600);
  // The age here is about -3600 seconds, which is below 900, so no request goes out.
  EXPECT_EQ(server.get("/api/weather").status, 200);
  EXPECT_EQ(svc.requests().size(), 1u);

  // At 900 seconds the cache is due, so this read makes the second request; at 899 it was still
  // fresh.
  set_last_attempt(server, kv::feeds::now_secs() - 900);
  EXPECT_EQ(server.get("/api/weather").status, 200);
  EXPECT_EQ(svc.requests().size(), 2u);
}

TEST_F(WeatherHttp, FailuresGiveTheStalePlaceholderWithTheirText) {
  TestServer server(kvtest::online_server());
  // Shorter than the 1500 ms delay of the last case, so that case ends in a timeout without a long
  // wait.
  kvtest::shorten_outbound_limit(server, 800ms);
  const std::string target = forecast_target("10", "-33.865");
  const std::string city = R"({"name":"海上","latitude":10,"longitude":-33.865,"timezone":"auto"})";
  const std::string prefix = R"({"current":{"temperature_2m":1}})";
  // Blanks after a JSON value are legal, so padding brings the body to exactly 256 * 1024 = 262144
  // bytes and it still parses. One more blank puts it over the cap.
  const std::string exact_cap = prefix + std::string(262144 - prefix.size(), ' ');
  ASSERT_EQ(exact_cap.size(), 262144u);

  struct Case {
    const char* name;
    FakeReply reply;
    std::string reason;  // empty: a good report
  };
  // A body with no "current" member, such as an array, gets a different reason from one whose
  // "current" is null and so has no temperature. The cases run in order against one server and one
  // city, so each must hold whatever the previous one left behind.
  const std::vector<Case> cases = {
      {"server error", {500, "application/json", kForecast}, "HTTP 500"},
      {"html", {200, "text/html", "<html>busy</html>"}, "响应不是有效的 JSON"},
      {"one byte over the cap", {200, "application/json", exact_cap + " "}, "响应超过 256 KB"},
      {"no current", {200, "application/json", "[1]"}, "天气数据缺少 current"},
      {"no temperature", {200, "application/json", R"({"current":null})"}, "天气数据缺少温度"},
      {"exactly the cap", {200, "application/json", exact_cap}, ""},
      // A redirect the client would follow but whose Location is no address.
      {"unreadable redirect", {302, "text/plain", "", {{"Location", "http://[zz/"}}}, "重定向到不允许的地址"},
      {"redirect to a bad port", {301, "text/plain", "", {{"Location", "http://127.0.0.1:99999/v1"}}},
       "重定向到不允许的地址"},
      // Redirects the client's rule does not follow: the redirect is the answer.
      {"redirect to plain http elsewhere", {302, "text/plain", "", {{"Location", "http://example.com/v1"}}},
       "HTTP 302"},
      {"redirect to another scheme", {302, "text/plain", "", {{"Location", "ftp://example.com/v1"}}}, "HTTP 302"},
      // Last: the fake service stays busy until its delay is over.
      {"too slow", kvtest::delayed({200, "application/json", kForecast}, 1500ms), "请求超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set(target, c.reply);
    // Starting the count again for each case lets the check below prove that one save makes one
    // request. For the redirect cases it also shows that no second request reached the fake
    // service.
    svc.clear_requests();
    auto r = server.send_json("PUT", "/api/settings/weather", city);
    // Saving the city succeeds even when its forecast cannot be fetched; the failure appears
    // inside the returned weather view.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, target);
    Value body = parse(r.body);
    EXPECT_EQ(kv::json::to_string(at(body, "city")),
              R"({"name":"海上","admin1":null,"country":null,"latitude":10.0,"longitude":-33.865,"timezone":"auto"})");
    // Holds for the case exactly at the cap. The cases after it expect null readings again,
    // although a good report for the same city came just before, so saving a city discards the
    // report held until then.
    if (c.reason.empty()) {
      EXPECT_EQ(at(at(body, "weather"), "tempC").as_double(), 1.0);
      EXPECT_FALSE(at(at(body, "weather"), "stale").as_bool());
    } else {
      EXPECT_EQ(kv::json::to_string(at(body, "weather")), placeholder("海上", c.reason));
      // The failed attempt is recorded: the next read answers from the cache.
      EXPECT_EQ(server.get("/api/weather").body, placeholder("海上", c.reason));
      EXPECT_EQ(svc.requests().size(), 1u);
    }
  }
  // The last fetch timed out, yet the city remains saved. Whole-number input reads back as 10.0.
  EXPECT_EQ(kv::json::to_string(parse(server.get("/api/settings/weather").body)),
            R"({"name":"海上","admin1":null,"country":null,"latitude":10.0,"longitude":-33.865,"timezone":"auto"})");
}

TEST_F(WeatherHttp, AFailureAfterASuccessKeepsTheReportAsStale) {
  svc.set(kDefaultTarget, FakeReply{200, "application/json", kForecast});
  TestServer server(kvtest::online_server());
  Value good = parse(server.get("/api/weather").body);
  svc.set(kDefaultTarget, FakeReply{500, "text/plain", "down"});
  // Makes the cache due, so the next read does ask again and meets the failing reply.
  set_last_attempt(server, kv::feeds::now_secs() - 900);
  Value failed = parse(server.get("/api/weather").body);
  // Unlike a city change, a failed refresh keeps the old readings and their observedAt. Only the
  // stale flag and the reason tell the reader that the data is old.
  EXPECT_EQ(at(failed, "tempC"), at(good, "tempC"));
  EXPECT_EQ(at(failed, "observedAt"), at(good, "observedAt"));
  EXPECT_TRUE(at(failed, "stale").as_bool());
  EXPECT_EQ(at(failed, "reason").as_string(), "HTTP 500");
}

TEST_F(WeatherHttp, CitySettingsAreCheckedBeforeAnythingChanges) {
  TestServer server(kvtest::online_server());
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The checks run in the order name, coordinates, time zone, and the first failure is the one
  // reported. The first body breaks all three and gets the name message; the third breaks the last
  // two and gets the coordinate message. An over-long admin1 of 65 characters counts as a bad
  // name.
  const std::vector<Case> cases = {
      {R"({"name":"   ","latitude":100,"longitude":0,"timezone":""})", 400, "城市名称无效"},
      {R"({"name":"x","admin1":")" + std::string(65, 'a') + R"(","latitude":0,"longitude":0,"timezone":"auto"})", 400,
       "城市名称无效"},
      {R"({"name":"x","latitude":90.0001,"longitude":0,"timezone":""})", 400, "城市经纬度无效"},
      {R"({"name":"x","latitude":0,"longitude":0,"timezone":""})", 400, "城市时区无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = server.send_json("PUT", "/api/settings/weather", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"ok":false,"message":")" + c.message + "\"}");
  }
  // The latitude is missing, so the body does not read as a city at all. That gives 422, before
  // any of the 400 checks.
  EXPECT_EQ(server.send_json("PUT", "/api/settings/weather", R"({"name":"x","longitude":0,"timezone":"auto"})").status,
            422);
  // A refused city must neither trigger a fetch nor replace the default one.
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(at(parse(server.get("/api/settings/weather").body), "name").as_string(), "上海");
}

TEST_F(WeatherHttp, PlaceSearchTrimsEncodesAndKeepsQualifyingResults) {
  const std::string target = "/v1/search?name=%E5%8C%97%E4%BA%AC&count=8&language=zh";
  // Of the four results two qualify: one has no latitude and one has a number as its name, and
  // both are dropped without failing the search. The last has no time zone, which becomes "auto",
  // and its missing regions become null.
  svc.set(target, FakeReply{200, "application/json",
                            R"({"results":[{"name":"北京","admin1":"北京市","country":"中国","latitude":39.9,)"
                            R"("longitude":116.4,"timezone":"Asia/Shanghai"},{"name":"无坐标","longitude":1},)"
                            R"({"name":5,"latitude":1,"longitude":1},{"name":"北京村","latitude":40,"longitude":-3}]})"});
  TestServer server(kvtest::online_server());
  // U+3000 and blanks around the name.
  auto r = server.get("/api/weather/search?q=%E3%80%80+%E5%8C%97%E4%BA%AC%20%E3%80%80");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(svc.requests().size(), 1u);
  // The plus sign and the escapes are decoded and the blanks trimmed before the name is encoded
  // again, so the outer blanks do not reach the service.
  EXPECT_EQ(svc.requests()[0].target, target);
  EXPECT_EQ(r.body, R"({"results":[{"name":"北京","admin1":"北京市","country":"中国","latitude":39.9,"longitude":116.4,)"
                    R"("timezone":"Asia/Shanghai"},{"name":"北京村","admin1":null,"country":null,"latitude":40.0,)"
                    R"("longitude":-3.0,"timezone":"auto"}]})");

  // The inner blank arrives as "+" and leaves as %20. A reply without "results" means that no
  // place was found, so the answer is an empty list and not an error.
  svc.set("/v1/search?name=New%20York&count=8&language=zh", FakeReply{200, "application/json", R"({"generationtime_ms":1})"});
  EXPECT_EQ(server.get("/api/weather/search?q=New+York").body, R"({"results":[]})");

  svc.set("/v1/search?name=x&count=8&language=zh", FakeReply{500, "text/plain", "no"});
  auto failed = server.get("/api/weather/search?q=x");
  // A failure of the search service is passed on as 502 with its reason, whereas a failed forecast
  // is answered with 200 and a stale view.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"ok":false,"message":"城市搜索失败：HTTP 500"})");

  std::string sixty_four;
  // Each escape group is one character of three bytes, so the name has 64 characters but 192
  // bytes. It must be accepted, because the limit counts characters.
  for (int i = 0; i < 64; ++i) sixty_four += "%E4%B8%8A";
  svc.clear_requests();
  EXPECT_EQ(server.get("/api/weather/search?q=" + sixty_four).status, 502);  // asked: the fake knows no such name
  EXPECT_EQ(svc.requests().size(), 1u);
  // In turn: no q at all, an empty q, a q that is blank once trimmed, and 65 characters.
  for (const std::string& q : std::vector<std::string>{"", "q=", "q=%20%20", "q=" + sixty_four + "a"}) {
    SCOPED_TRACE(q);
    auto refused = server.get("/api/weather/search?" + q);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"ok":false,"message":"请输入 1~64 个字符的城市名"})");
  }
  EXPECT_EQ(server.get("/api/weather/search?q=a&q=b").status, 400);
  // Still the single request of the 64-character name, so the refused searches were stopped before
  // anything was sent.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(WeatherHttp, OfflineServerAsksNothing) {
  TestServer server;  // fetching switched off
  auto view = server.get("/api/weather");
  EXPECT_EQ(view.status, 200);
  // Reading the weather offline is no error: the view comes back with status 200 and gives the
  // offline mode as its reason. A search has nothing to show and answers 503.
  EXPECT_EQ(view.body, placeholder("上海", "离线模式：未启用联网抓取"));
  auto search = server.get("/api/weather/search?q=x");
  EXPECT_EQ(search.status, 503);
  EXPECT_EQ(search.body, R"({"ok":false,"message":"离线模式：未启用联网抓取"})");
  // The name is checked before the offline mode, so a bad query gets 400 here too and not 503.
  EXPECT_EQ(server.get("/api/weather/search?q=").status, 400);
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(WeatherHttp, LoopFetchesOnlyWhileAWeatherScreenIsPlaced) {
  svc.set(kDefaultTarget, FakeReply{200, "application/json", kForecast});
  TestServer server(kvtest::online_server());
  kvtest::BackgroundLoop loop(server, kv::weather::spawn_weather_refresh_loop);
  // Gives the running loop time to make a wrong request; with no weather screen placed there must
  // be none.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(has(kvtest::active_feeds(server), "weather"));

  WsClient ui(server.port(), "/ws/ui");
  // Takes the snapshot sent on connecting, so that the loop's own message is what the test waits
  // for next.
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  kvtest::place_custom_screens(server, {"weather"});
  auto data = ui.recv_type("custom.data", 5000ms);
  ASSERT_TRUE(data);
  Value msg = parse(*data);
  EXPECT_EQ(at(msg, "customId").as_string(), "weather");
  EXPECT_EQ(at(msg, "source").as_string(), "weather");
  EXPECT_EQ(at(at(msg, "data"), "textZh").as_string(), "晴间多云");
  // Placing the screen led to one fetch, and its result was pushed to the client without any read
  // of the weather endpoint.
  EXPECT_EQ(forecast_requests(svc), 1u);
  EXPECT_TRUE(has(kvtest::active_feeds(server), "weather"));

  // The snapshot carries the same view as the source's data.
  Value state = parse(server.get("/api/state").body);
  // In the snapshot the view sits one level deeper, under a "weather" key inside "data"; in the
  // custom.data message it is "data" itself.
  EXPECT_EQ(at(at(at(at(state, "customScreens"), "weather"), "data"), "weather"), at(msg, "data"));

  // No second request within the period.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(forecast_requests(svc), 1u);

  kvtest::place_custom_screens(server, {});
  // Polled, because the loop notices the removed screen at some later moment and not within the
  // call above.
  EXPECT_TRUE(kvtest::wait_until([&] { return !has(kvtest::active_feeds(server), "weather"); }));
  EXPECT_EQ(forecast_requests(svc), 1u);
}

TEST_F(WeatherHttp, LoopWaitsOutThePeriodOfTheLastAttempt) {
  svc.set(kDefaultTarget, FakeReply{200, "application/json", kForecast});
  TestServer server(kvtest::online_server());
  kvtest::BackgroundLoop loop(server, kv::weather::spawn_weather_refresh_loop);
  // Set before the screen is placed; otherwise the loop could find an empty cache and fetch at
  // once. At 897 of 900 seconds about three seconds remain.
  set_last_attempt(server, kv::feeds::now_secs() - 897);
  kvtest::place_custom_screens(server, {"weather"});
  // Waits until the feed is active, so the quiet half second that follows shows a loop that is
  // holding back and not one that has yet to see the screen.
  ASSERT_TRUE(kvtest::wait_until([&] { return has(kvtest::active_feeds(server), "weather"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(forecast_requests(svc), 0u);
  // The remaining three seconds fit well within the five allowed here.
  EXPECT_TRUE(kvtest::wait_until([&] { return forecast_requests(svc) == 1; }, 5000ms));
}

TEST_F(WeatherHttp, DisplaySettingsPublishTheSnapshotAndTheNewView) {
  TestServer server(kvtest::online_server());
  // Placed before the client connects, so the snapshot taken below already belongs to the past
  // when the settings change.
  kvtest::place_custom_screens(server, {"weather"});
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  // Style and window frame are left out and come back as their defaults.
  auto r = server.send_json("PUT", "/api/settings/weather-display", R"({"previewCondition":"clear_night","animate":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value body = parse(r.body);
  EXPECT_EQ(kv::json::to_string(at(body, "weatherDisplay")),
            R"({"style":"classic","windowFrame":"casement","animate":false,"previewCondition":"clear_night"})");
  const Value& view = at(body, "weather");
  EXPECT_EQ(at(view, "icon").as_string(), "clear_night");
  EXPECT_EQ(at(view, "textZh").as_string(), "晴夜");
  // No forecast has been fetched, so the icon and the text come from the chosen preview condition,
  // and the view marks itself as simulated.
  EXPECT_TRUE(at(view, "simulated").as_bool());
  EXPECT_EQ(server.get("/api/settings/weather-display").body, kv::json::to_string(at(body, "weatherDisplay")));

  auto snapshot = ui.recv_type("dock.snapshot");
  ASSERT_TRUE(snapshot);
  // Compared as a whole object, so the snapshot may hold nothing but the "weather" view under
  // "data".
  EXPECT_EQ(at(at(at(at(parse(*snapshot), "payload"), "customScreens"), "weather"), "data"),
            Value(kv::json::Object{{"weather", view}}));
  auto data = ui.recv_type("custom.data");
  ASSERT_TRUE(data);
  EXPECT_EQ(at(parse(*data), "data"), view);
  EXPECT_TRUE(svc.requests().empty());

  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  // Style is checked before window frame, so the first body gets just the style message; names are
  // case-sensitive, which is why "Window" fails. An empty preview condition is a refused value,
  // whereas null or a missing field means no preview.
  const std::vector<Case> cases = {
      {R"({"style":"Window","windowFrame":"x"})", 400, "天气样式必须是 classic、diorama3d、window 或 compact"},
      {R"({"style":"window","windowFrame":""})", 400, "窗框样式必须是 casement、arch 或 panorama"},
      {R"({"previewCondition":""})", 400, "无效的天气预览条件: "},
      {R"({"previewCondition":"sunny"})", 400, "无效的天气预览条件: sunny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto refused = server.send_json("PUT", "/api/settings/weather-display", c.body);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, std::string(R"({"ok":false,"message":")") + c.message + "\"}");
  }
  EXPECT_EQ(server.send_json("PUT", "/api/settings/weather-display", R"({"animate":"no"})").status, 422);
  // The refused requests above must leave the settings saved by the first one.
  EXPECT_EQ(server.get("/api/settings/weather-display").body, kv::json::to_string(at(body, "weatherDisplay")));

  // The request replaces the settings as a whole: an empty object puts all four fields back to
  // their defaults instead of keeping the saved ones.
  ASSERT_EQ(server.send_json("PUT", "/api/settings/weather-display", "{}").status, 200);
  EXPECT_EQ(server.get("/api/settings/weather-display").body,
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
}

TEST_F(WeatherHttp, WorldTimeSettingsViewAndCatalogue) {
  // An offline server is enough, as world time is worked out without asking any service.
  TestServer server;
  auto catalog = parse(server.get("/api/world-time/catalog").body);
  const auto& rows = at(catalog, "cities").as_array();
  ASSERT_EQ(rows.size(), 25u);
  // The first and last rows fix the order, the key names and the units: standard offsets are in
  // minutes, so 480 is UTC+8. A city without daylight saving has a null dstRule.
  EXPECT_EQ(kv::json::to_string(rows[0]),
            R"({"id":"shanghai","name":"上海","code":"SHA","timezone":"Asia/Shanghai","stdOffsetMins":480,"dstRule":null,"lonDeg":121.5})");
  EXPECT_EQ(kv::json::to_string(rows[24]),
            R"({"id":"auckland","name":"奥克兰","code":"AKL","timezone":"Pacific/Auckland","stdOffsetMins":720,"dstRule":"nz","lonDeg":174.8})");

  kvtest::place_custom_screens(server, {"world-time"});
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));

  // Leaves out dstRule and showSeconds, which must come back as null and false.
  const std::string one_city =
      R"({"cities":[{"id":"tokyo","name":"东京","code":"TYO","timezone":"Asia/Tokyo","stdOffsetMins":540,"lonDeg":139.7}],)"
      R"("style":"compact","hour24":false})";
  auto r = server.send_json("PUT", "/api/settings/world-time", one_city);
  ASSERT_EQ(r.status, 200) << r.body;
  Value body = parse(r.body);
  EXPECT_EQ(kv::json::to_string(at(body, "config")),
            R"({"cities":[{"id":"tokyo","name":"东京","code":"TYO","timezone":"Asia/Tokyo","stdOffsetMins":540,"dstRule":null,"lonDeg":139.7}],)"
            R"("style":"compact","hour24":false,"showSeconds":false})");
  const Value& view = at(body, "worldTime");
  EXPECT_EQ(at(view, "style").as_string(), "compact");
  ASSERT_EQ(at(view, "cities").as_array().size(), 1u);
  // Tokyo has no daylight saving, so the offset is 540 minutes on whatever day the test runs.
  EXPECT_EQ(at(at(view, "cities").as_array()[0], "offsetMins").as_double(), 540);
  EXPECT_EQ(server.get("/api/settings/world-time").body, kv::json::to_string(at(body, "config")));

  auto snapshot = ui.recv_type("dock.snapshot");
  ASSERT_TRUE(snapshot);
  const Value frame = parse(*snapshot);
  // The screen id is written with a hyphen, "world-time", but the key inside "data" with an
  // underscore, "world_time".
  const Value& shown = at(at(at(at(at(frame, "payload"), "customScreens"), "world-time"), "data"), "world_time");
  EXPECT_EQ(at(shown, "style").as_string(), "compact");
  auto data = ui.recv_type("custom.data");
  ASSERT_TRUE(data);
  EXPECT_EQ(at(parse(*data), "data"), view);

  Value now_view = parse(server.get("/api/world-time").body);
  std::vector<std::string> keys;
  for (const auto& m : now_view.as_object()) keys.push_back(m.first);
  // Compares the keys in the order they were written, so a reordered view fails as well as a
  // missing or extra key.
  EXPECT_EQ(keys, (std::vector<std::string>{"style", "hour24", "showSeconds", "observedAt", "localOffsetMins", "cities"}));

  std::string seven = R"({"cities":[)";
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) +
             R"(","name":"n","code":"C","timezone":"UTC","stdOffsetMins":0,"lonDeg":0})";
  // The style is also wrong ("Cards" instead of "cards"), yet the answer names the number of
  // cities, so the count is checked first.
  seven += R"(],"style":"Cards"})";
  auto refused = server.send_json("PUT", "/api/settings/world-time", seven);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"ok":false,"message":"世界时间城市数量必须在 1 到 6 个之间"})");
  auto bad_city = server.send_json(
      "PUT", "/api/settings/world-time",
      R"({"cities":[{"id":"a","name":"A","code":"SH-A","timezone":"UTC","stdOffsetMins":841,"lonDeg":0}]})");
  // Both the code and the offset of this city are unusual, and the code is the one reported.
  EXPECT_EQ(bad_city.body, R"({"ok":false,"message":"城市代码无效：SH-A"})");
  // One city is an allowed number, but it lacks required fields, so the body fails to read and
  // gives 422 instead of 400.
  EXPECT_EQ(server.send_json("PUT", "/api/settings/world-time", R"({"cities":[{"id":"a"}]})").status, 422);

  ASSERT_EQ(server.send_json("PUT", "/api/settings/world-time", "{}").status, 200);
  Value stored = parse(server.get("/api/settings/world-time").body);
  // An empty object is accepted although an empty city list would not be within 1 to 6: a missing
  // list stands for the four default cities.
  EXPECT_EQ(at(stored, "cities").as_array().size(), 4u);
  EXPECT_EQ(at(stored, "style").as_string(), "cards");
}

TEST_F(WeatherHttp, ACityWhoseSaveFailsChangesNothing) {
  svc.set(kDefaultTarget, FakeReply{200, "application/json", kForecast});
  TestServer server(kvtest::online_server());
  // Fills the cache with a good report, so the test can later prove that the failed change left it
  // untouched.
  const std::string kept = server.get("/api/weather").body;
  // A folder in place of "state.json" cannot be replaced.
  const auto path = server.data_dir() / "state.json";
  const std::string saved = kvtest::read_text(path);
  std::filesystem::remove(path);
  // Creates the folder "state.json" with another folder inside it, so the place of the file is
  // taken by a directory that is not empty.
  std::filesystem::create_directories(path / "blocker");

  // Started just before the request and ended right after it, so the captured text belongs to the
  // failed save.
  testing::internal::CaptureStderr();
  auto r = server.send_json("PUT", "/api/settings/weather",
                            R"({"name":"北京","latitude":39.9,"longitude":116.4,"timezone":"Asia/Shanghai"})");
  const std::string logged = testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(path);
  // The original file is put back before the checks, so the later reads and the server's shutdown
  // find the data folder as it was.
  kvtest::write_text(path, saved);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  EXPECT_NE(logged.find("Korvane 操作失败："), std::string::npos);
  // The new city must not stay behind in memory when it could not be written to disk.
  EXPECT_EQ(at(parse(server.get("/api/settings/weather").body), "name").as_string(), "上海");
  EXPECT_EQ(server.get("/api/weather").body, kept);
  // The one request is the first read's. The save comes before the fetch, so a city that cannot be
  // saved is not asked about.
  EXPECT_EQ(svc.requests().size(), 1u);
}
