// Template strings of screen packages: free text with {{source.path | filter:arg}}
// bindings. The desktop only checks them; the glasses and the user interface render.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kv::custom {

inline constexpr size_t kMaxValidationErrors = 32;
inline constexpr size_t kMaxTemplateChars = 400;

// Everything the checks of one package share.
struct ValidationContext {
  std::vector<std::string> errors;                  // at most kMaxValidationErrors, in order found
  std::set<std::string, std::less<>> source_names;  // every name declared under `sources`
  size_t node_count = 0;                            // nodes visited so far
};

// Appends the text unless the list is full; later texts are dropped.
void push_validation_error(ValidationContext& ctx, std::string text);

// Checks the field `field` of the node at `node_path`. `single_binding` asks for a string
// that is exactly one binding; `allow_item` lets bindings start with the list variable.
void validate_template_string(ValidationContext& ctx, const json::Value& value,
                              std::string_view node_path, std::string_view field,
                              bool single_binding, bool allow_item);

// Checks the text between "{{" and "}}" as written; `field_path` is "<node path>.<field>".
void validate_binding(ValidationContext& ctx, std::string_view inner, std::string_view field_path,
                      bool allow_item);

// Joins texts. Messages are built this way so that their literal braces stay as written.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// A number in its shortest decimal form, without a fraction when whole ("2", "0.2").
std::string short_decimal(double d);

}  // namespace kv::custom
