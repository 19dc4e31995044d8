// libFuzzer target: any reply of a custom feed (its bytes and its Content-Type) or of a
// news service must give a bounded list of well-formed headlines, never a crash, a hang
// or unbounded memory. An input whose first line (at most 64 bytes) ends in a line feed
// has that line as the custom feed's Content-Type and the rest as its body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/unicode.hpp"
#include "news/feed.hpp"
#include "news/feed_text.hpp"
#include "news/items.hpp"

namespace {

using kv::fuzz::require;

// An AIHOT topic brings its own rank (0 included); every other item counts from 1.
void check_items(const std::vector<kv::news::NewsItem>& items, size_t most, bool own_rank = false) {
  require(items.size() <= most, "too many items");
  for (const auto& i : items) {
    require(!i.title.empty(), "empty title");
    require(kv::text::is_valid_utf8(i.title) && kv::text::is_valid_utf8(i.url), "text is not UTF-8");
    require(kv::text::scalar_count(i.title) <= 120, "title longer than 120 characters");
    require(own_rank || i.rank >= 1, "rank below 1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type, body = input;
  if (const size_t nl = input.find('\n'); nl != std::string_view::npos && nl <= 64) {
    content_type = input.substr(0, nl);
    body = input.substr(nl + 1);
  }
  const std::string charset = kv::news::content_type_charset(content_type);
  require(charset.size() <= content_type.size(), "charset longer than its Content-Type");

  // The body in its encoding: always UTF-8.
  const std::string text = kv::news::feed_text(body, charset);
  require(kv::text::is_valid_utf8(text), "feed text is not UTF-8");

  const auto feed = kv::news::feed_identity("Fuzz Feed", "https://feed.example/a/rss?x=1");
  const auto items = kv::news::feed_body_items(body, feed, charset);
  check_items(items, kv::news::kMaxFeedItems);
  // Links of markup feeds are whole addresses of at most 2048 bytes (a JSON list's are
  // taken as they are).
  std::string_view t = kv::text::trim(text);
  while (t.starts_with("\xEF\xBB\xBF")) t = kv::text::trim(t.substr(3));
  if (t.empty() || (t.front() != '{' && t.front() != '['))
    for (const auto& i : items) require(i.url.size() <= kv::news::kMaxFeedLinkBytes, "link longer than 2048 bytes");

  for (auto key : {"v2ex", "hn", "aihot", "aihot_selected"}) {
    auto out = kv::news::builtin_source_items(key, input);
    require(out.error.has_value() == out.items.empty(), "error and items disagree");
    check_items(out.items, size, std::string_view(key) == "aihot");
  }
  const std::string plain = kv::text::lossy_utf8(input);
  if (auto title = kv::news::decode_html_entities(plain, "title"))
    require(kv::text::scalar_count(*title) <= 120, "decoded text longer than 120 characters");
  require(kv::text::is_valid_utf8(kv::news::decode_character_references(plain)), "decoded references are not UTF-8");
  if (auto link = kv::news::resolve_feed_link(kv::text::take_scalars(plain, 400), "https://feed.example/a/rss"))
    require(kv::text::is_valid_utf8(*link), "resolved link is not UTF-8");
  return 0;
}
