/*
 * Classifies code points, and checks, decodes, encodes and repairs UTF-8 held in byte strings. Two
 * layers work together: sequence_length is the strict one, on which validation and lossy
 * conversion rest, while next_scalar decodes without checking and drives trimming, the control
 * character search and prefix cutting. Text of unknown origin therefore has to pass is_valid_utf8
 * or lossy_utf8 before it reaches the decoding helpers. No state is kept between calls.
 */
#include "json/unicode.hpp"

namespace kv::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 fall through to the final 0, since they could only encode values below
  // 0x80 in overlong form.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    // The same idea for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4
    // at most 0x8F to stay within U+10FFFF.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal ill-formed prefix to replace by one U+FFFD (at least 1).
size_t invalid_prefix_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  // Stops at the first byte that cannot continue the sequence, so that byte is examined again as a
  // new start. For E2 82 41 k ends at 2: one replacement covers E2 82 and the 'A' survives.
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char ck = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (ck < l || ck > h) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Needs i < s.size(). It always moves i forward, so loops built on it end; a sequence cut off by
// the end of the text yields U+FFFD and consumes the rest.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0 && i + 1 < s.size()) {
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  if (i + 3 < s.size()) {
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return r;
  }
  i = s.size();
  return 0xFFFD;
}

// Takes the shortest form for the value, so U+20AC becomes E2 82 AC. The range is not checked: c
// must be a scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    char32_t c = next_scalar(s, j);
    if (!is_white_space(c)) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte, so a trailing U+3000 (E3 80 80) is
    // dropped as one unit of three bytes.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    char32_t c = next_scalar(s, j);
    if (!is_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (is_control(next_scalar(s, i))) return true;
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

std::string_view take_scalars(std::string_view s, size_t max_scalars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_scalars) {
    // Called only to advance i, which keeps the cut on a sequence boundary. The result is a view
    // into s and lives no longer than its bytes.
    next_scalar(s, i);
    ++n;
  }
  return s.substr(0, i);
}

}  // namespace kv::text
