// Parsing JSON text into a Value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"

namespace kv::json {

enum class DuplicateKeys {
  Keep,  // every member is kept in document order (request text: readers refuse repeats)
  Fold,  // a repeated key keeps its last value at the place of its first occurrence
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::Keep;
  size_t max_depth = 128;
};

// Parses one JSON document. Whitespace (space, tab, LF, CR) may surround the value;
// anything else after it, a byte-order mark, invalid UTF-8 and nesting deeper than
// max_depth are errors. The error message describes the fault and where it is.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace kv::json
