/*
 * Turns the raw bytes of a feed reply into UTF-8 and resolves the character references in its
 * texts. Decoding tries the evidence inside the bytes first and falls back on the charset label
 * passed in by the caller, which can be cut out of a Content-Type value here as well. References
 * are resolved in one walk that hands each "&" to a numeric or a named helper; a helper appends
 * its result and returns the length it consumed, or returns 0 with nothing appended. Element text
 * adds CDATA unwrapping and an extra "&amp;" step around that walk. Nothing is kept between calls.
 */
#include "news/feed_text.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "feeds/area.hpp"
#include "json/unicode.hpp"
#include "news/html_entities.hpp"
#include "news/items.hpp"

namespace kv::news {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_utf16(const feeds::EncodingChoice& c) {
  return c.encoding == feeds::Encoding::Utf16le || c.encoding == feeds::Encoding::Utf16be;
}

// The characters browsers read for the numeric references 0x80 to 0x9F (those of
// windows-1252); 0 where the byte has none and the control character stays.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// "&#128;" arrives as 0x80, reads entry 0 and gives U+20AC; "&#129;" finds a 0 entry and stays
// U+0081.
char32_t numeric_reference_code_point(uint32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F && kC1Replacements[v - 0x80] != 0) return kC1Replacements[v - 0x80];
  return static_cast<char32_t>(v);
}

// A numeric reference at s[amp] ("&#..."): appends its character and returns its length,
// or 0 when there is none.
size_t numeric_reference(std::string_view s, size_t amp, std::string& out) {
  size_t p = amp + 2;
  const bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
  if (hex) ++p;
  const size_t digits = p;
  uint32_t v = 0;
  for (; p < s.size(); ++p) {
    const int d = hex ? hex_value(s[p]) : (is_digit(s[p]) ? s[p] - '0' : -1);
    if (d < 0) break;
    // Without this stop a long run of digits could wrap around 32 bits into a valid code point.
    // The largest value reached is 0x10FFFF * 16 + 15, which fits.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);  // past it: stays past it
  }
  // "&#;" and "&#xg" end here before anything is appended, so the caller can still write the "&"
  // as plain text.
  if (p == digits) return 0;
  if (p < s.size() && s[p] == ';') ++p;
  text::append_utf8(out, numeric_reference_code_point(v));
  return p - amp;
}

// A named reference at s[amp]: appends its text and returns its length, or 0.
size_t named_reference_at(std::string_view s, size_t amp, std::string& out) {
  size_t p = amp + 1;
  while (p < s.size() && is_alnum(s[p])) ++p;
  if (p == amp + 1) return 0;
  const std::string_view name = s.substr(amp + 1, p - amp - 1);
  std::optional<std::string_view> text;
  // With a ";" present only the key that includes it is tried; there is no second lookup without
  // it. The ";" counts as consumed only when the name is known.
  if (p < s.size() && s[p] == ';') {
    std::string key(name);
    key.push_back(';');
    text = named_reference(key);
    if (text) ++p;
  } else if (p >= s.size() || s[p] != '=') {
    text = named_reference(name);
  }
  if (!text) return 0;
  out.append(*text);
  return p - amp;
}

std::string_view strip_cdata(std::string_view s) {
  constexpr std::string_view open = "<![CDATA[";
  constexpr std::string_view close = "]]>";
  // 12 is the length of both markers together, so the subtraction below cannot wrap; a section
  // with nothing in it gives an empty view.
  if (s.size() >= 12 && s.starts_with(open) && s.ends_with(close))
    return s.substr(open.size(), s.size() - open.size() - close.size());
  return s;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != npos) {
    const size_t next = content_type.find(';', pos + 1);
    std::string_view param = content_type.substr(pos + 1, next == npos ? npos : next - pos - 1);
    // Advanced before the checks, so that each "continue" moves on to the next parameter instead
    // of looping on this one.
    pos = next;
    const size_t eq = param.find('=');
    if (eq == npos || !ascii_iequals(trim_ascii(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"') {
      value.remove_prefix(1);
      const size_t close = value.find('"');
      // A value whose closing quote is missing keeps everything after the opening one.
      if (close != npos) value = value.substr(0, close);
    }
    return std::string(trim_ascii(value));
  }
  return {};
}

std::string xml_declared_encoding(std::string_view bytes) {
  size_t p = 0;
  while (p < bytes.size() && is_ascii_space(bytes[p])) ++p;
  std::string_view rest = bytes.substr(p);
  // The white space after "<?xml" keeps "<?xml-stylesheet" from being read as a declaration.
  if (!rest.starts_with("<?xml") || rest.size() < 6 || !is_ascii_space(rest[5])) return {};
  const size_t end = rest.find("?>");
  if (end == npos) return {};
  const std::string_view decl = rest.substr(0, end);
  for (size_t at = decl.find("encoding"); at != npos; at = decl.find("encoding", at + 1)) {
    // Reading at - 1 stays in range because decl begins with "<?xml", so a match is never at 0. A
    // longer name that merely ends in "encoding" is skipped.
    if (!is_ascii_space(decl[at - 1])) continue;
    size_t q = at + 8;
    while (q < decl.size() && is_ascii_space(decl[q])) ++q;
    if (q >= decl.size() || decl[q] != '=') continue;
    ++q;
    while (q < decl.size() && is_ascii_space(decl[q])) ++q;
    if (q >= decl.size() || (decl[q] != '"' && decl[q] != '\'')) return {};
    const size_t close = decl.find(decl[q], q + 1);
    if (close == npos) return {};
    return std::string(trim_ascii(decl.substr(q + 1, close - q - 1)));
  }
  return {};
}

std::string feed_text(std::string_view bytes, std::string_view content_type_charset) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return feeds::decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return feeds::decode_utf16(bytes.substr(2), false);
  // Without a mark, the zero bytes around "<" show the order: 3C 00 3F 00 is little-endian, 00 3C
  // 00 3F big-endian. Nothing is cut off, since there is no mark to remove.
  if (bytes.size() >= 4) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (b(0) == '<' && b(1) == 0 && b(2) != 0 && b(3) == 0) return feeds::decode_utf16(bytes, true);
    if (b(0) == 0 && b(1) == '<' && b(2) == 0 && b(3) != 0) return feeds::decode_utf16(bytes, false);
  }
  const std::string declared = xml_declared_encoding(bytes);
  feeds::EncodingChoice choice = feeds::encoding_for_label(declared);
  // Any other declared name wins over the Content-Type charset, even when the two differ.
  if (declared.empty() || is_utf16(choice)) choice = feeds::encoding_for_label(content_type_charset);
  return feeds::decode_text(bytes, choice);
}

std::string decode_character_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t used = 0;
    if (amp + 1 < s.size() && s[amp + 1] == '#') used = numeric_reference(s, amp, out);
    else used = named_reference_at(s, amp, out);
    // Consuming just the "&" guarantees progress, and the characters after it are then copied as
    // ordinary text.
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

std::string decode_element_text(std::string_view content) {
  const std::string_view inner = strip_cdata(text::trim(content));
  // The separate first step makes "&amp;lt;" end as "<"; the single pass alone would stop at
  // "&lt;", as it never rereads its output.
  const std::string decoded = decode_character_references(replace_all(inner, "&amp;", '&'));
  // Copied into a string because the stripped view points into the local decoded text.
  return std::string(strip_cdata(decoded));
}

}  // namespace kv::news
