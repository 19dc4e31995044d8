// Secrets at rest: a value protected for the current user, in a text form that fits in a
// JSON string.
//
// Protected form: "kvsec1:" followed by the standard Base64 (with padding) of
//   nonce (12 bytes) | ciphertext (as long as the value) | tag (16 bytes)
// from AES-256-GCM under the user's secret key, with the prefix "kvsec1:" as associated
// data. The colon never occurs in the Base64 text that other platforms store, and a value
// only counts as protected when its tag checks out under the key, so a plain value that
// happens to begin with the prefix is still told apart by unprotect_secret failing.
//
// The key is 32 random bytes in a file of its own, readable by the user alone (0600), in a
// folder of mode 0700 in the user's configuration area, outside the program's data folder:
// $XDG_CONFIG_HOME/korvane-keys/secret.key (~/.config/... when XDG_CONFIG_HOME is not
// set). The environment variable KORVANE_SECRET_KEY_FILE, or the override below, names
// another file. The key is made on the first protect_secret and never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

inline constexpr std::string_view kProtectedSecretPrefix = "kvsec1:";

// Protects a value; creates the key file when it does not exist yet.
Result<std::string> protect_secret(std::string_view plain);

// Whether the text has the shape of a protected value (prefix and well-formed Base64 of
// at least nonce and tag). Anything else is a plain value from an older file.
bool is_protected_secret(std::string_view text);

// The plain value of a protected text. Fails when the text is not in the protected form,
// when there is no key, or when the value was changed or protected under another key.
Result<std::string> unprotect_secret(std::string_view text);

// Where the key lives: the override, else KORVANE_SECRET_KEY_FILE, else the default place;
// nothing when no configuration folder is known.
std::optional<fs::path> secret_key_file();

// Test support: uses this key file in place of the usual one (nothing: back to normal).
void set_secret_key_file_for_testing(std::optional<fs::path> path);

}  // namespace kv::platform
