#include "stocks/text_decoding.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "json/unicode.hpp"
#include "platform/legacy_text.hpp"

namespace kv::stocks {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr size_t kTwoBytePointers = 126 * 190;

// Two-byte sequences whose system mapping differs from the web's: the web keeps these six
// on their private-use code points where the system converter gives supplementary ones.
struct Override {
  uint16_t sequence;
  char32_t code_point;
};
constexpr Override kTwoByteOverrides[] = {
    {0xFE51, 0xE816}, {0xFE52, 0xE817}, {0xFE53, 0xE818}, {0xFE6C, 0xE831}, {0xFE76, 0xE83B}, {0xFE91, 0xE855},
};

// Pointer -> code point of every two-byte sequence (0 where there is none), built once.
const std::array<char32_t, kTwoBytePointers>& two_byte_index() {
  static std::once_flag once;
  static std::unique_ptr<std::array<char32_t, kTwoBytePointers>> table;
  std::call_once(once, [] {
    table = std::make_unique<std::array<char32_t, kTwoBytePointers>>();
    table->fill(0);
    platform::Gb18030Converter conv;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        const size_t pointer = (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41));
        const char seq[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        if (auto cp = conv.code_point(std::string_view(seq, 2))) (*table)[pointer] = *cp;
      }
    for (const auto& o : kTwoByteOverrides) {
      const unsigned lead = o.sequence >> 8, trail = o.sequence & 0xFF;
      (*table)[(lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41))] = o.code_point;
    }
  });
  return *table;
}

constexpr size_t kFourByteBmpPointers = 39420;

// Pointer -> code point of the four-byte sequences below U+10000, built once. These run in
// linear ranges; where the system converter has no mapping (the few code points it moved
// to two-byte sequences) the range goes on from the pointer before.
const std::array<char32_t, kFourByteBmpPointers>& four_byte_index() {
  static std::once_flag once;
  static std::unique_ptr<std::array<char32_t, kFourByteBmpPointers>> table;
  std::call_once(once, [] {
    table = std::make_unique<std::array<char32_t, kFourByteBmpPointers>>();
    table->fill(0);
    platform::Gb18030Converter conv;
    if (!conv.available()) return;  // no system converter: every sequence reads as U+FFFD
    for (size_t p = 0; p < kFourByteBmpPointers; ++p) {
      const char seq[4] = {static_cast<char>(0x81 + p / 12600), static_cast<char>(0x30 + p % 12600 / 1260),
                           static_cast<char>(0x81 + p % 1260 / 10), static_cast<char>(0x30 + p % 10)};
      auto cp = conv.code_point(std::string_view(seq, 4));
      (*table)[p] = cp ? *cp : (p == 0 ? char32_t{0x80} : (*table)[p - 1] + 1);
    }
  });
  return *table;
}

// The code point of a four-byte sequence, or nothing for a pointer without one.
std::optional<char32_t> four_byte_code_point(const unsigned char* b) {
  const uint32_t pointer = (b[0] - 0x81u) * (10 * 126 * 10) + (b[1] - 0x30u) * (10 * 126) + (b[2] - 0x81u) * 10 +
                           (b[3] - 0x30u);
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return char32_t{0xE7C7};
  if (pointer >= 189000) return static_cast<char32_t>(0x10000 + pointer - 189000);
  const char32_t cp = four_byte_index()[pointer];
  if (cp == 0) return std::nullopt;
  return cp;
}

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) text::append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

}  // namespace

std::string decode_gbk(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 2);
  size_t i = 0;
  while (i < n) {
    const unsigned char first = b[i];
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
      ++i;
      continue;
    }
    if (first == 0x80) {
      text::append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF) {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    // A lead byte: the sequence ends with the input, or it is two or four bytes long.
    if (i + 1 >= n) {
      text::append_utf8(out, kReplacement);
      break;
    }
    const unsigned char second = b[i + 1];
    if (in(second, 0x30, 0x39)) {
      if (i + 2 >= n) {
        text::append_utf8(out, kReplacement);
        break;
      }
      if (!in(b[i + 2], 0x81, 0xFE)) {
        text::append_utf8(out, kReplacement);
        i += 1;  // the second byte and what follows are read again
        continue;
      }
      if (i + 3 >= n) {
        text::append_utf8(out, kReplacement);
        break;
      }
      if (!in(b[i + 3], 0x30, 0x39)) {
        text::append_utf8(out, kReplacement);
        i += 1;
        continue;
      }
      auto cp = four_byte_code_point(b + i);
      text::append_utf8(out, cp ? *cp : kReplacement);
      i += 4;
      continue;
    }
    char32_t cp = 0;
    if (in(second, 0x40, 0x7E) || in(second, 0x80, 0xFE))
      cp = two_byte_index()[(first - 0x81) * 190 + (second - (second < 0x7F ? 0x40 : 0x41))];
    if (cp != 0) {
      text::append_utf8(out, cp);
      i += 2;
      continue;
    }
    text::append_utf8(out, kReplacement);
    i += second < 0x80 ? 1 : 2;  // an ASCII byte after a lead is read again on its own
  }
  return out;
}

std::string decode_quote_reply(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  return decode_gbk(bytes);
}

}  // namespace kv::stocks
