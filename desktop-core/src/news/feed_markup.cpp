#include "news/feed_markup.hpp"

namespace kv::news::markup {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '<'; }
// What an element name may begin with: an ASCII letter, "_", ":" or any non-ASCII byte.
bool starts_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Scanner::Scanner(std::string_view text)
    : text_(text), last_double_quote_(text.rfind('"')), last_single_quote_(text.rfind('\'')) {}

std::optional<Tag> Scanner::next_tag(size_t pos) const {
  const std::string_view t = text_;
  while (true) {
    const size_t lt = t.find('<', pos);
    if (lt == npos || lt + 1 >= t.size()) return std::nullopt;
    const std::string_view rest = t.substr(lt);
    // Markup that holds no element: passed over whole; when it never ends, nothing after
    // it is markup.
    std::string_view until;
    size_t from = 0;
    if (rest.starts_with("<!--")) until = "-->", from = 4;
    else if (rest.starts_with("<![CDATA[")) until = "]]>", from = 9;
    else if (rest.starts_with("<?")) until = "?>", from = 2;
    else if (rest.starts_with("<!")) until = ">", from = 2;
    if (!until.empty()) {
      const size_t e = t.find(until, lt + from);
      if (e == npos) return std::nullopt;
      pos = e + until.size();
      continue;
    }
    Tag tag;
    tag.begin = lt;
    size_t p = lt + 1;
    if (t[p] == '/') {
      tag.closing = true;
      ++p;
    }
    if (p >= t.size() || !starts_name(t[p])) {  // a "<" that starts no tag is text
      pos = lt + 1;
      continue;
    }
    const size_t name_begin = p;
    while (p < t.size() && !ends_name(t[p])) ++p;
    tag.name = t.substr(name_begin, p - name_begin);
    // The ">" that ends the tag, outside quoted values (a quote right after "=" opens
    // one). A quote that never closes is taken as text, and the next ">" ends the tag. A
    // "<" outside quotes before it shows that the first "<" was text ("a <3 b").
    size_t gt = npos;
    size_t restart = npos;
    for (size_t i = p; i < t.size(); ++i) {
      if (t[i] == '>') {
        gt = i;
        break;
      }
      if (t[i] == '<') {
        restart = i;
        break;
      }
      if (tag.closing || t[i] != '=') continue;
      size_t q = i + 1;
      while (q < t.size() && is_space(t[q])) ++q;
      if (q >= t.size() || (t[q] != '"' && t[q] != '\'')) continue;
      const size_t last = t[q] == '"' ? last_double_quote_ : last_single_quote_;
      if (last == npos || last <= q) {
        gt = t.find('>', q);
        break;
      }
      i = t.find(t[q], q + 1);
    }
    if (restart != npos) {
      pos = restart;
      continue;
    }
    if (gt == npos) return std::nullopt;
    tag.end = gt + 1;
    tag.attributes = t.substr(p, gt - p);
    tag.self_closing = !tag.closing && gt > p && t[gt - 1] == '/';
    return tag;
  }
}

std::optional<Tag> Scanner::find_start(size_t pos, std::string_view name) const {
  while (auto tag = next_tag(pos)) {
    if (!tag->closing && tag->name == name) return tag;
    pos = tag->end;
  }
  return std::nullopt;
}

std::optional<Tag> Scanner::find_end(size_t pos, std::string_view name) const {
  while (auto tag = next_tag(pos)) {
    if (tag->closing && tag->name == name) return tag;
    pos = tag->end;
  }
  return std::nullopt;
}

std::optional<std::string_view> attribute(const Tag& tag, std::string_view name) {
  const std::string_view a = tag.attributes;
  size_t p = 0;
  while (p < a.size()) {
    while (p < a.size() && (is_space(a[p]) || a[p] == '/')) ++p;
    const size_t name_begin = p;
    while (p < a.size() && !is_space(a[p]) && a[p] != '=' && a[p] != '/') ++p;
    const std::string_view attr = a.substr(name_begin, p - name_begin);
    while (p < a.size() && is_space(a[p])) ++p;
    if (p >= a.size() || a[p] != '=') {
      if (attr.empty() && p < a.size()) ++p;  // a stray character
      continue;
    }
    ++p;
    while (p < a.size() && is_space(a[p])) ++p;
    if (p < a.size() && (a[p] == '"' || a[p] == '\'')) {
      const size_t close = a.find(a[p], p + 1);
      if (close == npos) return std::nullopt;
      if (attr == name) return a.substr(p + 1, close - p - 1);
      p = close + 1;
    } else {
      while (p < a.size() && !is_space(a[p])) ++p;  // an unquoted value counts as none
    }
  }
  return std::nullopt;
}

namespace detail {

void OpenElements::open(std::string_view name) {
  if (size_ < kMost) names_[size_++] = name;
  else ++untracked_;
}

void OpenElements::close(std::string_view name) {
  if (untracked_ > 0) {
    --untracked_;
    return;
  }
  for (size_t i = size_; i > 0; --i)
    if (names_[i - 1] == name) {
      size_ = i - 1;
      return;
    }
}

}  // namespace detail

}  // namespace kv::news::markup
