// The system's converters for text in other encodings than UTF-8 (iconv): the GB18030
// family one sequence at a time, and any encoding the system knows by name to UTF-8. The
// WHATWG decoding rules around them live with the code that needs them (feeds/).
#pragma once

#include <optional>
#include <string>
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

// Text in a named encoding to UTF-8. A name of more than 40 characters, or with other
// characters than ASCII letters, digits and "-_.:()+", is not looked up (so no converter
// option can be named through it).
class TextConverter {
 public:
  explicit TextConverter(std::string_view encoding);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // Whether the system knows the encoding.
  bool available() const;
  // The bytes as UTF-8 (empty when the encoding is unknown). A sequence the converter
  // refuses becomes U+FFFD and conversion goes on with the byte after its first one; an
  // incomplete sequence at the end becomes one U+FFFD.
  std::string to_utf8(std::string_view bytes);

 private:
  void* handle_;
};

}  // namespace kv::platform
