/*
 * Turns a quote service reply into the JSON view of a watch list. A fetch asks for all codes in
 * one URL and awaits the GET without holding the cache lock; then, under a single lock, it decodes
 * the text, records the attempt and builds the view, so readers never see a half-stored attempt. A
 * failure becomes a reason text in the cache while earlier quotes stay. Market-local time,
 * computed from Unix seconds, decides both the refresh period and when a price series starts over.
 */
#include "stocks/quotes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "platform/env.hpp"
#include "stocks/text_decoding.hpp"

namespace kv::stocks {
namespace {

// One element of the view's quotes, and the view itself, as records.
struct QuoteView {
  std::string code;
  std::string name;
  double price = 0;
  double prevClose = 0;
  double change = 0;
  double changePct = 0;
  std::vector<double> spark;
};

struct StocksView {
  std::vector<QuoteView> quotes;
  std::optional<int64_t> observedAt;
  bool stale = true;
  std::optional<std::string> reason;
};

}  // namespace
}  // namespace kv::stocks

namespace kv::json {
template <>
struct RecordDef<kv::stocks::QuoteView> {
  using Q = kv::stocks::QuoteView;
  static Q init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("code", &Q::code), required("name", &Q::name), required("price", &Q::price),
      required("prevClose", &Q::prevClose), required("change", &Q::change), required("changePct", &Q::changePct),
      required("spark", &Q::spark));
};
// The view records can be written but not read back. These specializations must come before
// build_quote_list, which is the first code to serialize them.
template <>
struct Codec<kv::stocks::QuoteView> {
  static void write(Writer& w, const kv::stocks::QuoteView& v) { write_record(w, v); }
};
template <>
struct RecordDef<kv::stocks::StocksView> {
  using V = kv::stocks::StocksView;
  static V init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("quotes", &V::quotes), required("observedAt", &V::observedAt),
                                                 required("stale", &V::stale), required("reason", &V::reason));
};
template <>
struct Codec<kv::stocks::StocksView> {
  static void write(Writer& w, const kv::stocks::StocksView& v) { write_record(w, v); }
};
template <>
struct RecordDef<kv::stocks::StockSettings> {
  using S = kv::stocks::StockSettings;
  static constexpr std::string_view name = "StockSettings";
  static S init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("codes", &S::codes));
};
}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::stocks::StockSettings)

namespace kv::stocks {

namespace {

// ---- numbers and dates ------------------------------------------------------------------------

// A decimal floating-point text (an optional sign, digits, fraction, exponent) that reads
// as a finite value.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed here. Without the second check
  // "+-5" would then read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The end check refuses trailing text such as "12.5x". from_chars also reads "inf" and "nan",
  // which the last test refuses.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Day 0, 1 January 1970, was a Thursday, which is 4 when Sunday is 0. Adding 7 keeps earlier days
// in range: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
int weekday_of(int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

// Day of the month of the n-th Sunday (n from 1) of a month.
unsigned nth_sunday(int64_t year, unsigned month, unsigned n) {
  const int w = weekday_of(days_from_civil(year, month, 1));
  // (7 - w) % 7 is the distance from the 1st to the first Sunday, 0 if the 1st is one. 1 March
  // 2024 was a Friday (5), so the first Sunday is 1 + 2 = 3 and the second is 10.
  return 1 + static_cast<unsigned>((7 - w) % 7) + 7 * (n - 1);
}

bool us_daylight_saving(int64_t now) {
  const int64_t year = civil_from_days(floor_div(now, 86400)).year;
  // The clocks change at 02:00 local time: 07:00 UTC in March, coming from UTC-5, and 06:00 UTC in
  // November, coming from UTC-4. Both lie far from New Year, so taking the year in UTC does not
  // matter.
  const int64_t start = days_from_civil(year, 3, nth_sunday(year, 3, 2)) * 86400 + 7 * 3600;
  const int64_t end = days_from_civil(year, 11, nth_sunday(year, 11, 1)) * 86400 + 6 * 3600;
  return now >= start && now < end;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// One segment of the reply, or nothing when it is not a usable quote line.
std::optional<StockQuote> parse_quote_line(std::string_view segment) {
  // A usable line has the form v_CODE="field~field~...", with the code between the prefix and the
  // equals sign.
  if (!segment.starts_with("v_")) return std::nullopt;
  const size_t eq = segment.find('=', 2);
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = text::trim(segment.substr(eq + 1));
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields are kept, so "a~~b" gives three entries and the fixed positions read below do not
  // shift.
  while (true) {
    size_t tilde = value.find('~', start);
    fields.push_back(value.substr(start, tilde == std::string_view::npos ? std::string_view::npos : tilde - start));
    if (tilde == std::string_view::npos) break;
    start = tilde + 1;
  }
  // The highest index read below is 32, so at least 33 fields are needed.
  if (fields.size() < 33) return std::nullopt;
  StockQuote q;
  q.code = std::string(text::trim(segment.substr(2, eq - 2)));
  q.name = std::string(text::trim(fields[1]));
  auto price = parse_decimal(text::trim(fields[3]));
  auto prev = parse_decimal(text::trim(fields[4]));
  auto change = parse_decimal(text::trim(fields[31]));
  auto pct = parse_decimal(text::trim(fields[32]));
  // One unreadable number drops the whole line; record_quote_attempt then reports its code as
  // missing.
  if (!price || !prev || !change || !pct || q.name.empty()) return std::nullopt;
  q.price = *price;
  q.prevClose = *prev;
  q.change = *change;
  q.changePct = *pct;
  return q;
}

}  // namespace

std::vector<StockQuote> parse_quote_text(std::string_view text) {
  std::vector<StockQuote> out;
  size_t start = 0;
  // When the text ends in a separator, start equals the size for one last round: the segment is
  // empty, is refused by parse_quote_line, and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n;", start);
    std::string_view segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto q = parse_quote_line(text::trim(segment))) out.push_back(std::move(*q));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

MarketTime stock_market_time(std::string_view code, int64_t now) {
  int64_t offset = 8 * 3600;
  if (code.size() >= 2 && code.substr(0, 2) == "us") offset = us_daylight_saving(now) ? -4 * 3600 : -5 * 3600;
  const int64_t local = now + offset;
  // Flooring keeps secs within 0 to 86399 for negative times too. For a "us" code at now = 0,
  // local is -18000, so days is -1 and secs is 68400: 19:00 on 31 December 1969.
  const int64_t days = floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  MarketTime t;
  t.date = civil_from_days(days);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs % 3600 / 60);
  t.second = static_cast<int>(secs % 60);
  t.weekday = weekday_of(days);
  return t;
}

bool stock_market_open(std::string_view code, int64_t now) {
  const MarketTime local = stock_market_time(code, now);
  if (local.weekday == 0 || local.weekday == 6) return false;
  if (code.size() < 2) return false;
  const std::string_view prefix = code.substr(0, 2);
  const int m = local.hour * 60 + local.minute;
  // Works in minutes since local midnight with the end excluded: 09:30 is 570 and counts as open,
  // 11:30 is 690 and counts as closed.
  const auto within = [m](int from_h, int from_m, int to_h, int to_m) {
    return m >= from_h * 60 + from_m && m < to_h * 60 + to_m;
  };
  if (prefix == "sh" || prefix == "sz") return within(9, 30, 11, 30) || within(13, 0, 15, 0);
  if (prefix == "hk") return within(9, 30, 12, 0) || within(13, 0, 16, 0);
  if (prefix == "us") return within(9, 30, 16, 0);
  return false;
}

int64_t stock_refresh_period(const std::vector<std::string>& codes, int64_t now) {
  // All codes share one request, so a single trading market sets the pace for the whole list. An
  // empty list gets the long period.
  for (const auto& c : codes)
    if (stock_market_open(c, now)) return 30;
  return 600;
}

bool stock_fetch_due(std::optional<int64_t> last_attempt, const std::vector<std::string>& codes, int64_t now) {
  // The period is the one valid at now, not at the last attempt: after 40 seconds a fetch is due
  // while a market trades, but not once all are closed.
  return !last_attempt || sat_sub(now, *last_attempt) >= stock_refresh_period(codes, now);
}

int64_t stock_refresh_delay(std::optional<int64_t> last_attempt, const std::vector<std::string>& codes, int64_t now) {
  if (!last_attempt) return 0;
  // With a last attempt at 1000, a period of 30 and now at 1010 the result is 20; an overdue fetch
  // is clamped to 0.
  return std::max<int64_t>(0, sat_sub(sat_add(*last_attempt, stock_refresh_period(codes, now)), now));
}

void update_spark(std::map<std::string, SparkSeries>& sparks, const StockQuote& quote, int64_t now) {
  const CivilDate day = stock_market_time(quote.code, now).date;
  // A new entry gets today's date, so it takes the same-day branch below with an empty series.
  auto [it, created] = sparks.try_emplace(quote.code, SparkSeries{day, {}});
  SparkSeries& s = it->second;
  if (s.day == day) {
    // Trims before the push: at 120 prices the oldest goes, 119 remain, and the new one makes 120
    // again.
    if (s.prices.size() >= kMaxSparkPrices) s.prices.erase(s.prices.begin(), s.prices.end() - (kMaxSparkPrices - 1));
  } else {
    s.prices.clear();
    s.day = day;
  }
  s.prices.push_back(quote.price);
}

void record_quote_attempt(StocksCache& cache, const std::vector<std::string>& codes,
                          const Result<std::string>& reply_text, int64_t now) {
  // Set before any early return, so failed attempts also count towards the refresh period, and
  // build_quote_list can tell that the kept quotes are older than the last attempt.
  cache.lastAttemptAt = now;
  if (!reply_text) {
    cache.error = reply_text.error().message;
    return;
  }
  std::vector<StockQuote> quotes = parse_quote_text(*reply_text);
  // An empty watch list expects no quotes, so it passes on as a success that clears the kept ones.
  if (quotes.empty() && !codes.empty()) {
    cache.error = "行情数据无效或代码不存在";
    return;
  }
  for (const auto& q : quotes) update_spark(cache.sparks, q, now);
  // Must follow the updates: a reply may hold codes that are not on the list, and the series just
  // made for them are removed here along with those of dropped codes.
  std::erase_if(cache.sparks, [&](const auto& entry) {
    return std::find(codes.begin(), codes.end(), entry.first) == codes.end();
  });
  // A partial reply still replaces the quotes. A listed code without a line loses its old quote
  // but keeps its price series, and the error names it.
  std::vector<std::string> missing;
  for (const auto& c : codes)
    if (std::none_of(quotes.begin(), quotes.end(), [&](const StockQuote& q) { return q.code == c; }))
      missing.push_back(c);
  if (missing.empty()) cache.error.reset();
  else cache.error = "代码无效：" + join(missing, ", ");
  cache.quotes = std::move(quotes);
  cache.observedAt = now;
}

json::Value build_quote_list(const StocksCache& cache, const std::vector<std::string>& codes) {
  StocksView v;
  for (const auto& code : codes) {
    auto q = std::find_if(cache.quotes.begin(), cache.quotes.end(), [&](const StockQuote& s) { return s.code == code; });
    // A listed code without a kept quote is left out of the view, so the view can be shorter than
    // the list.
    if (q == cache.quotes.end()) continue;
    QuoteView e{q->code, q->name, q->price, q->prevClose, q->change, q->changePct, {}};
    if (auto s = cache.sparks.find(code); s != cache.sparks.end()) e.spark = s->second.prices;
    v.quotes.push_back(std::move(e));
  }
  v.observedAt = cache.observedAt;
  // A success sets both times to the same value, so the view is fresh; a later failure moves only
  // lastAttemptAt and makes it stale.
  v.stale = !cache.observedAt || (cache.lastAttemptAt && *cache.lastAttemptAt > *cache.observedAt);
  if (cache.error) v.reason = cache.error;
  else if (!cache.observedAt) v.reason = "暂无数据";
  // The record is written as text and parsed again to obtain a json::Value; should the parse fail,
  // a default value is returned.
  auto value = json::parse(json::to_json(v));
  return value ? std::move(*value) : json::Value();
}

json::Value stocks_view(const std::vector<std::string>& codes, const Locked<StocksCache>& cache) {
  return cache.with([&](const StocksCache& c) { return build_quote_list(c, codes); });
}

std::string quotes_base_from_env() {
  return platform::env_or("KORVANE_QUOTES_URL", std::string(kDefaultQuotesUrl));
}

std::string quotes_request_url(std::string_view base, const std::vector<std::string>& codes) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/q=" + join(codes, ",");
}

boost::asio::awaitable<json::Value> fetch_stock_quotes(std::vector<std::string> codes, QuotesFetchContext ctx,
                                                       Locked<StocksCache>& cache) {
  // Starts as an empty success, which is what an empty watch list passes on without touching the
  // network.
  Result<std::string> reply = std::string();
  if (codes.empty()) {
    // Nothing to ask: an empty reply.
  } else if (!ctx.network_enabled) {
    reply = Error("离线模式：未启用联网抓取");
  } else {
    auto get = ctx.get(quotes_request_url(ctx.base, codes), {});
    HttpGetReply got = co_await std::move(get);
    reply = reply_body(std::move(got), kQuoteReplyCap);
  }
  co_return cache.with([&](StocksCache& c) {
    // Read after the GET has finished, so the stored times mark the reply's arrival and not the
    // sending of the request.
    const int64_t now = ctx.now_secs();
    Result<std::string> text = reply ? Result<std::string>(decode_quote_reply(*reply)) : Result<std::string>(reply.error());
    record_quote_attempt(c, codes, text, now);
    return build_quote_list(c, codes);
  });
}

bool valid_stock_code(std::string_view code) {
  if (code.size() < 2) return false;
  const std::string_view prefix = code.substr(0, 2), rest = code.substr(2);
  // Prefixes are compared in lower case only. These two markets take exactly six digits; "hk"
  // takes 1 to 8 letters or digits, and "us" 1 to 10 with dots allowed, as in usBRK.B.
  if (prefix == "sh" || prefix == "sz") return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), is_digit);
  if (prefix == "hk") return !rest.empty() && rest.size() <= 8 && std::all_of(rest.begin(), rest.end(), is_alnum);
  if (prefix == "us")
    return !rest.empty() && rest.size() <= 10 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return is_alnum(c) || c == '.'; });
  return false;
}

Result<std::vector<std::string>> validate_stock_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> list;
  list.reserve(codes.size());
  // Trimming comes first, so " sh600519" and "sh600519" count as duplicates and the returned list
  // holds the trimmed forms.
  for (const auto& c : codes) list.emplace_back(text::trim(c));
  if (list.size() > kMaxStockCodes) return Error("自选最多 " + std::to_string(kMaxStockCodes) + " 个");
  for (size_t i = 0; i < list.size(); ++i) {
    if (!valid_stock_code(list[i])) return Error("代码「" + list[i] + "」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）");
    // Searches only the entries before i, so a repeated code is reported at its second place. The
    // comparison is case-sensitive: usAAPL and usaapl are two codes.
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) !=
        list.begin() + static_cast<std::ptrdiff_t>(i))
      return Error("代码「" + list[i] + "」重复");
  }
  return list;
}

}  // namespace kv::stocks
