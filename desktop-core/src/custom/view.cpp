#include "custom/view.hpp"

#include "custom/package.hpp"
#include "json/record.hpp"

namespace kv::custom {
namespace {
struct TemplateSize {
  double widthM = 0.0;
  double heightM = 0.0;
};
// A screen's template as the snapshot shows it: the package's node tree and its size.
struct ResolvedTemplate {
  json::Value root;
  TemplateSize size;
};
}  // namespace
}  // namespace kv::custom

namespace kv::json {
template <>
struct RecordDef<kv::custom::TemplateSize> {
  static constexpr auto fields = std::make_tuple(required("widthM", &kv::custom::TemplateSize::widthM),
                                                 required("heightM", &kv::custom::TemplateSize::heightM));
};
template <>
struct RecordDef<kv::custom::ResolvedTemplate> {
  static constexpr auto fields = std::make_tuple(required("root", &kv::custom::ResolvedTemplate::root),
                                                 required("size", &kv::custom::ResolvedTemplate::size));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::custom::TemplateSize);
KV_JSON_WRITER(kv::custom::ResolvedTemplate);

namespace kv::custom {

CustomScreenListEntry custom_screen_list_entry(const std::string& id, const PackageEntry& entry) {
  CustomScreenListEntry e;
  e.id = id;
  e.package = entry.package;
  if (entry.package)
    for (const auto& s : entry.package->sources)
      e.sources.push_back(SourceRef{s.name, s.type});
  return e;
}

json::Value resolve_custom_screen(const CustomScreenListEntry& entry) {
  const json::Value* root = entry.package ? entry.package->document.find("root") : nullptr;
  ResolvedTemplate t;
  if (root) t.root = *root;
  if (entry.package) t.size = TemplateSize{entry.package->width_m, entry.package->height_m};
  return json::to_value(t);
}

}  // namespace kv::custom
