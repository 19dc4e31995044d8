// A forgiving reader of the markup of RSS and Atom documents: tags found by their whole
// name, comments, CDATA sections, processing instructions and declarations passed over,
// the direct children of an element, and quoted attribute values. It reads what it can
// of ill-formed documents and never builds a tree; every walk is linear in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kv::news::markup {

struct Tag {
  size_t begin = 0;             // the "<"
  size_t end = 0;               // right after the ">"
  std::string_view name;        // up to white space, "/" or ">"
  std::string_view attributes;  // between the name and the ">" (a closing "/" included)
  bool closing = false;         // an end tag
  bool self_closing = false;    // a start tag that ends with "/>"
};

// Finds the tags of one text. Keeps what it learnt about the text (where its last quote
// characters are), so that a tag with a quote that never closes costs no second scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text);
  std::string_view text() const { return text_; }

  // The next start or end tag whose "<" is at or after pos; nothing when no tag ends.
  std::optional<Tag> next_tag(size_t pos) const;
  // The next start tag (self-closing included) named exactly `name`.
  std::optional<Tag> find_start(size_t pos, std::string_view name) const;
  // The next end tag named exactly `name`.
  std::optional<Tag> find_end(size_t pos, std::string_view name) const;

 private:
  std::string_view text_;
  size_t last_double_quote_;  // npos when there is none
  size_t last_single_quote_;
};

// One element: its start tag and its content (empty for a self-closing one). `closed` is
// false when no end tag follows; its content is then empty too.
struct Element {
  Tag start;
  std::string_view content;
  bool closed = false;
};

// Calls f(element) for every direct child named `name` of a block (an element's content),
// in document order, while f returns true. An end tag closes the innermost open element of
// its name and every element opened inside it; an end tag without an open element of its
// name is passed over.
template <class F>
void for_each_child(std::string_view block, std::string_view name, F&& f);

// The raw value of a quoted attribute of a tag (references not decoded); nothing when the
// attribute is missing or its value is not quoted.
std::optional<std::string_view> attribute(const Tag& tag, std::string_view name);

// ---- implementation of the template ------------------------------------------------------

namespace detail {
class OpenElements {
 public:
  bool empty() const { return size_ == 0; }
  void open(std::string_view name);
  void close(std::string_view name);

 private:
  // Deeper elements are not tracked: their end tags then close nothing or, at worst, an
  // element of the same name further out, which their parent's end tag puts right.
  static constexpr size_t kMost = 128;
  std::string_view names_[kMost];
  size_t size_ = 0;
  size_t untracked_ = 0;
};
}  // namespace detail

template <class F>
void for_each_child(std::string_view block, std::string_view name, F&& f) {
  const Scanner scan(block);
  detail::OpenElements open;
  size_t pos = 0;
  // Once no end tag of `name` follows some position, none follows any later one.
  size_t no_end_from = std::string_view::npos;
  while (auto tag = scan.next_tag(pos)) {
    pos = tag->end;
    if (tag->closing) {
      open.close(tag->name);
      continue;
    }
    if (!open.empty() || tag->name != name) {
      if (!tag->self_closing) open.open(tag->name);
      continue;
    }
    Element e;
    e.start = *tag;
    if (tag->self_closing) {
      e.closed = true;
    } else if (no_end_from == std::string_view::npos || tag->end < no_end_from) {
      if (auto end = scan.find_end(tag->end, name)) {
        e.content = block.substr(tag->end, end->begin - tag->end);
        e.closed = true;
        pos = end->end;
      } else {
        no_end_from = tag->end;
      }
    }
    if (!f(static_cast<const Element&>(e))) return;
  }
}

}  // namespace kv::news::markup
