/*
 * Turns icon set text into an IconDictionary and back into JSON. Reading has two stages:
 * deserialize_icon_dictionary checks only the JSON shape and types, then load_icon_dictionary
 * applies the rules of the built-in set and gives out a shared read-only dictionary. Each stage
 * stops at its first error and returns it, so no partly filled dictionary reaches a caller.
 */
#include "deck/icons.hpp"

#include "json/parse.hpp"
#include "json/record.hpp"

namespace kv::deck {

namespace {

// The one member of an object with this key: missing and repeated keys are errors.
Result<const json::Value*> member(const json::Value& obj, std::string_view key) {
  // Counting first matters because a plain find could not tell a repeated key from a single one.
  size_t n = obj.count(key);
  if (n == 0) return Error("missing field `" + std::string(key) + "`");
  if (n > 1) return Error("duplicate field `" + std::string(key) + "`");
  return obj.find(key);
}

Result<Icon> read_icon(const json::Value& v) {
  if (!v.is_object()) return Error("invalid type: " + json::describe(v) + ", expected struct Icon");
  // Both members are looked up before either type is checked, so a missing grid is reported ahead
  // of a label of the wrong type.
  auto label = member(v, "label");
  if (!label.ok()) return Error(label.error());
  auto grid = member(v, "grid");
  if (!grid.ok()) return Error(grid.error());
  if (!(*label)->is_string()) return Error("invalid type: " + json::describe(**label) + ", expected a string");
  if (!(*grid)->is_array()) return Error("invalid type: " + json::describe(**grid) + ", expected a sequence");
  Icon icon;
  icon.label = (*label)->as_string();
  for (const auto& row : (*grid)->as_array()) {
    if (!row.is_string()) return Error("invalid type: " + json::describe(row) + ", expected a string");
    icon.grid.push_back(row.as_string());
  }
  return icon;
}

}  // namespace

Result<IconDictionary> deserialize_icon_dictionary(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return Error(parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return Error("invalid type: " + json::describe(v) + ", expected struct IconDictionary");
  auto size = member(v, "size");
  if (!size.ok()) return Error(size.error());
  auto icons = member(v, "icons");
  if (!icons.ok()) return Error(icons.error());
  IconDictionary d;
  const json::Value& sv = **size;
  // The range is checked before the cast below, which would otherwise turn 4294967296 into 0.
  if (sv.kind() != json::Kind::UInt || sv.as_uint() > UINT32_MAX)
    return Error("invalid type: " + json::describe(sv) + ", expected u32");
  d.size = static_cast<uint32_t>(sv.as_uint());
  if (!(*icons)->is_object()) return Error("invalid type: " + json::describe(**icons) + ", expected a map");
  for (const auto& [name, iv] : (*icons)->as_object()) {
    auto icon = read_icon(iv);
    if (!icon.ok()) return Error(icon.error());
    // Assignment by name means that an icon read later replaces an earlier one of the same name,
    // so the size of the map counts distinct names.
    d.icons[name] = std::move(icon).value();
  }
  return d;
}

Result<std::shared_ptr<const IconDictionary>> load_icon_dictionary(std::string_view text) {
  auto d = deserialize_icon_dictionary(text);
  if (!d.ok()) return Error(d.error());
  // Once this has passed, the loop below can use d->size as 24 for both rows and columns.
  if (d->size != 24 || d->icons.size() != 16) return Error("无效的内置图标字典");
  for (const auto& [name, icon] : d->icons) {
    bool good = icon.grid.size() == d->size;
    for (const auto& row : icon.grid) {
      if (!good) break;
      // row.size() counts bytes, which equals cells here because the three permitted characters
      // take one byte each. A 24-byte row with a space in it fails the second test.
      good = row.size() == d->size && row.find_first_not_of(".+#") == std::string::npos;
    }
    if (!good) return Error("无效的内置图标：" + name);
  }
  // The dictionary is moved, not copied, and the pointer to const lets several holders share it
  // without changing it.
  return std::shared_ptr<const IconDictionary>(std::make_shared<IconDictionary>(std::move(d).value()));
}

Result<std::shared_ptr<const IconDictionary>> load_builtin_icons() { return load_icon_dictionary(builtin_icon_text()); }

}  // namespace kv::deck

namespace kv::json {

template <>
struct RecordDef<deck::Icon> {
  static constexpr auto fields = std::make_tuple(required("label", &deck::Icon::label), required("grid", &deck::Icon::grid));
};

template <>
struct RecordDef<deck::IconDictionary> {
  static constexpr auto fields =
      std::make_tuple(required("size", &deck::IconDictionary::size), required("icons", &deck::IconDictionary::icons));
};

}  // namespace kv::json

KV_JSON_DEFINE_WRITER(kv::deck::Icon)
KV_JSON_DEFINE_WRITER(kv::deck::IconDictionary)
