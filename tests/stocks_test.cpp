// Stocks: GBK replies decoded as browsers do, the quote reader, market-local time and
// trading hours, day series, the view, the watch-list checks, and fetches from a fake
// quote service on loopback.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "stocks/quotes.hpp"
#include "stocks/text_decoding.hpp"
#include "support/await.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"

using namespace kv;
using namespace kv::stocks;

namespace {

// Raw GBK bytes, two to a character, so the decoder gets the service's encoding and not the UTF-8
// of this source.
const std::string kMaotaiGbk = "\xb9\xf3\xd6\xdd\xc3\xa9\xcc\xa8";  // 贵州茅台
const std::string kIndexGbk = "\xc9\xcf\xd6\xa4\xd6\xb8\xca\xfd";   // 上证指数

// std::tm counts years from 1900 and months from 0, hence the two subtractions. timegm reads the
// fields as UTC, so the result does not depend on the time zone of the machine; times before 1970
// come out negative.
int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// A reply line with `fields` fields: name at 1, price at 3, previous close at 4, change at
// 31 and percent at 32, the rest filler.
std::string quote_line(const std::string& code, const std::string& name, size_t fields, const std::string& price,
                       const std::string& prev = "1690.50", const std::string& change = "9.50",
                       const std::string& pct = "0.56") {
  // Needs at least one field and a code of two or more characters, as f[0] is written unchecked
  // and substr(2) throws on a shorter code. The other fields are written only if they exist, so
  // short lines can be built to test the reader.
  std::vector<std::string> f(fields, "0");
  f[0] = "1";
  if (fields > 1) f[1] = name;
  if (fields > 2) f[2] = code.substr(2);
  if (fields > 3) f[3] = price;
  if (fields > 4) f[4] = prev;
  if (fields > 31) f[31] = change;
  if (fields > 32) f[32] = pct;
  std::string v;
  for (size_t i = 0; i < f.size(); ++i) v += (i ? "~" : "") + f[i];
  return "v_" + code + "=\"" + v + "\";\n";
}

}  // namespace

// ---- decoding ----------------------------------------------------------------------------------

TEST(StocksDecoding, GbkTheWebWay) {
  // The bad rows show how much input one U+FFFD uses up. After B9 7F only the lead byte is lost
  // and 7F stays as ASCII. In 81 30 41 the third byte cannot continue a four-byte form, so 81 is
  // replaced and "0A" is read again as text. 84 31 A5 30 is well formed but has no code point, so
  // all four bytes become one mark, as does a form cut off at the end of the input.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {kMaotaiGbk, "贵州茅台"},
      {"\x80", "€"},
      {"\xa2\xe3", "€"},
      {"\xa1\xa4\xa1\xaa", "·—"},
      {"\xa6\xd9", "\uFE10"},
      {"\xfe\x51", "\uE816"},
      {"\x81\x30\x81\x30", "\u0080"},
      {"\x81\x35\xf4\x37", "\uE7C7"},
      {"\x84\x31\xa4\x39", "\uFFFF"},
      {"\x90\x30\x81\x30", "\U00010000"},
      {"\xe3\x32\x9a\x35", "\U0010FFFF"},
      {"\x82\x35\x90\x37\x84\x31\x82\x36", "\u9FB4\uFE10"},  // four-byte forms of two-byte code points
      // Bad sequences: one U+FFFD each, and decoding goes on.
      {"\xb9\x7f" + kMaotaiGbk, "\uFFFD\x7f贵州茅台"},
      {"\xff" + kIndexGbk, "\uFFFD上证指数"},
      {"a\xb9", "a\uFFFD"},
      {"\x81\x30\x41X", "\uFFFD0AX"},
      {"\x81\x30\x81X", "\uFFFD0乆"},  // the third and fourth bytes pair up again
      {"\x84\x31\xa5\x30ok", "\uFFFDok"},
      {"\x81\x30\x81", "\uFFFD"},
  };
  // The bytes are printed escaped on failure because many rows are not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(decode_gbk(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(StocksDecoding, ByteOrderMarkPicksTheEncoding) {
  const std::string utf8 = "v_x=\"贵州\"";
  // The mark selects the encoding and is not part of the decoded text.
  EXPECT_EQ(decode_quote_reply("\xEF\xBB\xBF" + utf8), utf8);
  EXPECT_NE(decode_quote_reply(utf8), utf8);  // without the mark the same bytes are GBK
  // FF FE means little-endian: 35 8D is U+8D35 and DE 5D is U+5DDE. The explicit lengths here and
  // below matter where the data holds a zero byte, at which a plain literal would be cut short.
  EXPECT_EQ(decode_quote_reply(std::string("\xFF\xFE\x35\x8d\xde\x5d", 6)), "贵州");
  EXPECT_EQ(decode_quote_reply(std::string("\xFE\xFF\x8d\x35\x5d\xde", 6)), "贵州");
  // 3D D8 is the high surrogate D83D with no low one after it, so it becomes U+FFFD; 41 00 is "A";
  // the odd byte left at the end becomes a second U+FFFD.
  EXPECT_EQ(decode_quote_reply(std::string("\xFF\xFE\x3d\xd8\x41\x00\x41", 7)), "\uFFFDA\uFFFD");
  // Big-endian D83D DE00 is a proper surrogate pair and gives one character, U+1F600.
  EXPECT_EQ(decode_quote_reply(std::string("\xFE\xFF\xd8\x3d\xde\x00", 6)), "\U0001F600");
}

// ---- the reader ---------------------------------------------------------------------------------

TEST(StocksQuotes, LinesAndFields) {
  std::string reply = decode_gbk(quote_line("sh600519", kMaotaiGbk, 35, "1700.00") +
                                 quote_line("sh000001", kIndexGbk, 32, "3000") + "v_xyz=\"1\";\n");
  // Only the first line survives: the second stops at index 31 and so has no percent, and the
  // third has a single field. Bad lines are skipped without spoiling their neighbours.
  auto quotes = parse_quote_text(reply);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0], (StockQuote{"sh600519", "贵州茅台", 1700.0, 1690.5, 9.5, 0.56}));

  const std::string good = quote_line("usAAPL", "Apple", 33, "190.5");
  // Taking off the line ending lets the rows below try other separators: a semicolon, a newline or
  // both.
  const std::string body = good.substr(0, good.size() - 2);  // without ";\n"
  // The count is the number of quotes expected. In body the "=" is at index 8 and the opening
  // quote mark at 9, which is what the substr calls rely on. The same code twice gives two quotes,
  // since the reader does not merge them. A number must be finite and may have one leading plus; a
  // blank name or one unreadable number drops the whole line.
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {body + ";\n" + body + ";\n", 2},
      {body + ";" + body + ";", 2},
      {body + "\n" + body + "\n", 2},
      {"  " + body + " \r\n", 1},
      {"v_ usAAPL = " + body.substr(9) + "\n", 1},
      {quote_line("usAAPL", "Apple", 33, "-"), 0},
      {quote_line("usAAPL", "Apple", 33, "inf"), 0},
      {quote_line("usAAPL", "Apple", 33, "nan"), 0},
      {quote_line("usAAPL", "Apple", 33, "1e999"), 0},
      {quote_line("usAAPL", "Apple", 33, "+1.5"), 1},
      {quote_line("usAAPL", "Apple", 33, "+-1.5"), 0},
      {quote_line("usAAPL", "   ", 33, "1"), 0},
      {quote_line("usAAPL", "Apple", 33, "1", "1", "x"), 0},
      {"v_usAAPL='" + body.substr(10, body.size() - 11) + "'", 0},
      {"v_usAAPL" + body.substr(8, 0) + body.substr(9), 0},  // no "="
      {"x_" + body.substr(2), 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_quote_text(c.text).size(), c.count) << c.text;
  // The spaces around the code are trimmed off, not kept as part of it.
  EXPECT_EQ(parse_quote_text("v_ usAAPL = " + body.substr(9))[0].code, "usAAPL");
  EXPECT_EQ(parse_quote_text(quote_line("usAAPL", "Apple", 33, "+1.5"))[0].price, 1.5);
}

// ---- market time -------------------------------------------------------------------------------------

TEST(StocksMarket, TradingHoursAtInstants) {
  // Instants are in UTC and the opening hours are local. The rows sit on both sides of each edge:
  // the opening second counts as open and the closing second as closed. For Shanghai 01:30 UTC is
  // 09:30 and open, while 03:30 UTC is 11:30 and the lunch break has begun. For New York 13:30 UTC
  // is 09:30 in July but 08:30 in January, so the same clock time gives different answers.
  struct Case {
    const char* code;
    int64_t at;
    bool open;
  } cases[] = {
      // Shanghai and Shenzhen, Wednesday 2024-05-01, UTC+8.
      {"sh600519", utc(2024, 5, 1, 2, 0), true},  // 10:00 local
      {"sh600519", utc(2024, 5, 1, 1, 29, 59), false},
      {"sh600519", utc(2024, 5, 1, 1, 30), true},
      {"sz000001", utc(2024, 5, 1, 3, 29, 59), true},
      {"sz000001", utc(2024, 5, 1, 3, 30), false},
      {"sh600519", utc(2024, 5, 1, 4, 0), false},  // 12:00 local
      {"sh600519", utc(2024, 5, 1, 5, 0), true},
      {"sh600519", utc(2024, 5, 1, 7, 0), false},
      {"sh600519", utc(2024, 5, 4, 2, 0), false},  // Saturday
      {"sh600519", utc(2024, 5, 5, 2, 0), false},  // Sunday
      // Hong Kong.
      {"hkHSI", utc(2024, 5, 1, 3, 59), true},
      {"hkHSI", utc(2024, 5, 1, 4, 0), false},
      {"hkHSI", utc(2024, 5, 1, 7, 59), true},
      {"hkHSI", utc(2024, 5, 1, 8, 0), false},
      // New York in summer time (UTC-4) and in winter time (UTC-5).
      {"usAAPL", utc(2024, 7, 10, 13, 29), false},
      {"usAAPL", utc(2024, 7, 10, 13, 30), true},
      {"usAAPL", utc(2024, 7, 10, 19, 59), true},
      {"usAAPL", utc(2024, 7, 10, 20, 0), false},
      {"usAAPL", utc(2024, 1, 10, 13, 30), false},
      {"usAAPL", utc(2024, 1, 10, 14, 29), false},
      {"usAAPL", utc(2024, 1, 10, 14, 30), true},
      {"usAAPL", utc(2024, 1, 10, 20, 59), true},
      {"usAAPL", utc(2024, 1, 10, 21, 0), false},
      // Friday evening in New York is Saturday in Shanghai.
      {"usAAPL", utc(2024, 5, 3, 19, 0), true},
      {"sh600519", utc(2024, 5, 3, 19, 0), false},
      // Unknown or short codes never trade.
      {"jp7203", utc(2024, 5, 1, 2, 0), false},
      {"s", utc(2024, 5, 1, 2, 0), false},
      {"", utc(2024, 5, 1, 2, 0), false},
      {"SH600519", utc(2024, 5, 1, 2, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stock_market_open(c.code, c.at), c.open) << c.code << " @ " << c.at;
}

// New York changes its clocks at 02:00 local time, which is 07:00 UTC in March and 06:00 UTC in
// November. In March the hour jumps from 1 to 3; in November hour 1 comes twice.
TEST(StocksMarket, DaylightSavingSwitches) {
  struct Case {
    int64_t at;
    int hour;
  } cases[] = {
      {utc(2024, 3, 10, 6, 59, 59), 1},   // still UTC-5
      {utc(2024, 3, 10, 7, 0, 0), 3},     // UTC-4 from here
      {utc(2024, 11, 3, 5, 59, 59), 1},   // still UTC-4
      {utc(2024, 11, 3, 6, 0, 0), 1},     // UTC-5 again
  };
  for (const auto& c : cases) EXPECT_EQ(stock_market_time("usAAPL", c.at).hour, c.hour) << c.at;
  // 03:59:59 UTC less four hours is 23:59:59 on the day before, so the date must be taken after
  // the offset is applied.
  MarketTime t = stock_market_time("usAAPL", utc(2024, 7, 10, 3, 59, 59));
  EXPECT_EQ(t.date, (CivilDate{2024, 7, 9}));
  EXPECT_EQ(stock_market_time("usAAPL", utc(2024, 7, 10, 4, 0)).date, (CivilDate{2024, 7, 10}));
  // 16:00 UTC plus eight hours is midnight, which carries over the day, the month and the year.
  EXPECT_EQ(stock_market_time("hkHSI", utc(2024, 12, 31, 16, 0)).date, (CivilDate{2025, 1, 1}));
  EXPECT_EQ(stock_market_time("sh600519", utc(2024, 12, 31, 15, 59, 59)).date, (CivilDate{2024, 12, 31}));
  // This instant is 32400 seconds before 1970, or -3600 after adding eight hours. The day must be
  // found by rounding down; rounding toward zero would give 1970-01-01.
  EXPECT_EQ(stock_market_time("sh600519", utc(1969, 12, 31, 15, 0)).date, (CivilDate{1969, 12, 31}));
}

// The period is 30 seconds while a listed market is open and 600 otherwise.
TEST(StocksMarket, RefreshPeriod) {
  EXPECT_EQ(stock_refresh_period({"sh600519"}, utc(2024, 5, 1, 2, 0)), 30);
  EXPECT_EQ(stock_refresh_period({"sh600519"}, utc(2024, 5, 1, 4, 0)), 600);
  EXPECT_EQ(stock_refresh_period({"sh600519"}, utc(2024, 5, 4, 2, 0)), 600);
  // It is 22:00 in Shanghai but 10:00 in New York, and one open market is enough for the short
  // period.
  EXPECT_EQ(stock_refresh_period({"sh600519", "usAAPL"}, utc(2024, 7, 10, 14, 0)), 30);
  // Codes of no known market never count as open, so they get the long period, as does an empty
  // list.
  EXPECT_EQ(stock_refresh_period({"xx1", "s"}, utc(2024, 5, 1, 2, 0)), 600);
  EXPECT_EQ(stock_refresh_period({}, utc(2024, 5, 1, 2, 0)), 600);
}

// Both functions work from the same period: a fetch is due once the age reaches it, and the delay
// is what remains of it.
TEST(StocksMarket, FreshnessAndLoopDelay) {
  const int64_t trading = utc(2024, 5, 1, 2, 0);
  const std::vector<std::string> sh = {"sh600519"};
  // With no attempt yet a fetch is due at once, and the matching delay is 0.
  EXPECT_TRUE(stock_fetch_due(std::nullopt, sh, trading));
  EXPECT_FALSE(stock_fetch_due(trading - 20, sh, trading));
  EXPECT_TRUE(stock_fetch_due(trading - 30, sh, trading));
  // The period is 30 and the age 20, so 10 seconds remain. At an age of 40 the difference would be
  // -10, and the delay stops at 0.
  EXPECT_EQ(stock_refresh_delay(trading - 20, sh, trading), 10);
  EXPECT_EQ(stock_refresh_delay(trading - 40, sh, trading), 0);
  EXPECT_EQ(stock_refresh_delay(std::nullopt, sh, trading), 0);
  const int64_t saturday = utc(2024, 5, 4, 2, 0);
  EXPECT_FALSE(stock_fetch_due(saturday - 599, sh, saturday));
  EXPECT_TRUE(stock_fetch_due(saturday - 600, sh, saturday));
  EXPECT_EQ(stock_refresh_delay(saturday - 100, sh, saturday), 500);
}

// ---- series and the kept quotes ----------------------------------------------------------------------

TEST(StocksSpark, DaySeries) {
  std::map<std::string, SparkSeries> sparks;
  const int64_t day = utc(2024, 5, 1, 2, 0);
  // The 121 prices 0 to 120 are 30 seconds apart, so they span one hour of the same local day. A
  // series holds 120, so the oldest, 0, falls out and 1 becomes the first.
  for (int i = 0; i < 121; ++i) update_spark(sparks, StockQuote{"sh600519", "n", double(i), 0, 0, 0}, day + i * 30);
  ASSERT_EQ(sparks["sh600519"].prices.size(), 120u);
  EXPECT_EQ(sparks["sh600519"].prices.front(), 1.0);
  EXPECT_EQ(sparks["sh600519"].prices.back(), 120.0);
  // 16:00 UTC is local midnight in Shanghai: a new series.
  update_spark(sparks, StockQuote{"sh600519", "n", 7.0, 0, 0, 0}, utc(2024, 5, 1, 16, 0));
  EXPECT_EQ(sparks["sh600519"].prices, std::vector<double>{7.0});
  EXPECT_EQ(sparks["sh600519"].day, (CivilDate{2024, 5, 2}));
}

// One cache goes through every step, so each expected view depends on the attempts recorded before
// it; the steps cannot be reordered.
TEST(StocksView, AttemptsAndTheirView) {
  // sh999999 is never in a reply, so it stands for a code the service does not know.
  const std::vector<std::string> codes = {"sh600519", "sh999999"};
  StocksCache cache;
  EXPECT_EQ(json::to_string(build_quote_list(cache, codes)),
            R"({"quotes":[],"observedAt":null,"stale":true,"reason":"暂无数据"})");

  // A failed attempt passes its message on as the reason and leaves observedAt null, because that
  // field tells the time of the last success and not of the last attempt.
  record_quote_attempt(cache, codes, Error("请求超时"), 100);
  EXPECT_EQ(json::to_string(build_quote_list(cache, codes)),
            R"({"quotes":[],"observedAt":null,"stale":true,"reason":"请求超时"})");

  // One quote out of two codes is a success: observedAt moves to 200 and stale turns false, while
  // the reason names the code without a quote.
  record_quote_attempt(cache, codes, decode_gbk(quote_line("sh600519", kMaotaiGbk, 35, "1700")), 200);
  EXPECT_EQ(json::to_string(build_quote_list(cache, codes)),
            R"({"quotes":[{"code":"sh600519","name":"贵州茅台","price":1700.0,"prevClose":1690.5,"change":9.5,)"
            R"("changePct":0.56,"spark":[1700.0]}],"observedAt":200,"stale":false,"reason":"代码无效：sh999999"})");

  // Text without a single quote in it counts as a failure. The earlier quote stays, the view turns
  // stale, and observedAt is still 200 and not 230, as the next view shows.
  record_quote_attempt(cache, codes, std::string("garbage"), 230);
  json::Value v = build_quote_list(cache, codes);
  EXPECT_EQ(kvtest::str(v, "reason"), "行情数据无效或代码不存在");
  EXPECT_EQ(kvtest::at(v, "stale"), json::Value(true));
  EXPECT_EQ(kvtest::at(v, "quotes").as_array().size(), 1u);

  // The view follows the current list at once; the series goes at the next success.
  EXPECT_EQ(json::to_string(build_quote_list(cache, {"usAAPL"})),
            R"({"quotes":[],"observedAt":200,"stale":true,"reason":"行情数据无效或代码不存在"})");
  // With an empty list the empty text is a success, not a failure. It clears the old reason, sets
  // observedAt to 260 and drops the series of codes no longer listed.
  record_quote_attempt(cache, {}, std::string(), 260);
  EXPECT_TRUE(cache.sparks.empty());
  EXPECT_EQ(json::to_string(build_quote_list(cache, {})), R"({"quotes":[],"observedAt":260,"stale":false,"reason":null})");

  Locked<StocksCache> locked(cache);
  EXPECT_EQ(stocks_view({}, locked), build_quote_list(cache, {}));
}

// ---- fetches from a fake quote service -------------------------------------------------------------------

TEST(StocksFetch, GbkRepliesFromTheService) {
  kvtest::FakeHttpService svc;
  Locked<StocksCache> cache;
  int64_t now = utc(2024, 5, 1, 2, 0);
  // The clock captures now by reference, so adding to now moves the time that later fetches see.
  QuotesFetchContext ctx{svc.base() + "/", true, kvtest::loopback_get(), [&] { return now; }};
  const std::vector<std::string> codes = {"sh600519", "sh000001", "usAAPL"};
  svc.set("/q=sh600519,sh000001,usAAPL",
          {200, "text/html; charset=GBK",
           quote_line("sh600519", kMaotaiGbk, 35, "1700.00") + quote_line("sh000001", kIndexGbk, 32, "3000") +
               quote_line("usAAPL", "Apple\xff", 33, "190.5")});
  json::Value v = kvtest::run_await(fetch_stock_quotes(codes, ctx, cache));
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, "/q=sh600519,sh000001,usAAPL");
  auto quotes = kvtest::at(v, "quotes").as_array();
  ASSERT_EQ(quotes.size(), 2u);
  EXPECT_EQ(kvtest::str(quotes[0], "name"), "贵州茅台");
  // The bad byte is the last of its field. Only that byte is replaced, and the "~" behind it still
  // separates the name from the next field.
  EXPECT_EQ(kvtest::str(quotes[1], "name"), "Apple\uFFFD");
  EXPECT_EQ(kvtest::str(v, "reason"), "代码无效：sh000001");

  // Failures keep the earlier quotes.
  svc.set("/q=sh600519,sh000001,usAAPL", {503, "text/plain", "busy"});
  now += 30;
  v = kvtest::run_await(fetch_stock_quotes(codes, ctx, cache));
  // The status line is the reason here; the body "busy" is not shown.
  EXPECT_EQ(kvtest::str(v, "reason"), "HTTP 503");
  EXPECT_EQ(kvtest::at(v, "stale"), json::Value(true));
  EXPECT_EQ(kvtest::at(v, "quotes").as_array().size(), 2u);

  // A reply with a UTF-8 byte-order mark is read as UTF-8.
  svc.set("/q=sh600519", {200, "text/plain", "\xEF\xBB\xBF" + quote_line("sh600519", "贵州茅台", 33, "1701")});
  now += 30;
  // The same cache is used with a shorter list, so the series begun by the first fetch can go on.
  v = kvtest::run_await(fetch_stock_quotes({"sh600519"}, ctx, cache));
  quotes = kvtest::at(v, "quotes").as_array();
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(kvtest::str(quotes[0], "name"), "贵州茅台");
  // 1700 comes from the first fetch and 1701 from this one; the failed fetch between them added no
  // price.
  EXPECT_EQ(json::to_string(kvtest::at(quotes[0], "spark")), "[1700.0,1701.0]");
  EXPECT_EQ(kvtest::at(v, "reason"), json::Value());

  // Only 32 fields: nothing usable.
  svc.set("/q=sh000001", {200, "text/plain", quote_line("sh000001", kIndexGbk, 32, "3000")});
  // The clock has not moved since the last call and the fetch still happens, so fetch_stock_quotes
  // does not check the period itself; that is left to its callers.
  v = kvtest::run_await(fetch_stock_quotes({"sh000001"}, ctx, cache));
  EXPECT_EQ(kvtest::str(v, "reason"), "行情数据无效或代码不存在");
}

TEST(StocksFetch, EmptyListAndOffline) {
  kvtest::FakeHttpService svc;
  Locked<StocksCache> cache;
  // The false switches fetching off, and the fixed clock makes observedAt predictable.
  QuotesFetchContext ctx{svc.base(), false, kvtest::loopback_get(), [] { return int64_t{1000}; }};
  // The empty list is handled before the offline check: it succeeds, with observedAt 1000,
  // although fetching is off.
  json::Value v = kvtest::run_await(fetch_stock_quotes({}, ctx, cache));
  EXPECT_EQ(json::to_string(v), R"({"quotes":[],"observedAt":1000,"stale":false,"reason":null})");
  v = kvtest::run_await(fetch_stock_quotes({"sh600519"}, ctx, cache));
  EXPECT_EQ(kvtest::str(v, "reason"), "离线模式：未启用联网抓取");
  EXPECT_TRUE(svc.requests().empty());
}

// The environment belongs to the whole process, so the variable is removed again once both cases
// have read it. An empty value counts as not set and gives the default.
TEST(StocksFetch, AddressFromTheEnvironment) {
  ::setenv("KORVANE_QUOTES_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(quotes_base_from_env(), "http://127.0.0.1:9");
  ::setenv("KORVANE_QUOTES_URL", "", 1);
  EXPECT_EQ(quotes_base_from_env(), kDefaultQuotesUrl);
  ::unsetenv("KORVANE_QUOTES_URL");
  // The codes are joined with plain commas, in list order, after "q=".
  EXPECT_EQ(quotes_request_url(kDefaultQuotesUrl, {"sh600519", "usAAPL"}), "https://qt.gtimg.cn/q=sh600519,usAAPL");
}

// ---- settings -------------------------------------------------------------------------------------------------

TEST(StocksSettings, WatchListChecks) {
  const std::string invalid_tail = "」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）";
  // The result holds the trimmed list if the codes are accepted and the message if they are
  // refused. The rows fix the limits: sh takes exactly six digits, hk at most eight letters or
  // digits, and us at most ten characters, where a dot is allowed. Messages quote the code after
  // trimming, so two spaces appear as an empty name, and " sh600519" counts as a repeat of
  // "sh600519".
  struct Case {
    std::vector<std::string> codes;
    std::variant<std::vector<std::string>, std::string> result;
  } cases[] = {
      {{" sh600519 ", "usBRK.B"}, std::vector<std::string>{"sh600519", "usBRK.B"}},
      {{}, std::vector<std::string>{}},
      {{"sz000001", "hkHSI", "hk12345678", "usA", "us.A1B2C3D4E"},
       std::vector<std::string>{"sz000001", "hkHSI", "hk12345678", "usA", "us.A1B2C3D4E"}},
      {{"SH600519"}, "代码「SH600519" + invalid_tail},
      {{"sh60051"}, "代码「sh60051" + invalid_tail},
      {{"sh6005190"}, "代码「sh6005190" + invalid_tail},
      {{"sh60051a"}, "代码「sh60051a" + invalid_tail},
      {{"hk"}, "代码「hk" + invalid_tail},
      {{"hkABCDEFGHI"}, "代码「hkABCDEFGHI" + invalid_tail},
      {{"hkAB.C"}, "代码「hkAB.C" + invalid_tail},
      {{"us"}, "代码「us" + invalid_tail},
      {{"us.A1B2C3D4E5"}, "代码「us.A1B2C3D4E5" + invalid_tail},
      {{"  "}, "代码「" + invalid_tail},
      {{"sh600519", "sh600519"}, std::string("代码「sh600519」重复")},
      {{"sh600519", " sh600519"}, std::string("代码「sh600519」重复")},
      {{"bad", "sh600519", "sh600519"}, "代码「bad" + invalid_tail},
      {std::vector<std::string>(9, "bad"), std::string("自选最多 8 个")},
  };
  for (const auto& c : cases) {
    auto r = validate_stock_codes(c.codes);
    // get_if gives null when the row holds a message, which sends that row to the refusal branch.
    if (auto* want = std::get_if<std::vector<std::string>>(&c.result)) {
      // An ASSERT, because reading the list out of a failed result on the next line would make no
      // sense.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, std::get<std::string>(c.result));
    }
  }
}

TEST(StocksSettings, BodyRecord) {
  // Members that the record does not know are skipped without an error.
  auto ok = json::read_text<StockSettings>(R"({"codes": ["sh600519"], "other": 1})");
  ASSERT_TRUE(std::holds_alternative<StockSettings>(ok));
  EXPECT_EQ(std::get<StockSettings>(ok).codes, std::vector<std::string>{"sh600519"});
  auto missing = json::read_text<StockSettings>("{}");
  ASSERT_TRUE(std::holds_alternative<json::TextReadError>(missing));
  EXPECT_EQ(std::get<json::TextReadError>(missing).message, "missing field `codes`");
  // A repeated member is refused; neither the first nor the last one wins.
  auto twice = json::read_text<StockSettings>(R"({"codes": [], "codes": []})");
  ASSERT_TRUE(std::holds_alternative<json::TextReadError>(twice));
  // "5" is valid JSON but not an object, and the error names the record that was expected.
  auto wrong = json::read_text<StockSettings>("5");
  ASSERT_TRUE(std::holds_alternative<json::TextReadError>(wrong));
  EXPECT_NE(std::get<json::TextReadError>(wrong).message.find("struct StockSettings"), std::string::npos);
  EXPECT_EQ(json::to_json(StockSettings{{"a", "b"}}), R"({"codes":["a","b"]})");
}
