#include "platform/legacy_text.hpp"

#include <iconv.h>

#include <array>
#include <cstring>

namespace kv::platform {

namespace {
iconv_t as_iconv(void* h) { return static_cast<iconv_t>(h); }
const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);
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
  if (inleft != 0 || outleft != out.size() - 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(out[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

}  // namespace kv::platform
