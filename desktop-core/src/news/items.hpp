// Headlines and the readers that make them from the replies of the news services and of
// the user's own feeds, with the text cleaning they share. All pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace kv::news {

struct NewsItem {
  std::string id;
  std::string source;     // display name: "V2EX", "HN", "AIHOT", "AIHOT精选" or a feed's trimmed name
  std::string sourceKey;  // "v2ex", "hn", "aihot", "aihot_selected" or "custom-<slug>"
  uint64_t rank = 0;
  std::string title;      // cleaned, 1 to 120 characters
  std::string heat;       // may be empty
  std::string url;
  std::optional<int64_t> publishedAt;  // Unix seconds
  friend bool operator==(const NewsItem&, const NewsItem&) = default;
};

// Fallback links used when an element names none.
inline constexpr std::string_view kV2exHomeUrl = "https://www.v2ex.com/";
inline constexpr std::string_view kHnHomeUrl = "https://news.ycombinator.com/";
inline constexpr std::string_view kHnItemUrlPrefix = "https://news.ycombinator.com/item?id=";
inline constexpr std::string_view kAihotHomeUrl = "https://aihot.today/";

// Most items taken from one custom feed.
inline constexpr size_t kMaxFeedItems = 15;

std::vector<NewsItem> parse_v2ex_topics(std::span<const json::Value> elements);
std::vector<NewsItem> parse_hn_hits(std::span<const json::Value> elements);
std::vector<NewsItem> parse_aihot_hot_topics(std::span<const json::Value> elements);
std::vector<NewsItem> parse_aihot_selected(std::span<const json::Value> elements);
// Elements of a custom feed's JSON list (the caller passes at most the first 15).
std::vector<NewsItem> map_news_item(std::span<const json::Value> elements, std::string_view source_key,
                                    std::string_view source_name, std::string_view fallback_url);

// The cleaned text of the first direct child element named exactly `tag` of an RSS or Atom
// block (an item's or entry's content), CDATA unwrapped and the character references
// decoded (decode_element_text); nothing when there is no such element or it has no end
// tag. Elements nested deeper (an Atom <source><title>) do not count.
std::optional<std::string> decode_html_entities(std::string_view block, std::string_view tag);

// Every non-overlapping occurrence of `pattern`, left to right, replaced by `ch`.
std::string replace_all(std::string_view text, std::string_view pattern, char ch);

// White-space runs folded into one space, the ends dropped, cut to 120 characters.
std::string clean_news_text(std::string_view text);

// Unix seconds of an RFC 3339 date-time (base/clock.hpp's read_rfc3339: the fraction is
// dropped, a leap second counts as the next second), or nothing when the text is not one.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// One custom feed: its source key ("custom-" and the ASCII letters and digits of its
// trimmed name, lower-cased), display name (the trimmed name) and fallback link.
struct FeedIdentity {
  std::string source_key;
  std::string display_name;
  std::string fallback_url;
};
FeedIdentity feed_identity(std::string_view name, std::string_view trimmed_url);

// Longest link an RSS or Atom item may have; a longer one gives the feed's own address.
inline constexpr size_t kMaxFeedLinkBytes = 2048;

// A link of a feed resolved against the feed's address (RFC 3986): a link with a scheme
// stays as written; a relative one is resolved, with the bytes an address cannot hold
// (spaces, non-ASCII) percent-encoded first. Nothing when it cannot be resolved.
std::optional<std::string> resolve_feed_link(std::string_view link, std::string_view feed_url);

// The items of one custom feed's reply body, read in its encoding (feed_text, with the
// reply's Content-Type charset): a JSON list, else the <item> elements of an RSS document
// or, when it has none, the <entry> elements of an Atom one; at most 15. The scan stops
// once it holds them.
std::vector<NewsItem> feed_body_items(std::string_view body, const FeedIdentity& feed,
                                      std::string_view content_type_charset = {});

}  // namespace kv::news

KV_JSON_DECLARE_CODEC(kv::news::NewsItem);
