// The classic BSDIFF40 patch format: a 32-byte header, then three bzip2 streams (control
// triples, diff bytes, extra bytes). Every length and seek from the patch is checked
// before use, so a hostile patch can only fail.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::ota {

struct BsdiffHeader {
  uint64_t controlLength = 0;
  uint64_t diffLength = 0;
  uint64_t newSize = 0;
};

// "not a valid patch" (shorter than 32 bytes or no "BSDIFF40" magic) or "patch corrupted"
// (a negative length, or blocks that reach past the end of the patch).
Result<BsdiffHeader> read_bsdiff_header(std::string_view patch);

// The new file from the old one and the patch. A new size above `max_new_size` is refused.
Result<std::string> apply_bspatch(std::string_view old_bytes, std::string_view patch,
                                  uint64_t max_new_size = std::numeric_limits<uint64_t>::max());

}  // namespace kv::ota
