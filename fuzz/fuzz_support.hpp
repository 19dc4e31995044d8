// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace kv::fuzz {

// Aborts (a finding for libFuzzer) when an invariant does not hold.
inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// One scratch folder per fuzzing process, under $TMPDIR when it is set (scripts/fuzz
// gives each run its own and removes it), else on a memory file system when there is one
// so that the writers' fsync costs nothing; removed when the process ends normally.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string base = "/dev/shm";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) base = tmp;
    else if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/korvane-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Empties a folder under the scratch folder (creating it) for the next input.
inline std::filesystem::path fresh_dir(std::string_view name) {
  std::filesystem::path dir = scratch_dir() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out), "cannot write the scratch file");
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With KORVANE_FUZZ_SEED_DIR set (scripts/fuzz names the working corpus), writes a starting
// input there under `name`; a file of that name that exists already is left alone.
inline void write_seed(const std::string& name, std::string_view bytes) {
  const char* dir = std::getenv("KORVANE_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = std::filesystem::path(dir) / name;
  if (std::filesystem::exists(path)) return;
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kv::fuzz
