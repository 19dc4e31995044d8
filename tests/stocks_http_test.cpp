// The stocks endpoints and the stocks refresh loop on the real server, against a fake quote
// service on loopback that answers in GBK.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "feeds/area.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "stocks/area.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"
#include "support/feeds.hpp"
#include "support/test_server.hpp"

using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::FakeReply;
using kvtest::TestServer;
using kvtest::WsClient;
using namespace std::chrono_literals;

namespace {

using kvtest::strict::at;
using kvtest::strict::parse;

// Raw GBK bytes, two to a character, because a literal typed in this UTF-8 source would put UTF-8
// bytes into the reply.
const std::string kMaotaiGbk = "\xb9\xf3\xd6\xdd\xc3\xa9\xcc\xa8";  // 贵州茅台
const std::string kHangSengGbk = "\xba\xe3\xc9\xfa\xd6\xb8\xca\xfd";  // 恒生指数

// A reply line with `fields` fields: name at 1, price at 3, previous close at 4, change at
// 31 and percent at 32, the rest filler.
std::string quote_line(const std::string& code, const std::string& name, size_t fields, const std::string& price) {
  // Needs at least five fields, since indexes 1, 3 and 4 are written without a check. With 32
  // fields the last index is 31, so the percent is missing and the line yields no quote; 33 is the
  // smallest count that does.
  std::vector<std::string> f(fields, "0");
  f[1] = name;
  f[3] = price;
  f[4] = "1690.50";
  if (fields > 31) f[31] = "9.50";
  if (fields > 32) f[32] = "0.56";
  std::string v;
  for (size_t i = 0; i < f.size(); ++i) v += (i ? "~" : "") + f[i];
  return "v_" + code + "=\"" + v + "\";\n";
}

std::vector<std::string> codes_of(const Value& view) {
  std::vector<std::string> out;
  for (const auto& q : at(view, "quotes").as_array()) out.push_back(at(q, "code").as_string());
  return out;
}

// Rewrites the time of the last attempt inside the running server's cache, so a test can age the
// cache without sleeping.
void set_last_attempt(const TestServer& server, int64_t at_secs) {
  kv::stocks::stocks_area(*server.state()).cache.with([&](kv::stocks::StocksCache& c) { c.lastAttemptAt = at_secs; });
}

const std::string kDefaultTarget = "/q=sh000001,hkHSI,usAAPL,usNVDA";

class StocksHttp : public ::testing::Test {
 protected:
  // svc must stay above quotesUrl: members are built in declaration order and the variable's value
  // needs svc.base(). Both exist before a test body runs, so the address is set when the test
  // creates its server.
  FakeHttpService svc;
  kvtest::ScopedEnv quotesUrl{"KORVANE_QUOTES_URL", svc.base() + "/"};

  // The reply puts usAAPL first although the watch list has it third, which lets the tests tell
  // list order from reply order.
  void SetUp() override {
    // sh000001 has only 32 fields and usNVDA is missing; hkHSI's name holds a bad GBK byte.
    svc.set(kDefaultTarget,
            {200, "text/html; charset=GBK",
             quote_line("usAAPL", "Apple", 35, "190.5") + quote_line("sh000001", "x", 32, "3000") +
                 quote_line("hkHSI", "\xFF" + kHangSengGbk, 33, "17000.25")});
  }
};

}  // namespace

TEST_F(StocksHttp, FirstReadFetchesTheWatchListThenTheCacheAnswersForOnePeriod) {
  TestServer server(kvtest::online_server());
  auto r = server.get("/api/stocks");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, kDefaultTarget);
  Value view = parse(r.body);
  // In watch-list order, whatever the reply's order.
  EXPECT_EQ(codes_of(view), (std::vector<std::string>{"hkHSI", "usAAPL"}));
  const auto& quotes = at(view, "quotes").as_array();
  ASSERT_EQ(quotes.size(), 2u);
  // The stray 0xFF becomes one U+FFFD and does not disturb the two-byte pairs after it.
  EXPECT_EQ(at(quotes[0], "name").as_string(), "\xEF\xBF\xBD恒生指数");
  EXPECT_EQ(kv::json::to_string(quotes[1]),
            R"({"code":"usAAPL","name":"Apple","price":190.5,"prevClose":1690.5,"change":9.5,"changePct":0.56,"spark":[190.5]})");
  // Codes without a usable quote are named in list order. As other codes did give quotes, the
  // fetch still counts as a success and the view is not stale.
  EXPECT_EQ(at(view, "reason").as_string(), "代码无效：sh000001, usNVDA");
  EXPECT_FALSE(at(view, "stale").as_bool());

  const std::vector<std::string> codes = {"sh000001", "hkHSI", "usAAPL", "usNVDA"};
  // The period depends on whether one of the markets is open at the moment the test runs, so it is
  // computed here and not written as a constant.
  const int64_t period = kv::stocks::stock_refresh_period(codes, kv::feeds::now_secs());
  // The age becomes the period less two seconds: still too young to fetch, with a little room for
  // the clock to move on before the request is handled.
  set_last_attempt(server, kv::feeds::now_secs() - period + 2);
  EXPECT_EQ(server.get("/api/stocks").body, r.body);
  EXPECT_EQ(svc.requests().size(), 1u);
  // An age equal to the period is already due, so this read makes the second request.
  set_last_attempt(server, kv::feeds::now_secs() - period);
  server.get("/api/stocks");
  EXPECT_EQ(svc.requests().size(), 2u);
  // The second price of the day joins the series.
  EXPECT_EQ(kv::json::to_string(at(at(parse(server.get("/api/stocks").body), "quotes").as_array()[1], "spark")),
            "[190.5,190.5]");
}

TEST_F(StocksHttp, NewWatchListIsTrimmedSavedAndFetched) {
  svc.set("/q=sh600519,usBRK.B", {200, "text/plain", quote_line("sh600519", kMaotaiGbk, 35, "1700.00")});
  TestServer server(kvtest::online_server());
  // The spaces around the first code must go before it is stored or sent, and the unknown member
  // "other" is ignored.
  auto r = server.send_json("PUT", "/api/settings/stocks", R"({"codes":[" sh600519 ","usBRK.B"],"other":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, "/q=sh600519,usBRK.B");
  Value body = parse(r.body);
  EXPECT_EQ(kv::json::to_string(at(body, "codes")), R"(["sh600519","usBRK.B"])");
  std::vector<std::string> keys;
  // Collected into a vector, not a set, so the comparison also fixes the order of the members.
  for (const auto& m : body.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "codes", "stocks"}));
  const Value& view = at(body, "stocks");
  EXPECT_EQ(codes_of(view), std::vector<std::string>{"sh600519"});
  EXPECT_EQ(at(at(view, "quotes").as_array()[0], "name").as_string(), "贵州茅台");
  // usBRK.B has a valid form, so the list is accepted; that the service knows no such code shows
  // up only in the reason.
  EXPECT_EQ(at(view, "reason").as_string(), "代码无效：usBRK.B");
  EXPECT_EQ(server.get("/api/settings/stocks").body, R"({"codes":["sh600519","usBRK.B"]})");

  // A UTF-8 byte-order mark makes the reply UTF-8.
  svc.set("/q=sh600519", {200, "text/plain", "\xEF\xBB\xBF" + quote_line("sh600519", "贵州茅台", 33, "1701")});
  r = server.send_json("PUT", "/api/settings/stocks", R"({"codes":["sh600519"]})");
  EXPECT_EQ(at(at(at(parse(r.body), "stocks"), "quotes").as_array()[0], "name").as_string(), "贵州茅台");

  // Nothing reads as a quote.
  svc.set("/q=sh000001", {200, "text/plain", quote_line("sh000001", "x", 32, "3000")});
  // The previous PUT fetched a moment ago, yet this one gets a new reason, so saving a list
  // fetches whatever the age of the cache.
  r = server.send_json("PUT", "/api/settings/stocks", R"({"codes":["sh000001"]})");
  EXPECT_EQ(at(at(parse(r.body), "stocks"), "reason").as_string(), "行情数据无效或代码不存在");

  // Forgets the requests made so far, so the last check sees only what the empty list causes. An
  // empty list is answered as a fresh, empty view without asking the service.
  svc.clear_requests();
  r = server.send_json("PUT", "/api/settings/stocks", R"({"codes":[]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(kv::json::to_string(at(at(parse(r.body), "stocks"), "quotes")), "[]");
  EXPECT_TRUE(at(at(parse(r.body), "stocks"), "reason").is_null());
  EXPECT_FALSE(at(at(parse(r.body), "stocks"), "stale").as_bool());
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(StocksHttp, WatchListChecksInOrder) {
  TestServer server(kvtest::online_server());
  const std::string invalid = "」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）";
  struct Case {
    std::string body;
    std::string message;
  };
  // Most rows break more than one rule, and the message shows which check comes first. Nine
  // one-letter codes are also malformed, but the count is reported; "bad" is reported before the
  // repeated code behind it.
  const std::vector<Case> cases = {
      {R"({"codes":["a","b","c","d","e","f","g","h","i"]})", "自选最多 8 个"},
      {R"({"codes":["bad","sh600519","sh600519"]})", "代码「bad" + invalid},
      {R"({"codes":["sh600519","sh600519"]})", "代码「sh600519」重复"},
      {R"({"codes":["SH600519"]})", "代码「SH600519" + invalid},
      {R"({"codes":["us.A1B2C3D4E5"]})", "代码「us.A1B2C3D4E5" + invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = server.send_json("PUT", "/api/settings/stocks", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok":false,"message":")" + c.message + "\"}");
  }
  // A body of the wrong shape, with the field missing or a number as a code, gets 422, while a
  // readable list that fails a check gets 400.
  EXPECT_EQ(server.send_json("PUT", "/api/settings/stocks", "{}").status, 422);
  EXPECT_EQ(server.send_json("PUT", "/api/settings/stocks", R"({"codes":[1]})").status, 422);
  EXPECT_TRUE(svc.requests().empty());
  // None of the refused lists replaced the stored one, so the default list is still there.
  EXPECT_EQ(server.get("/api/settings/stocks").body, R"({"codes":["sh000001","hkHSI","usAAPL","usNVDA"]})");
}

TEST_F(StocksHttp, LoopFetchesOnlyWhileAStocksScreenIsPlaced) {
  TestServer server(kvtest::online_server());
  kvtest::BackgroundLoop loop(server, kv::stocks::spawn_stocks_refresh_loop);
  // Gives the loop time to make a request if it were going to; with no stocks screen placed it
  // must stay quiet.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.requests().empty());

  // The socket is connected and has its snapshot before the screen is placed, so the custom.data
  // message cannot be sent before anyone listens.
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  kvtest::place_custom_screens(server, {"stocks"});
  auto data = ui.recv_type("custom.data", 5000ms);
  ASSERT_TRUE(data);
  Value msg = parse(*data);
  EXPECT_EQ(at(msg, "customId").as_string(), "stocks");
  EXPECT_EQ(codes_of(at(msg, "data")), (std::vector<std::string>{"hkHSI", "usAAPL"}));
  EXPECT_EQ(svc.requests().size(), 1u);
  Value state = parse(server.get("/api/state").body);
  // The pushed message and the state endpoint must carry the same view.
  EXPECT_EQ(at(at(at(at(state, "customScreens"), "stocks"), "data"), "stocks"), at(msg, "data"));
  auto feeds = kvtest::active_feeds(server);
  EXPECT_NE(std::find(feeds.begin(), feeds.end(), "stocks"), feeds.end());

  kvtest::place_custom_screens(server, {});
  // Polls because the feed may take a moment to leave the active list after the screen is removed.
  EXPECT_TRUE(kvtest::wait_until([&] {
    auto f = kvtest::active_feeds(server);
    return std::find(f.begin(), f.end(), "stocks") == f.end();
  }));
  EXPECT_EQ(svc.requests().size(), 1u);
}
