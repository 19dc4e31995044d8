#include "appshell/download_names.hpp"

namespace kv::appshell {

std::string safe_download_name(std::string_view suggested) {
  const size_t slash = suggested.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
  if (clean.empty() || clean == "." || clean == "..") return "download";
  return clean;
}

std::string numbered_name(std::string_view name, int n) {
  const size_t dot = name.find_last_of('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& dir, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  const std::string name = safe_download_name(suggested);
  std::filesystem::path candidate = dir / name;
  for (int n = 1; taken(candidate); ++n) {
    if (n > 9999) return std::nullopt;
    candidate = dir / numbered_name(name, n);
  }
  return candidate;
}

}  // namespace kv::appshell
