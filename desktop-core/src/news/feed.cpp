/*
 * Builds the news requests, turns replies into items, merges them and renders the kept state as
 * JSON. In one refresh the per-source item lists and error texts meet in merge_news, and
 * record_refresh stores its outcome in NewsFeedState. The views read that state later, deriving
 * staleness from its two times. Apart from the reading of the environment and the locked
 * news_view, the functions work on their arguments alone, with the current time passed in.
 */
#include "news/feed.hpp"

#include <cstdlib>
#include <unordered_set>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "platform/env.hpp"

namespace kv::news {

namespace {

// The news view as a record; its field table fixes the keys and their order.
struct NewsView {
  std::vector<NewsItem> items;
  std::string mode;
  std::string speed;
  uint32_t rotateSecs = 0;
  std::vector<std::string> sources;
  std::optional<int64_t> observedAt;
  bool stale = true;
  std::optional<std::string> reason;
};

}  // namespace
}  // namespace kv::news

namespace kv::json {
template <>
struct RecordDef<kv::news::NewsView> {
  using V = kv::news::NewsView;
  static V init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("items", &V::items), required("mode", &V::mode), required("speed", &V::speed),
      required("rotateSecs", &V::rotateSecs), required("sources", &V::sources),
      required("observedAt", &V::observedAt), required("stale", &V::stale), required("reason", &V::reason));
};
// Only writing is defined, because the struct is filled here and turned into JSON, not read back.
template <>
struct Codec<kv::news::NewsView> {
  static void write(Writer& w, const kv::news::NewsView& v) { write_record(w, v); }
};
}  // namespace kv::json

namespace kv::news {

namespace {

std::string join_url(std::string_view base, std::string_view path_and_query) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path_and_query;
  return out;
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact and the result does
// not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

NewsEndpoints news_endpoints_from_env() {
  NewsEndpoints e;
  e.v2ex = platform::env_or("KORVANE_V2EX_URL", std::string(kDefaultV2exUrl));
  e.hn = platform::env_or("KORVANE_HN_URL", std::string(kDefaultHnUrl));
  e.aihot = platform::env_or("KORVANE_AIHOT_URL", std::string(kDefaultAihotUrl));
  return e;
}

std::optional<SourceRequest> builtin_source_request(std::string_view key, const NewsEndpoints& endpoints) {
  std::string url;
  if (key == "v2ex") url = join_url(endpoints.v2ex, "/api/topics/hot.json");
  else if (key == "hn") url = join_url(endpoints.hn, "/api/v1/search?tags=front_page&hitsPerPage=15");
  else if (key == "aihot") url = join_url(endpoints.aihot, "/api/v1/hot-topics");
  else if (key == "aihot_selected") url = join_url(endpoints.aihot, "/api/v1/items?mode=selected&window=7d&limit=15");
  else return std::nullopt;
  return SourceRequest{std::move(url), {{"Accept", std::string(kBuiltinAccept)}}};
}

SourceRequest custom_feed_request(std::string_view trimmed_url) {
  return SourceRequest{std::string(trimmed_url), {{"Accept", std::string(kFeedAccept)}}};
}

SourceOutcome builtin_source_items(std::string_view key, std::string_view body) {
  SourceOutcome out;
  auto parsed = json::parse(body, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed) {
    out.error = std::string(key) + ": 响应不是有效的 JSON";
    return out;
  }
  // Points into parsed, which must stay alive until the items have been read. For "v2ex" the reply
  // itself is the array; the others keep theirs under "hits" or "items".
  const json::Value* list = nullptr;
  if (key == "v2ex") list = &*parsed;
  else if (key == "hn") list = parsed->find("hits");
  else list = parsed->find("items");
  if (list && list->is_array()) {
    std::span<const json::Value> elements(list->as_array());
    if (key == "v2ex") out.items = parse_v2ex_topics(elements);
    else if (key == "hn") out.items = parse_hn_hits(elements);
    else if (key == "aihot") out.items = parse_aihot_hot_topics(elements);
    else out.items = parse_aihot_selected(elements);
  }
  // A missing list, a value that is no array and a list that yields no items all end in this same
  // error.
  if (out.items.empty()) out.error = std::string(key) + " 无数据";
  return out;
}

// Compares in 64 bits before narrowing, so a huge setting becomes 40 and cannot wrap: 3 gives 5,
// 12 stays 12, 100 gives 40.
size_t merged_item_cap(uint64_t max_items) {
  if (max_items < 5) return 5;
  if (max_items > 40) return 40;
  return static_cast<size_t>(max_items);
}

// With lists [A, B], [C] and [a, D], round 0 takes A and C and drops "a" as a repeat of A; round 1
// takes B and D, giving A, C, B, D. A source whose title is dropped gets no second pick in that
// round.
RefreshOutcome merge_news(const std::vector<std::vector<NewsItem>>& lists, const std::vector<std::string>& errors,
                          uint64_t max_items) {
  const size_t cap = merged_item_cap(max_items);
  size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());

  RefreshOutcome out;
  std::unordered_set<std::string> seen;
  for (size_t round = 0; round < longest && out.items.size() < cap; ++round) {
    for (const auto& l : lists) {
      // Checked again inside the round, since otherwise a round could overshoot the cap by the
      // number of lists less one.
      if (out.items.size() >= cap) break;
      if (round >= l.size()) continue;
      // The insert both tests and marks the title. The first source to bring it wins, and its item
      // keeps its original spelling.
      if (!seen.insert(ascii_lower(l[round].title)).second) continue;
      out.items.push_back(l[round]);
    }
  }
  if (!out.items.empty()) {
    out.ok = true;
    // A partial failure still counts as success: ok stays true and the error only summarises the
    // sources that failed.
    if (!errors.empty()) out.error = "部分源异常：" + join(errors, "；");
  } else {
    out.error = errors.empty() ? std::string("暂无热点新闻") : join(errors, "；");
  }
  return out;
}

// A failure leaves the old items and observedAt in place and moves only lastAttemptAt and the
// error, so readers keep the last good list. The error is overwritten each time, which lets a
// refresh without errors clear an earlier one.
void record_refresh(NewsFeedState& state, const RefreshOutcome& outcome, int64_t now) {
  state.lastAttemptAt = now;
  if (outcome.ok) {
    state.items = outcome.items;
    state.observedAt = now;
  }
  state.error = outcome.error;
}

bool news_fetch_due(std::optional<int64_t> last_attempt, int64_t now) {
  // The limit is inclusive: after an attempt at 1000 the news is due at 1600, not at 1599.
  // Saturating arithmetic keeps extreme times from overflowing.
  return !last_attempt || sat_sub(now, *last_attempt) >= kNewsRefreshSecs;
}

int64_t news_refresh_delay(std::optional<int64_t> last_attempt, int64_t now) {
  if (!last_attempt) return 0;
  // After an attempt at 1000, a call at 1400 gives 200 and one at 2000 gives 0 instead of -400.
  return std::max<int64_t>(0, sat_sub(sat_add(*last_attempt, kNewsRefreshSecs), now));
}

json::Value news_items_view(const NewsFeedState& state, const NewsConfig& config) {
  NewsView v;
  v.items = state.items;
  v.mode = config.mode;
  v.speed = config.speed;
  v.rotateSecs = config.rotateSecs;
  v.sources = config.sources;
  v.observedAt = state.observedAt;
  // Success sets both times to the same second, so the view is fresh; a failure at 1600 after a
  // success at 1000 makes it stale. Without any success it is stale too.
  v.stale = !state.observedAt || (state.lastAttemptAt && *state.lastAttemptAt > *state.observedAt);
  // The kept error comes first, so a fresh view can still carry a reason when some sources failed.
  if (state.error) v.reason = state.error;
  else if (!state.observedAt) v.reason = "暂无数据";
  // Going through JSON text lets the field table decide the keys and their order; if the text
  // fails to parse, a default Value is returned.
  auto value = json::parse(json::to_json(v));
  return value ? std::move(*value) : json::Value();
}

json::Value news_view(const NewsConfig& config, const Locked<NewsFeedState>& feed) {
  return feed.with([&](const NewsFeedState& s) { return news_items_view(s, config); });
}

}  // namespace kv::news
