// Deep equality of JSON values as data: object members compared by key whatever their
// order, numbers equal only within their kind (1 and 1.0 differ; an integer is equal to
// the same integer whether it was read as signed or unsigned).
#pragma once

#include "json/value.hpp"

namespace kv::json {

// Objects with repeated keys compare by their last value of each key.
bool same_value(const Value& a, const Value& b);

}  // namespace kv::json
