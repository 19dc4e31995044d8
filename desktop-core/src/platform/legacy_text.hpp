// The system's converter for the GB18030 family of Chinese encodings, one sequence at a
// time; the WHATWG decoding rules around it live with the code that needs them.
#pragma once

#include <optional>
#include <string_view>

namespace kv::platform {

class Gb18030Converter {
 public:
  Gb18030Converter();
  ~Gb18030Converter();
  Gb18030Converter(const Gb18030Converter&) = delete;
  Gb18030Converter& operator=(const Gb18030Converter&) = delete;

  // Whether the system has the converter at all.
  bool available() const;
  // The code point of exactly one two- or four-byte sequence, or nothing when the system
  // converter refuses it or makes more or less than one code point of it.
  std::optional<char32_t> code_point(std::string_view sequence);

 private:
  void* handle_;
};

}  // namespace kv::platform
