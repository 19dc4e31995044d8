#include "feeds/area.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/ascii.hpp"
#include "json/unicode.hpp"
#include "platform/legacy_text.hpp"

namespace kv::feeds {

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


// Bytes 0x80 to 0xFF of windows-1252 as code points, from the system converter, built
// once. The five bytes the code page leaves out (0x81, 0x8D, 0x8F, 0x90, 0x9D) are the C1
// controls of the same value, as on the web; without the converter every byte is its
// ISO-8859-1 code point.
const std::array<char32_t, 128>& windows_1252_index() {
  static std::once_flag once;
  static std::array<char32_t, 128> table;
  std::call_once(once, [] {
    platform::TextConverter conv("CP1252");
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      char32_t cp = b;
      if (conv.available()) {
        const char byte = static_cast<char>(b);
        const std::string utf8 = conv.to_utf8(std::string_view(&byte, 1));
        size_t i = 0;
        if (!utf8.empty() && text::is_valid_utf8(utf8)) {
          const char32_t got = text::next_scalar(utf8, i);
          if (i == utf8.size() && got != kReplacement) cp = got;
        }
      }
      table[b - 0x80] = cp;
    }
  });
  return table;
}

std::string ascii_lower_trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return ascii_lowered(s);
}

struct Label {
  std::string_view label;
  Encoding encoding;
  std::string_view system_name;  // for Encoding::System
};

// The WHATWG labels of the encodings read here, and of the encodings the web reads as a
// larger one the system converter also has.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::Utf8, ""}, {"unicode11utf8", Encoding::Utf8, ""},
    {"unicode20utf8", Encoding::Utf8, ""}, {"utf-8", Encoding::Utf8, ""}, {"utf8", Encoding::Utf8, ""},
    {"x-unicode20utf8", Encoding::Utf8, ""},
    {"csunicode", Encoding::Utf16le, ""}, {"iso-10646-ucs-2", Encoding::Utf16le, ""}, {"ucs-2", Encoding::Utf16le, ""},
    {"unicode", Encoding::Utf16le, ""}, {"unicodefeff", Encoding::Utf16le, ""}, {"utf-16", Encoding::Utf16le, ""},
    {"utf-16le", Encoding::Utf16le, ""},
    {"unicodefffe", Encoding::Utf16be, ""}, {"utf-16be", Encoding::Utf16be, ""},
    {"ansi_x3.4-1968", Encoding::Windows1252, ""}, {"ascii", Encoding::Windows1252, ""},
    {"cp1252", Encoding::Windows1252, ""}, {"cp819", Encoding::Windows1252, ""},
    {"csisolatin1", Encoding::Windows1252, ""}, {"ibm819", Encoding::Windows1252, ""},
    {"iso-8859-1", Encoding::Windows1252, ""}, {"iso-ir-100", Encoding::Windows1252, ""},
    {"iso8859-1", Encoding::Windows1252, ""}, {"iso88591", Encoding::Windows1252, ""},
    {"iso_8859-1", Encoding::Windows1252, ""}, {"iso_8859-1:1987", Encoding::Windows1252, ""},
    {"l1", Encoding::Windows1252, ""}, {"latin1", Encoding::Windows1252, ""}, {"us-ascii", Encoding::Windows1252, ""},
    {"windows-1252", Encoding::Windows1252, ""}, {"x-cp1252", Encoding::Windows1252, ""},
    {"chinese", Encoding::Gb18030, ""}, {"csgb2312", Encoding::Gb18030, ""}, {"csiso58gb231280", Encoding::Gb18030, ""},
    {"gb18030", Encoding::Gb18030, ""}, {"gb2312", Encoding::Gb18030, ""}, {"gb_2312", Encoding::Gb18030, ""},
    {"gb_2312-80", Encoding::Gb18030, ""}, {"gbk", Encoding::Gb18030, ""}, {"iso-ir-58", Encoding::Gb18030, ""},
    {"x-gbk", Encoding::Gb18030, ""},
    {"cseuckr", Encoding::System, "CP949"}, {"csksc56011987", Encoding::System, "CP949"},
    {"euc-kr", Encoding::System, "CP949"}, {"iso-ir-149", Encoding::System, "CP949"},
    {"korean", Encoding::System, "CP949"}, {"ks_c_5601-1987", Encoding::System, "CP949"},
    {"ks_c_5601-1989", Encoding::System, "CP949"}, {"ksc5601", Encoding::System, "CP949"},
    {"ksc_5601", Encoding::System, "CP949"}, {"windows-949", Encoding::System, "CP949"},
    {"csshiftjis", Encoding::System, "CP932"}, {"ms932", Encoding::System, "CP932"},
    {"ms_kanji", Encoding::System, "CP932"}, {"shift-jis", Encoding::System, "CP932"},
    {"shift_jis", Encoding::System, "CP932"}, {"sjis", Encoding::System, "CP932"},
    {"windows-31j", Encoding::System, "CP932"}, {"x-sjis", Encoding::System, "CP932"},
    {"big5", Encoding::System, "BIG5-HKSCS"}, {"big5-hkscs", Encoding::System, "BIG5-HKSCS"},
    {"cn-big5", Encoding::System, "BIG5-HKSCS"}, {"csbig5", Encoding::System, "BIG5-HKSCS"},
    {"x-x-big5", Encoding::System, "BIG5-HKSCS"},
    {"cp1254", Encoding::System, "CP1254"}, {"csisolatin5", Encoding::System, "CP1254"},
    {"iso-8859-9", Encoding::System, "CP1254"}, {"iso-ir-148", Encoding::System, "CP1254"},
    {"iso8859-9", Encoding::System, "CP1254"}, {"iso88599", Encoding::System, "CP1254"},
    {"iso_8859-9", Encoding::System, "CP1254"}, {"iso_8859-9:1989", Encoding::System, "CP1254"},
    {"l5", Encoding::System, "CP1254"}, {"latin5", Encoding::System, "CP1254"},
    {"windows-1254", Encoding::System, "CP1254"}, {"x-cp1254", Encoding::System, "CP1254"},
    {"dos-874", Encoding::System, "CP874"}, {"iso-8859-11", Encoding::System, "CP874"},
    {"iso8859-11", Encoding::System, "CP874"}, {"iso885911", Encoding::System, "CP874"},
    {"tis-620", Encoding::System, "CP874"}, {"windows-874", Encoding::System, "CP874"},
};

}  // namespace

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

std::string decode_windows_1252(std::string_view bytes) {
  const auto& index = windows_1252_index();
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else text::append_utf8(out, index[b - 0x80]);
  }
  return out;
}

EncodingChoice encoding_for_label(std::string_view label) {
  const std::string key = ascii_lower_trimmed(label);
  if (key.empty()) return {};
  for (const Label& l : kLabels)
    if (l.label == key) return {l.encoding, std::string(l.system_name)};
  return {Encoding::System, key};
}

std::string decode_text(std::string_view bytes, const EncodingChoice& choice) {
  switch (choice.encoding) {
    case Encoding::Utf8: break;
    case Encoding::Utf16le: return decode_utf16(bytes, true);
    case Encoding::Utf16be: return decode_utf16(bytes, false);
    case Encoding::Windows1252: return decode_windows_1252(bytes);
    case Encoding::Gb18030: return decode_gbk(bytes);
    case Encoding::System: {
      platform::TextConverter conv(choice.system_name);
      // The converter's output is checked too: a system converter may pass malformed
      // sequences through.
      if (conv.available()) {
        std::string out = conv.to_utf8(bytes);
        return text::is_valid_utf8(out) ? out : text::lossy_utf8(out);
      }
      break;
    }
  }
  return text::lossy_utf8(bytes);
}

}  // namespace kv::feeds
