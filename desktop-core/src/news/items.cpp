#include "news/items.hpp"
#include "base/clock.hpp"

#include <limits>

#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "news/feed_markup.hpp"
#include "news/feed_text.hpp"

namespace kv::json {
template <>
struct RecordDef<kv::news::NewsItem> {
  using I = kv::news::NewsItem;
  static constexpr std::string_view name = "NewsItem";
  static I init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("id", &I::id), required("source", &I::source), required("sourceKey", &I::sourceKey),
      required("rank", &I::rank), required("title", &I::title), required("heat", &I::heat),
      required("url", &I::url), map_default("publishedAt", &I::publishedAt));
};
}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::news::NewsItem)

namespace kv::news {

namespace {

// ---- member readers: a member counts only with the kind asked for --------------------

const std::string* text_member(const json::Value& e, std::string_view key) {
  const json::Value* v = e.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<uint64_t> count_member(const json::Value& e, std::string_view key) {
  const json::Value* v = e.find(key);
  if (v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

std::optional<int64_t> integer_member(const json::Value& e, std::string_view key) {
  const json::Value* v = e.find(key);
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::UInt && v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_uint());
  return std::nullopt;
}

std::optional<int64_t> date_time_member(const json::Value& e, std::string_view key) {
  const std::string* s = text_member(e, key);
  return s ? parse_rfc3339(*s) : std::nullopt;
}

// The first of the keys that holds a count.
std::optional<uint64_t> first_count(const json::Value& e, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto c = count_member(e, k)) return c;
  return std::nullopt;
}

std::string labelled(std::optional<uint64_t> count, std::string_view before, std::string_view after) {
  if (!count) return {};
  return std::string(before) + std::to_string(*count) + std::string(after);
}

// links.aihot, else links.original (as text, even empty), else the home page.
std::string aihot_url(const json::Value& e) {
  if (const json::Value* links = e.find("links")) {
    if (const std::string* s = text_member(*links, "aihot")) return *s;
    if (const std::string* s = text_member(*links, "original")) return *s;
  }
  return std::string(kAihotHomeUrl);
}

// The cleaned title, or nothing when the element yields no item.
std::optional<std::string> title_of(const std::string* raw) {
  if (!raw) return std::nullopt;
  std::string t = clean_news_text(*raw);
  if (t.empty()) return std::nullopt;
  return t;
}

template <class Map>
std::vector<NewsItem> map_elements(std::span<const json::Value> elements, Map&& map) {
  std::vector<NewsItem> out;
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& e = elements[i];
    auto title = title_of(text_member(e, "title"));
    if (!title) continue;
    NewsItem item;
    item.title = std::move(*title);
    map(e, static_cast<uint64_t>(i), item);
    out.push_back(std::move(item));
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  const auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  return t->seconds;
}

std::string replace_all(std::string_view text, std::string_view pattern, char ch) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.push_back(ch);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string clean_news_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return clean_news_text(text::lossy_utf8(text));
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size() && count < 120) {
    size_t start = i;
    char32_t c = text::next_scalar(text, i);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++count == 120) break;
    }
    out.append(text.substr(start, i - start));
    ++count;
  }
  return out;
}

std::optional<std::string> decode_html_entities(std::string_view block, std::string_view tag) {
  std::optional<std::string> out;
  markup::for_each_child(block, tag, [&](const markup::Element& e) {
    if (e.closed) out = clean_news_text(decode_element_text(e.content));
    return false;
  });
  return out;
}

std::vector<NewsItem> parse_v2ex_topics(std::span<const json::Value> elements) {
  return map_elements(elements, [](const json::Value& e, uint64_t index, NewsItem& item) {
    auto id = integer_member(e, "id");
    item.id = "v2ex-" + (id ? std::to_string(*id) : std::to_string(index));
    item.source = "V2EX";
    item.sourceKey = "v2ex";
    item.rank = index + 1;
    item.heat = labelled(count_member(e, "replies"), "", "评");
    const std::string* url = text_member(e, "url");
    item.url = url ? *url : std::string(kV2exHomeUrl);
    item.publishedAt = integer_member(e, "created");
  });
}

std::vector<NewsItem> parse_hn_hits(std::span<const json::Value> elements) {
  return map_elements(elements, [](const json::Value& e, uint64_t index, NewsItem& item) {
    const std::string* object_id = text_member(e, "objectID");
    if (object_id && object_id->empty()) object_id = nullptr;
    item.id = "hn-" + (object_id ? *object_id : std::to_string(index));
    item.source = "HN";
    item.sourceKey = "hn";
    item.rank = index + 1;
    item.heat = labelled(count_member(e, "points"), "▲", "");
    const std::string* url = text_member(e, "url");
    if (url && !url->empty()) item.url = *url;
    else if (object_id) item.url = std::string(kHnItemUrlPrefix) + *object_id;
    else item.url = std::string(kHnHomeUrl);
    item.publishedAt = integer_member(e, "created_at_i");
  });
}

std::vector<NewsItem> parse_aihot_hot_topics(std::span<const json::Value> elements) {
  return map_elements(elements, [](const json::Value& e, uint64_t index, NewsItem& item) {
    const std::string* id = text_member(e, "id");
    item.id = "aihot-" + (id ? *id : std::to_string(index));
    item.source = "AIHOT";
    item.sourceKey = "aihot";
    item.rank = count_member(e, "rank").value_or(index + 1);
    item.heat = labelled(first_count(e, {"participantCount", "signalCount", "score"}), "▲", "");
    item.url = aihot_url(e);
    item.publishedAt = date_time_member(e, "latestAt");
  });
}

std::vector<NewsItem> parse_aihot_selected(std::span<const json::Value> elements) {
  return map_elements(elements, [](const json::Value& e, uint64_t index, NewsItem& item) {
    const std::string* id = text_member(e, "id");
    item.id = "aihot-sel-" + (id ? *id : std::to_string(index));
    item.source = "AIHOT精选";
    item.sourceKey = "aihot_selected";
    item.rank = index + 1;
    item.heat = labelled(count_member(e, "score"), "", "分");
    item.url = aihot_url(e);
    item.publishedAt = date_time_member(e, "publishedAt");
  });
}

std::vector<NewsItem> map_news_item(std::span<const json::Value> elements, std::string_view source_key,
                                    std::string_view source_name, std::string_view fallback_url) {
  std::vector<NewsItem> out;
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& e = elements[i];
    const std::string* raw = text_member(e, "title");
    if (!raw) raw = text_member(e, "name");
    auto title = title_of(raw);
    if (!title) continue;
    NewsItem item;
    item.id = std::string(source_key) + "-" + std::to_string(i);
    item.source = std::string(source_name);
    item.sourceKey = std::string(source_key);
    item.rank = i + 1;
    item.title = std::move(*title);
    item.heat = labelled(first_count(e, {"score", "points", "replies"}), "▲", "");
    const std::string* url = text_member(e, "url");
    if (!url) url = text_member(e, "link");
    if (!url)
      if (const json::Value* links = e.find("links")) url = text_member(*links, "original");
    item.url = url ? *url : std::string(fallback_url);
    item.publishedAt = integer_member(e, "created_at_i");
    if (!item.publishedAt) item.publishedAt = integer_member(e, "created");
    if (!item.publishedAt) item.publishedAt = date_time_member(e, "publishedAt");
    out.push_back(std::move(item));
  }
  return out;
}

FeedIdentity feed_identity(std::string_view name, std::string_view trimmed_url) {
  FeedIdentity f;
  f.display_name = std::string(text::trim(name));
  std::string slug;
  for (char c : f.display_name)
    if (is_ascii_alnum(c)) slug.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  f.source_key = "custom-" + slug;
  f.fallback_url = std::string(trimmed_url);
  return f;
}

}  // namespace kv::news
