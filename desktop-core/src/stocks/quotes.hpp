// Stock quotes: the reply reader, market-local time and trading hours, the day series of
// prices, the kept quotes and their view, the watch-list checks and one fetch over an
// injected GET.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/http_get.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace kv::stocks {

struct StockQuote {
  std::string code;
  std::string name;
  double price = 0;
  double prevClose = 0;
  double change = 0;
  double changePct = 0;
  friend bool operator==(const StockQuote&, const StockQuote&) = default;
};

// The quote of every usable line of a decoded reply, in reply order.
std::vector<StockQuote> parse_quote_text(std::string_view text);

// ---- market time ---------------------------------------------------------------------------------

using kv::CivilDate;  // base/clock.hpp

struct MarketTime {
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
};

// The instant (Unix seconds) in the code's market: US Eastern time for "us" codes, with
// daylight saving from the second Sunday of March 07:00 UTC to the first Sunday of
// November 06:00 UTC; UTC+8 for every other code.
MarketTime stock_market_time(std::string_view code, int64_t now);

// Whether the code's market trades at that instant (weekdays, no holidays).
bool stock_market_open(std::string_view code, int64_t now);

// Seconds between refreshes: 30 while some code of the list trades, else 600.
int64_t stock_refresh_period(const std::vector<std::string>& codes, int64_t now);

// Whether a reader of the quotes must fetch first: no attempt yet, or the last one is at
// least one refresh period old.
bool stock_fetch_due(std::optional<int64_t> last_attempt, const std::vector<std::string>& codes, int64_t now);
// Seconds until the refresh loop's next fetch (0: at once).
int64_t stock_refresh_delay(std::optional<int64_t> last_attempt, const std::vector<std::string>& codes, int64_t now);

// ---- kept quotes -------------------------------------------------------------------------------------

inline constexpr size_t kMaxSparkPrices = 120;

struct SparkSeries {
  CivilDate day;
  std::vector<double> prices;  // oldest first
};

// Adds one fetched price of the code, starting afresh on a new market-local day.
void update_spark(std::map<std::string, SparkSeries>& sparks, const StockQuote& quote, int64_t now);

struct StocksCache {
  std::optional<int64_t> observedAt;
  std::optional<int64_t> lastAttemptAt;
  std::vector<StockQuote> quotes;
  std::optional<std::string> error;
  std::map<std::string, SparkSeries> sparks;
};

// Stores one attempt made at `now`: the failure text, or the decoded reply text.
void record_quote_attempt(StocksCache& cache, const std::vector<std::string>& codes,
                          const Result<std::string>& reply_text, int64_t now);

// The stocks view: quotes (in watch-list order, each with its spark), observedAt, stale,
// reason.
json::Value build_quote_list(const StocksCache& cache, const std::vector<std::string>& codes);
// The view of the current cache; the lock is held only while it is built.
json::Value stocks_view(const std::vector<std::string>& codes, const Locked<StocksCache>& cache);

// ---- requests and fetch ------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultQuotesUrl = "https://qt.gtimg.cn";
inline constexpr size_t kQuoteReplyCap = 262144;

// KORVANE_QUOTES_URL, else Tencent's quote service; an empty value counts as unset.
std::string quotes_base_from_env();
// base + "/q=" + the codes joined by ",".
std::string quotes_request_url(std::string_view base, const std::vector<std::string>& codes);

struct QuotesFetchContext {
  std::string base{kDefaultQuotesUrl};
  bool network_enabled = true;
  HttpGet get;
  std::function<int64_t()> now_secs;
};

// One attempt for the watch list, awaiting the GET; returns the view. Never fails. The
// cache must outlive the call.
boost::asio::awaitable<json::Value> fetch_stock_quotes(std::vector<std::string> codes, QuotesFetchContext ctx,
                                                       Locked<StocksCache>& cache);

// ---- settings ------------------------------------------------------------------------------------------

inline constexpr size_t kMaxStockCodes = 8;

struct StockSettings {
  std::vector<std::string> codes;
};

// Whether the code fits one of the four markets' forms.
bool valid_stock_code(std::string_view code);

// The trimmed list to save, or the message of the first failed check.
Result<std::vector<std::string>> validate_stock_codes(const std::vector<std::string>& codes);

}  // namespace kv::stocks

KV_JSON_DECLARE_CODEC(kv::stocks::StockSettings);
