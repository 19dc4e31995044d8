// The reply-head values of data services (content type, announced length) and the change
// test of fetched values: arbitrary bytes never crash them, and the change test is an
// equivalence on what the reader gives.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

#include "custom/reply_head.hpp"
#include "fuzz_support.hpp"
#include "json/equal.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kv::custom::is_json_content_type(text);
  if (auto n = kv::custom::parse_content_length(text)) {
    // The count read back: the digits without their leading zeros.
    std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    require(std::to_string(*n) == (digits.empty() ? "0" : digits), "a length reads back as its digits");
  }
  // Split in two halves: each a JSON text, compared both ways.
  const size_t half = size / 2;
  auto a = kv::json::parse(text.substr(0, half));
  auto b = kv::json::parse(text.substr(half));
  if (a.ok()) {
    require(kv::json::same_value(*a, *a), "a value is the same as itself");
    if (b.ok()) require(kv::json::same_value(*a, *b) == kv::json::same_value(*b, *a), "the change test is symmetric");
  }
  return 0;
}
