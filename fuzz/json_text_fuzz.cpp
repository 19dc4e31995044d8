// libFuzzer target: any bytes as JSON text (files, bodies, glasses messages all start here)
// must parse or fail with a message, never crash or hang. A parsed value written back and
// read again is the same value; a text holding a NUL byte never parses; an error text
// never carries the library's excerpt of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {kv::json::DuplicateKeys::Keep, kv::json::DuplicateKeys::Fold}) {
    kv::json::ParseOptions opts;
    opts.duplicates = mode;
    auto r = kv::json::parse(text, opts);
    if (!r.ok()) {
      require(!r.error().message.empty(), "an error has a message");
      require(r.error().message.find("last read") == std::string::npos, "no excerpt of the input");
      continue;
    }
    require(text.find('\0') == std::string_view::npos, "a NUL byte never parses");
    const std::string written = kv::json::to_string(r.value());
    auto again = kv::json::parse(written, opts);
    require(again.ok(), "written text parses");
    require(again.value() == r.value(), "written text reads back equal");
  }
  return 0;
}
