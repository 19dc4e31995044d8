// Percent-encoding of text for URL paths and query values.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Encodes byte by byte: ASCII letters, digits and "-", ".", "_", "~" stay; every other
// byte becomes "%" and two upper-case hexadecimal digits (a space is %20).
std::string percent_encode(std::string_view s);

}  // namespace kv
