// libFuzzer target: a patch from the network applied to the running program must give a
// new file of exactly the announced size or an error, never a crash, a read outside the
// old file or unbounded memory. The input is a two-byte little-endian length, that many
// bytes of old file (fewer when the input is shorter), then the patch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "ota/bspatch.hpp"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t want = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t old_len = want < rest.size() ? want : rest.size();
  const std::string_view old_bytes = rest.substr(0, old_len);
  const std::string_view patch = rest.substr(old_len);

  auto header = kv::ota::read_bsdiff_header(patch);
  // The cap keeps a patch that announces a huge file from taking the machine's memory.
  auto made = kv::ota::apply_bspatch(old_bytes, patch, 1u << 22);
  if (!header.ok()) {
    require(!made.ok(), "a patch with a bad header applied");
    return 0;
  }
  if (made.ok()) require(made->size() == header->newSize, "the result differs from the announced size");
  return 0;
}
