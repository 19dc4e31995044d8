// What the control panel does with the package store: install or replace a package, hide
// or show one, uninstall one, set the secrets of its http sources and export it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "custom/entries.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"

namespace kv::server {
class AppState;
}

namespace kv::custom {

// The refusal of an install: {"ok":false,"message":…,"errors":[…]} with its status.
struct PackageFailure {
  bool ok = false;
  std::string message;
  std::vector<std::string> errors;
  uint16_t status = 400;  // the answer's status, not part of its body
};

struct InstallAnswer {
  bool ok = true;
  std::optional<CustomScreenEntry> package;  // null when the id left the store meanwhile
  std::vector<std::string> hosts;
  bool strippedAuthorization = false;
};

// Installs the package text (any bytes): size, JSON, the removal of Authorization headers,
// validation, the built-in id, then the file and the store entry. A stored secret of a
// source whose address now has another origin (scheme, host, port) is dropped first, so
// that it never goes to the new host. Publishes a snapshot and wakes the data loop.
std::variant<InstallAnswer, PackageFailure, server::ApiError> install_custom_screen(server::AppState& state,
                                                                                   std::string_view body);

// Sets or clears the hidden mark (saved in "state.json", one snapshot published).
std::variant<std::optional<CustomScreenEntry>, server::ApiError> set_custom_screen_hidden(server::AppState& state,
                                                                                         const std::string& id,
                                                                                         bool hidden);

struct UninstallAnswer {
  bool ok = true;
  uint64_t removedScreens = 0;
};

// Whether a package id may name a file of the store folder: not empty, not "." or "..",
// and free of NUL, "/", "\" and ":". No other id ever reaches the file system.
bool is_plain_file_id(std::string_view id);

// Uninstalls a user package (or clears a file that failed to load): the store entry, the
// file, its secrets, its placed screens outside the "bottom" slot and its hidden mark.
std::variant<UninstallAnswer, server::ApiError> uninstall_custom_screen(server::AppState& state,
                                                                        const std::string& id);

// The body of a secrets update: source name -> text or null, in body order.
struct SecretsUpdate {
  json::Object entries;
};

// The first refusal of a secrets update, checked before anything changes: a key that is
// not one of `http_sources`, or a value that is neither null nor a text of at most 1,024
// bytes without control characters.
std::optional<std::string> check_secrets_update(const SecretsUpdate& update,
                                                const std::vector<std::string>& http_sources);

struct SecretsAnswer {
  bool ok = true;
  std::vector<std::string> secrets;  // the source names with a stored value, ascending
};

// Sets (trimmed), replaces or clears (null or blank) the Authorization values of the
// package's http sources and writes "secrets.json"; the values are never given back.
std::variant<SecretsAnswer, server::ApiError> put_custom_screen_secrets(server::AppState& state, const std::string& id,
                                                                        const SecretsUpdate& update);

// The package as installed, without Authorization headers, in the indented form with a
// final line feed; nothing when the id is not in the store.
std::optional<std::string> export_custom_screen(const server::AppState& state, const std::string& id);

}  // namespace kv::custom

KV_JSON_DECLARE_CODEC(kv::custom::PackageFailure);
KV_JSON_DECLARE_CODEC(kv::custom::InstallAnswer);
KV_JSON_DECLARE_CODEC(kv::custom::UninstallAnswer);
KV_JSON_DECLARE_CODEC(kv::custom::SecretsUpdate);
KV_JSON_DECLARE_CODEC(kv::custom::SecretsAnswer);
