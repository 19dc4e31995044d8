// The package preview of a screen that shows weather, quotes and news, on the real server
// against fake forecast, quote and news services on loopback: each feed fetches first
// while it holds nothing yet and answers from what it keeps afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "custom/area.hpp"
#include "custom/package.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"
#include "support/feeds.hpp"
#include "support/test_server.hpp"

using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::TestServer;

namespace {

using kvtest::strict::at;
using kvtest::strict::parse;

const std::string kForecastTarget =
    "/v1/forecast?latitude=31.22222&longitude=121.45806"
    "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
    "&hourly=temperature_2m,precipitation_probability"
    "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
    "&forecast_hours=12&forecast_days=3&timezone=auto";
const std::string kForecast = R"({"current":{"temperature_2m":21.34,"weather_code":0,"is_day":1}})";
const std::string kQuotesTarget = "/q=sh000001,hkHSI,usAAPL,usNVDA";
const std::string kV2ex = "/api/topics/hot.json";
const std::string kHn = "/api/v1/search?tags=front_page&hitsPerPage=15";
const std::string kAihot = "/api/v1/hot-topics";

std::string quote_line(const std::string& code, const std::string& price) {
  std::string v;
  for (size_t i = 0; i < 33; ++i) v += std::string(i ? "~" : "") + (i == 1 ? "Name" : i == 3 ? price : "1");
  return "v_" + code + "=\"" + v + "\";\n";
}

size_t requests_to(const FakeHttpService& svc, const std::string& target) {
  size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.target == target) ++n;
  return n;
}

class FeedsPreview : public ::testing::Test {
 protected:
  FakeHttpService svc;
  kvtest::ScopedEnv weatherUrl{"KORVANE_WEATHER_URL", svc.base()};
  kvtest::ScopedEnv quotesUrl{"KORVANE_QUOTES_URL", svc.base()};
  kvtest::ScopedEnv v2exUrl{"KORVANE_V2EX_URL", svc.base()};
  kvtest::ScopedEnv hnUrl{"KORVANE_HN_URL", svc.base()};
  kvtest::ScopedEnv aihotUrl{"KORVANE_AIHOT_URL", svc.base()};

  // An installed (not placed) package with one source of each feed type.
  static void install_feeds_package(const TestServer& server) {
    auto checked = kv::custom::parse_screen_package(
        R"({"format": "korvane.screen/1", "id": "feeds", "name": "Feeds", "author": "me", "version": "1.0.0",
            "description": "test", "tags": [], "size": {"widthM": 0.5, "heightM": 0.3},
            "sources": {"w": {"type": "weather"}, "s": {"type": "stocks"}, "n": {"type": "news"}},
            "root": {"type": "text", "text": "hi"}})",
        kvtest::source_kinds());
    ASSERT_TRUE(checked.ok()) << checked.joined_errors();
    kv::custom::custom_area(*server.state()).screens.change<std::monostate>({}, [&](kv::custom::CustomScreenStore& store) {
      store.packages["feeds"] = {std::make_shared<const kv::custom::ScreenPackage>(*checked.package), false};
      return kv::server::Done(std::monostate{});
    });
  }
};

}  // namespace

TEST_F(FeedsPreview, EachFeedFetchesOnlyWhileItHoldsNothing) {
  // The forecast service fails at first; quotes and news answer.
  svc.set(kQuotesTarget, {200, "text/plain", quote_line("usAAPL", "190.5")});
  svc.set(kV2ex, {200, "application/json", R"([{"id":1,"title":"one"}])"});
  svc.set(kHn, {200, "application/json", R"({"hits":[]})"});
  svc.set(kAihot, {200, "application/json", R"({"items":[]})"});
  TestServer server(kvtest::online_server());
  install_feeds_package(server);

  auto res = server.request("POST", "/api/custom-screens/feeds/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  Value answer = parse(res.body);
  const Value& data = at(answer, "data");
  EXPECT_EQ(at(at(data, "w"), "reason").as_string(), "HTTP 404");
  EXPECT_EQ(at(at(at(data, "s"), "quotes").as_array().at(0), "code").as_string(), "usAAPL");
  EXPECT_EQ(at(at(at(data, "n"), "items").as_array().at(0), "title").as_string(), "one");
  EXPECT_EQ(kv::json::to_string(at(answer, "errors")), "[]");
  EXPECT_EQ(requests_to(svc, kForecastTarget), 1u);
  EXPECT_EQ(requests_to(svc, kQuotesTarget), 1u);
  EXPECT_EQ(requests_to(svc, kV2ex), 1u);
  // Each fetch kept its outcome as the feed's own endpoint shows it.
  EXPECT_EQ(at(data, "s"), parse(server.get("/api/stocks").body));
  EXPECT_EQ(at(data, "n"), parse(server.get("/api/news").body));

  // A failed attempt holds no report, so the next preview asks again; quotes and news are
  // held and are not asked for.
  svc.set(kForecastTarget, {200, "application/json", kForecast});
  res = server.request("POST", "/api/custom-screens/feeds/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  Value second = parse(res.body);
  EXPECT_EQ(at(at(at(second, "data"), "w"), "tempC").as_double(), 21.3);
  EXPECT_EQ(at(at(second, "data"), "s"), at(data, "s"));
  EXPECT_EQ(at(at(second, "data"), "n"), at(data, "n"));
  EXPECT_EQ(requests_to(svc, kForecastTarget), 2u);
  EXPECT_EQ(requests_to(svc, kQuotesTarget), 1u);
  EXPECT_EQ(requests_to(svc, kV2ex), 1u);

  // Now every feed holds data: the preview shows it without asking anyone.
  const size_t before = svc.requests().size();
  res = server.request("POST", "/api/custom-screens/feeds/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(at(parse(res.body), "data"), at(second, "data"));
  EXPECT_EQ(svc.requests().size(), before);
}
