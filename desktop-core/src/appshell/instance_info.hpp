// What the running desktop program tells later starts about itself through its
// single-instance lock (the data folder it serves and the port it listens on), and the
// line a later start says when it asked for another folder or port: there is one desktop
// window per user, so such a start only hands its arguments to the running one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::appshell {

struct InstanceInfo {
  std::filesystem::path dataDir;
  uint16_t port = 0;
  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

// "port=28420\ndataDir=/home/me/.config/Korvane" (the folder is the rest of the text).
std::string encode_instance_info(const InstanceInfo& info);
// Nothing for any other text.
std::optional<InstanceInfo> decode_instance_info(std::string_view text);

// The line for a later start's standard error stream when the running program serves
// another data folder than `own_dir` (when that is known) or listens on another port than
// `own_port` (0: any port); nothing when both match. Folders match when their paths are
// equal or name the same existing folder.
std::optional<std::string> handoff_mismatch_note(const InstanceInfo& running,
                                                 const std::optional<std::filesystem::path>& own_dir,
                                                 uint16_t own_port);

}  // namespace kv::appshell
