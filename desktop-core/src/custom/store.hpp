// The installed and built-in screen packages and the secrets of their http sources (the
// value sent as a source's Authorization header, by package id and source name).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv::server {
class SourceViews;
struct BuiltinPackage;
}  // namespace kv::server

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
  std::map<std::string, std::map<std::string, std::string>> values;  // id -> source name -> value
  // Protected texts of the file that do not open with this user's key (the key file was
  // moved or replaced), exactly as stored: id -> source name -> stored text. Their
  // sources have no secret in `values`; a write keeps them unchanged until `values` gets
  // that source again (the new value replaces the old one) or they are erased here.
  std::map<std::string, std::map<std::string, std::string>> kept;
  // The file held values in plain text (from an older version); they stay in the file
  // until it is written again.
  bool plainValuesRead = false;
};

// Creates "custom-screens", loads the built-in packages of the table (a broken one is
// fatal) and the user's ".kvscreen" files (a broken one is recorded in errors); a source's
// type must be one of the table's.
Result<CustomScreenStore> load_screen_packages(const std::filesystem::path& data_dir, const server::SourceViews& kinds);

// The same with a given list of built-in package texts.
Result<CustomScreenStore> load_screen_packages(const std::filesystem::path& data_dir, const server::SourceViews& kinds,
                                               const std::vector<server::BuiltinPackage>& builtins);

// Reads "secrets.json"; a missing file gives no secrets. Protected values that do not
// open go to `kept` and are reported once on the standard error stream (without the
// value).
Result<SecretStore> read_secret_store(const std::filesystem::path& data_dir);

// The text of "secrets.json" for a store: every value of `values` protected for this user,
// the `kept` texts as they were read, keys in ascending byte order, indented form, final
// line feed.
Result<std::string> secret_store_text(const SecretStore& store);
// Writes that text to the store's path (the old file stays whole when this fails).
Status write_secret_store(const SecretStore& store);
// The same as a change of the secrets saves it (server::FileState): a failure of the
// system names the file ("无法写入 …"); the refusal of a path without a folder stays as it is.
Status save_secret_store(const SecretStore& store);

}  // namespace kv::custom
