// Unicode helpers shared by every area: UTF-8 decoding, White_Space trimming, scalar
// counts, control characters and lossy conversion of bytes to UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::text {

// Whether the code point has the Unicode White_Space property (U+3000 included).
bool is_white_space(char32_t c);
// Unicode general category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes the code point at s[i] (valid UTF-8 assumed) and advances i.
char32_t next_scalar(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values of valid UTF-8 text.
size_t scalar_count(std::string_view s);

// Text with leading and trailing White_Space removed (valid UTF-8 assumed).
std::string_view trim(std::string_view s);

// Whether the text contains a Cc control character.
bool has_control(std::string_view s);

// Bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most max_scalars scalar values.
std::string_view take_scalars(std::string_view s, size_t max_scalars);

}  // namespace kv::text
