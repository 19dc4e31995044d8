// libFuzzer target: any quote reply, decoded by its byte-order mark or as GBK and then
// read line by line, must give UTF-8 text and finite quotes with names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/unicode.hpp"
#include "stocks/quotes.hpp"
#include "stocks/text_decoding.hpp"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string gbk = kv::stocks::decode_gbk(bytes);
  require(kv::text::is_valid_utf8(gbk), "GBK decoding gave invalid UTF-8");
  const std::string text = kv::stocks::decode_quote_reply(bytes);
  require(kv::text::is_valid_utf8(text), "reply decoding gave invalid UTF-8");
  for (const auto& q : kv::stocks::parse_quote_text(text)) {
    require(!q.name.empty(), "quote without a name");
    require(std::isfinite(q.price) && std::isfinite(q.prevClose) && std::isfinite(q.change) &&
                std::isfinite(q.changePct),
            "quote with a non-finite number");
    require(kv::text::trim(q.code).size() == q.code.size(), "untrimmed code");
  }
  return 0;
}
