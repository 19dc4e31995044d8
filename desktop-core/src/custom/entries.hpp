// What the rest of the program asks of the package store: which packages are installed
// and which are placed on a screen, the entry that describes one package to clients, and
// the secrets file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "custom/package.hpp"
#include "custom/store.hpp"
#include "json/record.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
}

namespace kv::custom {

// package id -> source name -> the value sent as that source's Authorization header.
using SecretsMap = decltype(SecretStore::values);

struct CustomScreenSize {
  double widthM = 0;
  double heightM = 0;
};

struct CustomScreenSourceEntry {
  std::string name;
  std::string type;
  std::optional<std::string> url;             // http sources only
  std::optional<uint64_t> intervalSecs;       // http sources only
};

// One package as clients see it; headers and secret values are never part of it.
struct CustomScreenEntry {
  std::string id, name, author, version, description;
  std::vector<std::string> tags;
  std::optional<CustomScreenSize> size;  // null for a file that failed to load
  std::vector<CustomScreenSourceEntry> sources;
  std::vector<std::string> hosts;
  bool builtin = false;
  bool hidden = false;
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> secrets;  // names of the sources with a stored secret
};

// A source of a placed, installed package, with the package's id.
struct PlacedSource {
  std::string packageId;
  DataSource source;
};
// Every source of every placed, installed package: placed ids ascending, each package's
// sources in its order.
std::vector<PlacedSource> placed_sources(const server::AppState& state);

// The source names that have a stored secret for the package, ascending.
std::vector<std::string> secret_source_names(const SecretsMap& secrets, const std::string& package_id);
CustomScreenEntry build_custom_screen_entry(const PackageEntry& entry, bool hidden, const SecretsMap& secrets);
// The entry of a package file that failed to load at start: its stem as id and name, its
// error texts, nothing else.
CustomScreenEntry load_error_entry(const std::string& stem, const std::vector<std::string>& errors);
// Every package of the store in id order, then every load error in file-stem order.
std::vector<CustomScreenEntry> list_custom_screen_entries(const server::AppState& state);
// The entry of an installed package, or nothing when the store has no such id.
std::optional<CustomScreenEntry> custom_screen_entry_by_id(const server::AppState& state, const std::string& id);

}  // namespace kv::custom

KV_JSON_DECLARE_CODEC(kv::custom::CustomScreenSize);
KV_JSON_DECLARE_CODEC(kv::custom::CustomScreenSourceEntry);
KV_JSON_DECLARE_CODEC(kv::custom::CustomScreenEntry);
