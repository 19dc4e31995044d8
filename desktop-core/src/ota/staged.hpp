// The new program file: built from the running one and a verified patch, staged in
// "ota/staged" with its record, and checked again before a restart hands it to the
// replacement script (prepare_update_restart in ota/area.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::ota {

struct StagedBinary {
  std::string version;
  std::string stagedPath;
  std::string targetExe;
  std::string sha256;
  uint64_t size = 0;
};

std::filesystem::path staged_dir(const std::filesystem::path& data_dir);
Result<StagedBinary> read_staged_binary(std::string_view bytes);

// Blocking. Writes "korvane-panel.new" and "staged.json" in the staged folder.
Status stage_binary(const std::filesystem::path& data_dir, std::string_view version,
                    const std::filesystem::path& program, std::string_view bytes);

// Blocking. Patches the program file, checks the result's size (unless 0) and digest,
// and stages it.
Status apply_bsdiff_patch(const std::filesystem::path& program, std::string_view patch,
                          std::string_view binary_sha256, const std::filesystem::path& data_dir,
                          std::string_view version, uint64_t binary_size);

}  // namespace kv::ota
