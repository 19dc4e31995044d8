// Where a download of the main window is saved: a plain file name taken from what the
// page or the server suggested, made unique in the download folder as "name (1).ext",
// "name (2).ext", … so that no existing file is ever replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::appshell {

// The last part of the suggestion without control characters; "download" when nothing
// usable is left ("", ".", "..").
std::string safe_download_name(std::string_view suggested);
// "report.txt", 2 -> "report (2).txt"; a leading dot starts no extension (".profile (1)").
std::string numbered_name(std::string_view name, int n);
// The first of name, "name (1)", … in `dir` that `taken` says is free; nothing after
// 9999 tries.
std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& dir, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace kv::appshell
