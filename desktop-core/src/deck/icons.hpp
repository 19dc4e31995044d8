// The built-in pixel-icon set: 16 icons of 24 by 24 cells, each cell ".", "+" or "#".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/record.hpp"

namespace kv::deck {

struct Icon {
  std::string label;
  std::vector<std::string> grid;
  friend bool operator==(const Icon&, const Icon&) = default;
};

struct IconDictionary {
  uint32_t size = 0;
  std::map<std::string, Icon> icons;  // name -> icon, in byte order of the names
  friend bool operator==(const IconDictionary&, const IconDictionary&) = default;

  bool has(std::string_view name) const { return icons.find(std::string(name)) != icons.end(); }
};

// The embedded JSON text of the set ({"size":24,"icons":{name:{"label","grid"}}}).
std::string_view builtin_icon_text();

// Reads an icon set text; fails with the JSON reader's error.
Result<IconDictionary> deserialize_icon_dictionary(std::string_view text);

// Reads and checks an icon set text: size 24, exactly 16 icons, every grid 24 rows of 24
// cells from ".+#". Fails with the reader's error, "无效的内置图标字典" or
// "无效的内置图标：{name}" (the first bad icon in name order).
Result<std::shared_ptr<const IconDictionary>> load_icon_dictionary(std::string_view text);

// load_icon_dictionary of the embedded text.
Result<std::shared_ptr<const IconDictionary>> load_builtin_icons();

}  // namespace kv::deck

// The JSON form of the set: {"size":…,"icons":{name:{"label":…,"grid":[…]},…}}.
KV_JSON_DECLARE_WRITER(kv::deck::Icon);
KV_JSON_DECLARE_WRITER(kv::deck::IconDictionary);
