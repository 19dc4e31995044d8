/*
 * Walks two Value trees together, arrays by index and objects by sorted key, and stops at the
 * first difference. It recurses once per nesting level.
 */
#include "json/equal.hpp"

#include <map>
#include <string_view>

namespace kv::json {

namespace {

// A later repeat of a key overwrites the earlier pointer. Views and pointers borrow from o, which
// must outlive the map.
std::map<std::string_view, const Value*> members(const Object& o) {
  std::map<std::string_view, const Value*> m;
  for (const auto& [k, v] : o) m[k] = &v;
  return m;
}

}  // namespace

bool same_value(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    if (a.kind() == b.kind()) return a.kind() == Kind::Int ? a.as_int() == b.as_int() : a.as_uint() == b.as_uint();
    return false;  // a negative and a non-negative integer
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    // NaN differs even from itself here, while 0.0 equals -0.0.
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const auto x = members(a.as_object());
      const auto y = members(b.as_object());
      if (x.size() != y.size()) return false;
      // Both maps are sorted and equally long, so a lockstep walk pairs equal keys and iy cannot
      // pass its end.
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy)
        if (ix->first != iy->first || !same_value(*ix->second, *iy->second)) return false;
      return true;
    }
    default: return false;
  }
}

}  // namespace kv::json
