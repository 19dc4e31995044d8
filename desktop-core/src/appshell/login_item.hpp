// Launch at login for the program: one XDG autostart entry named after the application id,
// which starts the program itself with no further arguments.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace kv::appshell {

class LoginItem {
 public:
  // `config_dir` empty: the user's configuration folder.
  explicit LoginItem(std::filesystem::path exe, std::filesystem::path config_dir = {});

  Result<bool> is_enabled() const;
  Status set_enabled(bool enabled) const;

 private:
  std::filesystem::path exe_;
  std::filesystem::path config_dir_;
};

}  // namespace kv::appshell
