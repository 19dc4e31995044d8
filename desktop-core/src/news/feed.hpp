// The kept news (the last refresh's merged headlines, times and error text), the requests
// of each news service, the round-robin merge of one refresh and the news view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/locked.hpp"
#include "json/value.hpp"
#include "news/items.hpp"
#include "storage/records.hpp"

namespace kv::news {

struct NewsFeedState {
  std::optional<int64_t> observedAt;     // Unix seconds of the last successful refresh
  std::optional<int64_t> lastAttemptAt;  // Unix seconds of the last refresh, good or not
  std::vector<NewsItem> items;           // merged list of the last successful refresh
  std::optional<std::string> error;      // failure text, or the partial-failure summary
  friend bool operator==(const NewsFeedState&, const NewsFeedState&) = default;
};

// ---- service addresses and requests ------------------------------------------------------

inline constexpr std::string_view kDefaultV2exUrl = "https://www.v2ex.com";
inline constexpr std::string_view kDefaultHnUrl = "https://hn.algolia.com";
inline constexpr std::string_view kDefaultAihotUrl = "https://aihot.today";

// Base addresses of the news services (no trailing slash needed).
struct NewsEndpoints {
  std::string v2ex{kDefaultV2exUrl};
  std::string hn{kDefaultHnUrl};
  std::string aihot{kDefaultAihotUrl};
};

// KORVANE_V2EX_URL, KORVANE_HN_URL and KORVANE_AIHOT_URL, each defaulting to the public
// service; an empty value counts as unset.
NewsEndpoints news_endpoints_from_env();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SourceRequest {
  std::string url;
  Headers headers;
};

// Most bytes read of one reply of a news service, and of a custom feed (after
// decompression: podcast and full-text feeds are often larger).
inline constexpr size_t kNewsReplyCap = 262144;
inline constexpr size_t kCustomFeedReplyCap = 4 * 1024 * 1024;
inline constexpr std::string_view kBuiltinAccept = "application/json";
inline constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/xml, application/json, text/xml";

// The request of a built-in source key, or nothing for a key that is none of the four.
std::optional<SourceRequest> builtin_source_request(std::string_view key, const NewsEndpoints& endpoints);
// The request of a custom feed at its trimmed address.
SourceRequest custom_feed_request(std::string_view trimmed_url);

// The items of one built-in source's reply body, or its error text ("{key}: 响应不是有效的
// JSON", "{key} 无数据"). The key must be one of the four.
struct SourceOutcome {
  std::vector<NewsItem> items;
  std::optional<std::string> error;
};
SourceOutcome builtin_source_items(std::string_view key, std::string_view body);

// ---- one refresh ------------------------------------------------------------------------------

struct RefreshOutcome {
  bool ok = false;
  std::vector<NewsItem> items;       // on success: the merged list
  std::optional<std::string> error;  // failure text, or the partial-failure summary
};

// maxItems clamped to 5..40.
size_t merged_item_cap(uint64_t max_items);

// Round-robin over the per-source lists (first of each, then second of each, ...) up to the
// cap, dropping titles already taken (ASCII letters compared without case), and the text
// that reports the errors collected in this refresh.
RefreshOutcome merge_news(const std::vector<std::vector<NewsItem>>& lists, const std::vector<std::string>& errors,
                          uint64_t max_items);

// Stores one refresh's outcome at `now` (Unix seconds).
void record_refresh(NewsFeedState& state, const RefreshOutcome& outcome, int64_t now);

// ---- timing ---------------------------------------------------------------------------------

// Seconds between refreshes, counted from the last attempt.
inline constexpr int64_t kNewsRefreshSecs = 600;

// Whether a reader of the news must refresh first: no attempt yet, or the last one is
// 600 seconds old or more.
bool news_fetch_due(std::optional<int64_t> last_attempt, int64_t now);
// Seconds until the refresh loop's next refresh (0: at once).
int64_t news_refresh_delay(std::optional<int64_t> last_attempt, int64_t now);

// ---- the view -------------------------------------------------------------------------------

// The news view of the kept state and the settings: items, mode, speed, rotateSecs,
// sources, observedAt, stale, reason.
json::Value news_items_view(const NewsFeedState& state, const NewsConfig& config);

// The view of the current state; the feed lock is held only while the view is built.
json::Value news_view(const NewsConfig& config, const Locked<NewsFeedState>& feed);

}  // namespace kv::news
