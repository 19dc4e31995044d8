// The items of a custom feed's body: a JSON list, or the items or entries of an RSS or
// Atom document with their titles and links.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "news/feed_markup.hpp"
#include "news/feed_text.hpp"
#include "news/items.hpp"

namespace kv::news {

namespace {

// The list of a JSON feed: the root array, else the first of items / hits / data that is
// an array; nothing when the text is not JSON or has no such list.
std::optional<json::Array> json_feed_list(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed) return std::nullopt;
  json::Value& root = *parsed;
  if (root.is_array()) return std::move(root.as_array());
  if (root.is_object())
    for (auto key : {"items", "hits", "data"})
      for (auto& m : root.as_object())
        if (m.first == key) {
          if (m.second.is_array()) return std::move(m.second.as_array());
          break;
        }
  return std::nullopt;
}

// Whether a link's rel names the item itself: absent, empty or "alternate" (also as the
// registry's full address).
bool is_alternate(std::optional<std::string_view> rel) {
  if (!rel) return true;
  const std::string value = decode_character_references(*rel);
  const std::string_view v = text::trim(value);
  return v.empty() || ascii_iequals(v, "alternate") || v == "http://www.iana.org/assignments/relation/alternate";
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_scheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The reference with every byte that no URI reference holds percent-encoded, and a "%"
// that starts no escape written as "%25".
std::string encode_reference(std::string_view ref) {
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    if (kAllowed.find(c) != std::string_view::npos ||
        (c == '%' && i + 2 < ref.size() && hex(ref[i + 1]) && hex(ref[i + 2]))) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The link of an RSS item or Atom entry: of its direct <link> children the first whose
// rel is absent or "alternate", else the first one; its text when that is an address
// beginning with "http", else its href resolved against the feed's address; the feed's
// address when there is none of these, or the link is longer than 2048 bytes.
std::string block_link(std::string_view block, const FeedIdentity& feed) {
  std::optional<markup::Element> chosen, first;
  markup::for_each_child(block, "link", [&](const markup::Element& e) {
    if (!first) first = e;
    if (!is_alternate(markup::attribute(e.start, "rel"))) return true;
    chosen = e;
    return false;
  });
  if (!chosen) chosen = first;
  if (!chosen) return feed.fallback_url;
  std::optional<std::string> link;
  if (chosen->closed) {
    const std::string content = decode_element_text(chosen->content);
    const std::string_view l = text::trim(content);
    if (l.size() > 3 && l.starts_with("http")) link = std::string(l);
  }
  if (!link) {
    if (auto href = markup::attribute(chosen->start, "href")) {
      const std::string value = decode_character_references(*href);
      link = resolve_feed_link(text::trim(value), feed.fallback_url);
    }
  }
  if (!link || link->size() > kMaxFeedLinkBytes) return feed.fallback_url;
  return std::move(*link);
}

}  // namespace

std::optional<std::string> resolve_feed_link(std::string_view link, std::string_view feed_url) {
  if (has_scheme(link)) return std::string(link);
  auto base = boost::urls::parse_uri(feed_url);
  if (!base) return std::nullopt;
  const std::string encoded = encode_reference(link);
  auto ref = boost::urls::parse_uri_reference(encoded);
  if (!ref) return std::nullopt;
  // The base's fragment never carries over (Boost.URL 1.81 keeps it when the reference
  // has none).
  boost::urls::url from(*base);
  from.remove_fragment();
  boost::urls::url out;
  if (!boost::urls::resolve(from, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::vector<NewsItem> feed_body_items(std::string_view body, const FeedIdentity& feed,
                                      std::string_view content_type_charset) {
  const std::string decoded = feed_text(body, content_type_charset);
  std::string_view text = decoded;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = text::trim(text);

  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    if (auto list = json_feed_list(text)) {
      std::span<const json::Value> elements(*list);
      if (elements.size() > kMaxFeedItems) elements = elements.first(kMaxFeedItems);
      return map_news_item(elements, feed.source_key, feed.display_name, feed.fallback_url);
    }
  }

  const markup::Scanner scan(text);
  std::string_view marker = "item";
  std::optional<markup::Tag> start = scan.find_start(0, marker);
  if (!start) {
    marker = "entry";
    start = scan.find_start(0, marker);
  }

  std::vector<NewsItem> out;
  while (start && out.size() < kMaxFeedItems) {
    size_t next = start->end;
    if (!start->self_closing) {  // an empty <item/> has no title
      auto end = scan.find_end(start->end, marker);
      if (!end) break;
      next = end->end;
      const std::string_view block = text.substr(start->end, end->begin - start->end);
      auto title = decode_html_entities(block, "title");
      if (title && !title->empty()) {
        const uint64_t n = out.size();
        NewsItem item;
        item.id = feed.source_key + "-" + std::to_string(n);
        item.rank = n + 1;
        item.source = feed.display_name;
        item.sourceKey = feed.source_key;
        item.title = std::move(*title);
        item.url = block_link(block, feed);
        out.push_back(std::move(item));
      }
    }
    if (out.size() >= kMaxFeedItems) break;
    start = scan.find_start(next, marker);
  }
  return out;
}

}  // namespace kv::news
