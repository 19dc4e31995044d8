#include "deck/icons.hpp"

#include "json/parse.hpp"
#include "json/record.hpp"

namespace kv::deck {

Result<IconDictionary> deserialize_icon_dictionary(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return Error(parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return Error("invalid type: expected struct IconDictionary");
  IconDictionary d;
  const json::Value* size = v.find("size");
  const json::Value* icons = v.find("icons");
  if (size == nullptr) return Error("missing field `size`");
  if (icons == nullptr) return Error("missing field `icons`");
  if (size->kind() != json::Kind::UInt || size->as_uint() > UINT32_MAX)
    return Error("invalid type: expected u32");
  d.size = static_cast<uint32_t>(size->as_uint());
  if (!icons->is_object()) return Error("invalid type: expected a map");
  for (const auto& [name, iv] : icons->as_object()) {
    if (!iv.is_object()) return Error("invalid type: expected struct Icon");
    const json::Value* label = iv.find("label");
    const json::Value* grid = iv.find("grid");
    if (label == nullptr) return Error("missing field `label`");
    if (grid == nullptr) return Error("missing field `grid`");
    if (!label->is_string()) return Error("invalid type: expected a string");
    if (!grid->is_array()) return Error("invalid type: expected a sequence");
    Icon icon;
    icon.label = label->as_string();
    for (const auto& row : grid->as_array()) {
      if (!row.is_string()) return Error("invalid type: expected a string");
      icon.grid.push_back(row.as_string());
    }
    d.icons[name] = std::move(icon);
  }
  return d;
}

Result<std::shared_ptr<const IconDictionary>> load_builtin_icons() {
  auto d = deserialize_icon_dictionary(builtin_icon_text());
  if (!d.ok()) return Error(d.error());
  if (d->size != 24 || d->icons.size() != 16) return Error("无效的内置图标字典");
  for (const auto& [name, icon] : d->icons) {
    bool good = icon.grid.size() == 24;
    for (const auto& row : icon.grid) {
      if (!good) break;
      good = row.size() == 24 && row.find_first_not_of(".+#") == std::string::npos;
    }
    if (!good) return Error("无效的内置图标：" + name);
  }
  return std::shared_ptr<const IconDictionary>(std::make_shared<IconDictionary>(std::move(d).value()));
}

}  // namespace kv::deck
