// The applications installed on this desktop, as the deck editor offers them for
// "open_app" slots: the desktop entries (".desktop") of the XDG application folders,
// the user's folder before the system ones, and a program file picked by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deck/app_icons.hpp"
#include "platform/desktop_apps.hpp"

namespace kv::deck {

// The name trimmed of white space, or nothing when it is empty, begins with "$(" or "${",
// or holds a control character (U+0000..U+001F, U+007F..U+009F) or U+FFFD.
std::optional<std::string> clean_display_name(std::string_view name);

// Whether the file name's extension (the text after its last ".") equals `ext` without
// regard to ASCII case. A name without a ".", one whose only "." is its first character,
// and ".." have none.
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// Whether the lower-cased display name holds one of the noise words ("uninstall", "卸载",
// "help", "readme", "documentation", "website", "manual", "license").
bool is_noise_name(std::string_view lowered_name);

// Unicode lower case of UTF-8 text (ill-formed input is made well-formed first).
std::string lower_text(std::string_view text);

// The 64-bit FNV-1a hash of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// The record of one application file: `name` is the display name before cleaning (the
// desktop entry's Name, or the file stem). Nothing when the name is refused. The id
// hashes the lower-cased final path (links resolved; the given path when that fails).
std::optional<InstalledApp> build_installed_app(const std::filesystem::path& path, const std::string& source,
                                                std::string_view name);

// Lists the desktop entries of the folders (default: the XDG application folders) in
// the order of the answer: user entries first, then by lower-cased display name, name
// and path. Noise entries are dropped and a name seen before (lower-cased) hides later
// ones. Blocking; never fails.
std::vector<InstalledApp> scan_installed_apps(const std::vector<platform::AppFolder>& folders);
std::vector<InstalledApp> scan_installed_apps();

// The record of a picked file: a regular file that is a desktop entry or an executable;
// "system" when it lies under a system data folder, /usr or /opt. Blocking.
std::optional<InstalledApp> read_picked_app(const std::filesystem::path& path);

}  // namespace kv::deck

// The JSON object of an application (without its icon key).
KV_JSON_DECLARE_WRITER(kv::deck::InstalledApp);
