// The installed and built-in screen packages and the secrets of their source headers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv::custom {

struct ScreenPackage;

struct PackageEntry {
  std::shared_ptr<const ScreenPackage> package;
  bool builtin = false;
};

struct CustomScreenStore {
  std::filesystem::path folder;                              // data dir / "custom-screens"
  std::map<std::string, PackageEntry> packages;              // by package id
  std::map<std::string, std::vector<std::string>> errors;    // load errors by file stem
};

struct SecretStore {
  std::filesystem::path path;                                       // data dir / "secrets.json"
  std::map<std::string, std::map<std::string, std::string>> values;  // id -> header -> value
};

// Creates "custom-screens", loads the built-in packages (a broken one is fatal) and the
// user's ".kvscreen" files (a broken one is recorded in errors).
Result<CustomScreenStore> load_screen_packages(const std::filesystem::path& data_dir);

struct BuiltinScreenPackage;
// The same with a given list of built-in package texts.
Result<CustomScreenStore> load_screen_packages(const std::filesystem::path& data_dir,
                                               const std::vector<BuiltinScreenPackage>& builtins);

// Reads "secrets.json"; a missing file gives no secrets.
Result<SecretStore> read_secret_store(const std::filesystem::path& data_dir);

}  // namespace kv::custom
