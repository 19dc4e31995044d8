// libFuzzer target: any reply body of a custom feed or a news service must give a bounded
// list of well-formed headlines, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/unicode.hpp"
#include "news/feed.hpp"
#include "news/items.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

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
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto feed = kv::news::feed_identity("Fuzz Feed", "https://feed.example/rss");
  check_items(kv::news::feed_body_items(body, feed), kv::news::kMaxFeedItems);
  for (auto key : {"v2ex", "hn", "aihot", "aihot_selected"}) {
    auto out = kv::news::builtin_source_items(key, body);
    require(out.error.has_value() == out.items.empty(), "error and items disagree");
    check_items(out.items, size, std::string_view(key) == "aihot");
  }
  const std::string text = kv::text::lossy_utf8(body);
  if (auto t = kv::news::decode_html_entities(text, "title"))
    require(kv::text::scalar_count(*t) <= 120, "decoded text longer than 120 characters");
  return 0;
}
