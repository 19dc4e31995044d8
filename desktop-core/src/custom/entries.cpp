/*
 * Answers questions about the package store by copying data out of it. placed_sources joins the
 * ids placed on screens with the stored packages, and the entry functions combine a package with
 * its hidden flag and the names of its stored secrets into the record sent to clients. Work on the
 * store and the secrets happens inside their `with` calls, and the results are copies that stay
 * valid afterwards.
 */
#include "custom/entries.hpp"

#include <algorithm>

#include "custom/area.hpp"
#include "custom/package.hpp"
#include "custom/source_url.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/source_data.hpp"

namespace kv::json {

using namespace kv::custom;

template <> struct RecordDef<CustomScreenSize> {
  static constexpr std::string_view name = "CustomScreenSize";
  static CustomScreenSize init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("widthM", &CustomScreenSize::widthM), required("heightM", &CustomScreenSize::heightM));
};

// Only http sources set the url and the interval. For other types both stay empty and their keys
// are left out, so a clock source is written as its name and type.
template <> struct RecordDef<CustomScreenSourceEntry> {
  static constexpr std::string_view name = "CustomScreenSourceEntry";
  static CustomScreenSourceEntry init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("name", &CustomScreenSourceEntry::name), required("type", &CustomScreenSourceEntry::type),
      defaulted("url", &CustomScreenSourceEntry::url).omit_when_absent(),
      defaulted("intervalSecs", &CustomScreenSourceEntry::intervalSecs).omit_when_absent());
};

// The size has no omit_when_absent, unlike a source's url, so its key stays in the JSON when a
// failed file has no size.
template <> struct RecordDef<CustomScreenEntry> {
  static constexpr std::string_view name = "CustomScreenEntry";
  static CustomScreenEntry init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("id", &CustomScreenEntry::id), required("name", &CustomScreenEntry::name),
      required("author", &CustomScreenEntry::author), required("version", &CustomScreenEntry::version),
      required("description", &CustomScreenEntry::description), required("tags", &CustomScreenEntry::tags),
      required("size", &CustomScreenEntry::size), required("sources", &CustomScreenEntry::sources),
      required("hosts", &CustomScreenEntry::hosts), required("builtin", &CustomScreenEntry::builtin),
      required("hidden", &CustomScreenEntry::hidden), required("valid", &CustomScreenEntry::valid),
      required("errors", &CustomScreenEntry::errors), required("secrets", &CustomScreenEntry::secrets));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::custom::CustomScreenSize);
KV_JSON_DEFINE_CODEC(kv::custom::CustomScreenSourceEntry);
KV_JSON_DEFINE_CODEC(kv::custom::CustomScreenEntry);

namespace kv::custom {

std::vector<PlacedSource> placed_sources(const server::AppState& state) {
  const std::set<std::string> ids = server::placed_custom_ids(state);
  std::vector<PlacedSource> out;
  // With nothing placed the store need not be opened at all.
  if (ids.empty()) return out;
  custom_area(state).screens.with([&](const CustomScreenStore& store) {
    // The ids come from a std::set, which gives the result its ascending order and lists a package
    // once however often it is placed.
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      // A placed id may have no entry in the store, or an entry without a package; both are passed
      // over without an error.
      if (it == store.packages.end() || !it->second.package) continue;
      for (const DataSource& src : it->second.package->sources) out.push_back(PlacedSource{id, src});
    }
  });
  return out;
}

std::set<std::string> installed_custom_ids(const server::AppState& state) {
  return custom_area(state).screens.with([](const CustomScreenStore& store) {
    std::set<std::string> ids;
    // Entries without a loaded package count here too, whereas placed_sources skips them.
    for (const auto& entry : store.packages) ids.insert(entry.first);
    return ids;
  });
}

std::vector<std::string> secret_source_names(const SecretsMap& secrets, const std::string& package_id) {
  std::vector<std::string> names;
  auto it = secrets.find(package_id);
  // A package without stored secrets gives an empty list. Looking it up with find leaves the map
  // unchanged.
  if (it == secrets.end()) return names;
  for (const auto& entry : it->second) names.push_back(entry.first);
  return names;  // a std::map walks its keys in ascending byte order
}

CustomScreenEntry build_custom_screen_entry(const PackageEntry& entry, bool hidden, const SecretsMap& secrets) {
  CustomScreenEntry e;
  // The entry must hold a package, since this is not checked here; both callers in this file test
  // it first.
  const ScreenPackage& p = *entry.package;
  e.id = p.id;
  e.name = p.name;
  e.author = p.author;
  e.version = p.version;
  e.description = p.description;
  e.tags = p.tags;
  e.size = CustomScreenSize{p.width_m, p.height_m};
  for (const DataSource& s : p.sources) {
    CustomScreenSourceEntry src;
    src.name = s.name;
    src.type = s.type;
    if (s.is_http()) {
      src.url = s.url;
      src.intervalSecs = s.interval_secs;
    }
    e.sources.push_back(std::move(src));
  }
  e.hosts = source_hosts(p.sources);
  e.builtin = entry.builtin;
  e.hidden = hidden;
  // Only the names of the sources are taken from the secrets, so the values stay out of the entry.
  e.secrets = secret_source_names(secrets, p.id);
  return e;
}

// The members not set here keep their defaults: no size, no sources, not built in and not hidden.
// The stem serves as the id because no package was loaded that could give one.
CustomScreenEntry load_error_entry(const std::string& stem, const std::vector<std::string>& errors) {
  CustomScreenEntry e;
  e.id = stem;
  e.name = stem;
  e.valid = false;
  e.errors = errors;
  return e;
}

std::vector<CustomScreenEntry> list_custom_screen_entries(const server::AppState& state) {
  // Copied out before the store is opened, so that the persisted state is not read from inside the
  // two nested calls below.
  const std::vector<std::string> hidden = state.read_persisted([](const PersistentState& s) { return s.hiddenCustom; });
  auto is_hidden = [&](const std::string& id) { return std::find(hidden.begin(), hidden.end(), id) != hidden.end(); };
  CustomArea& area = custom_area(state);
  // The packages, then the secrets, each as it is now.
  return area.screens.with([&](const CustomScreenStore& store) {
    // The secrets are opened inside the packages, in the same order as in
    // custom_screen_entry_by_id. New code that needs both should keep to that order.
    return area.secrets.with([&](const SecretStore& secrets) {
      std::vector<CustomScreenEntry> out;
      for (const auto& [id, entry] : store.packages)
        if (entry.package) out.push_back(build_custom_screen_entry(entry, is_hidden(id), secrets.values));
      for (const auto& [stem, errors] : store.errors) out.push_back(load_error_entry(stem, errors));
      return out;
    });
  });
}

std::optional<CustomScreenEntry> custom_screen_entry_by_id(const server::AppState& state, const std::string& id) {
  const bool hidden = state.read_persisted([&](const PersistentState& s) {
    return std::find(s.hiddenCustom.begin(), s.hiddenCustom.end(), id) != s.hiddenCustom.end();
  });
  CustomArea& area = custom_area(state);
  // The packages, then the secrets, each as it is now.
  return area.screens.with([&](const CustomScreenStore& store) -> std::optional<CustomScreenEntry> {
    auto it = store.packages.find(id);
    // The load errors are not searched, so the stem of a file that failed to load finds nothing
    // here although the list shows it.
    if (it == store.packages.end() || !it->second.package) return std::nullopt;
    return area.secrets.with(
        [&](const SecretStore& secrets) { return build_custom_screen_entry(it->second, hidden, secrets.values); });
  });
}

}  // namespace kv::custom
