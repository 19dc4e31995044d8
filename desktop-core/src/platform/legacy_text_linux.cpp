/*
 * Wraps iconv in two owners of a conversion descriptor, one for single GB18030 sequences and one
 * for whole texts in a named encoding. Each constructor opens the descriptor, and a failed open is
 * kept as iconv's own -1 value, which available() and the destructors test for. Both conversions
 * first reset the descriptor, because it carries shift state from call to call; for the same
 * reason two threads must not convert with one object at once.
 */
#include "platform/legacy_text.hpp"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstring>

namespace kv::platform {

namespace {
iconv_t as_iconv(void* h) { return static_cast<iconv_t>(h); }
const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool plain_encoding_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '(' || c == ')' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void* open_to_utf8(std::string_view encoding) {
  // A refused name, such as "GBK//IGNORE" with its slashes, yields the same value as a failed
  // iconv_open, so available() has one failure to test.
  if (!plain_encoding_name(encoding)) return static_cast<void*>(kNoHandle);
  const std::string from(encoding);
  return static_cast<void*>(iconv_open("UTF-8", from.c_str()));
}
}  // namespace

Gb18030Converter::Gb18030Converter() : handle_(static_cast<void*>(iconv_open("UTF-32LE", "GB18030"))) {}

Gb18030Converter::~Gb18030Converter() {
  if (as_iconv(handle_) != kNoHandle) iconv_close(as_iconv(handle_));
}

bool Gb18030Converter::available() const { return as_iconv(handle_) != kNoHandle; }

std::optional<char32_t> Gb18030Converter::code_point(std::string_view sequence) {
  if (!available() || sequence.empty() || sequence.size() > 4) return std::nullopt;
  iconv(as_iconv(handle_), nullptr, nullptr, nullptr, nullptr);  // reset the shift state
  std::array<char, 4> in{};
  std::memcpy(in.data(), sequence.data(), sequence.size());
  std::array<char, 8> out{};
  char* inp = in.data();
  size_t inleft = sequence.size();
  char* outp = out.data();
  size_t outleft = out.size();
  if (iconv(as_iconv(handle_), &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) return std::nullopt;
  // The buffer has room for two UTF-32 units so that a second code point shows: one leaves outleft
  // at 4, two leave it at 0.
  if (inleft != 0 || outleft != out.size() - 4) return std::nullopt;
  // Without the unsigned step a byte of 0x80 or more could sign-extend into the higher bytes.
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(out[i])); };
  // Low byte first: 2D 4E 00 00 gives 0x2D | 0x4E00 = U+4E2D.
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

TextConverter::TextConverter(std::string_view encoding) : handle_(open_to_utf8(encoding)) {}

TextConverter::~TextConverter() {
  if (as_iconv(handle_) != kNoHandle) iconv_close(as_iconv(handle_));
}

bool TextConverter::available() const { return as_iconv(handle_) != kNoHandle; }

std::string TextConverter::to_utf8(std::string_view bytes) {
  std::string out;
  if (!available()) return out;
  const iconv_t cd = as_iconv(handle_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
  std::array<char, 16384> chunk;
  // iconv takes a non-const input pointer but never writes through it.
  char* in = const_cast<char*>(bytes.data());
  size_t inleft = bytes.size();
  const auto flush = [&](char* outp) { out.append(chunk.data(), static_cast<size_t>(outp - chunk.data())); };
  out.reserve(bytes.size() + bytes.size() / 2);
  for (bool done = false; !done;) {
    char* outp = chunk.data();
    size_t outleft = chunk.size();
    // With all input read, one more call writes what returns a stateful encoding to its
    // initial state.
    const bool closing = inleft == 0;
    const size_t r = closing ? iconv(cd, nullptr, nullptr, &outp, &outleft) : iconv(cd, &in, &inleft, &outp, &outleft);
    // errno is read before flush, whose append may allocate and change it.
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    flush(outp);
    // Only the chunk was full: in and inleft already stand after the converted part, and the next
    // turn goes on there.
    if (err == E2BIG) continue;
    if (closing) {
      done = true;
    } else if (err == EILSEQ) {
      out.append(kReplacementUtf8);
      // iconv stops at the refused sequence without consuming it, so one byte must be skipped or
      // the loop would never advance.
      ++in;
      --inleft;
    } else if (err != 0) {  // EINVAL: a sequence cut off by the end of the input
      out.append(kReplacementUtf8);
      inleft = 0;
    }
  }
  return out;
}

}  // namespace kv::platform
