// Shared libraries opened at run time (the desktop shell is one: a program without a
// display never loads it, nor the desktop libraries it links).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace kv::platform {

class SharedLibrary {
 public:
  // Loads the library and resolves all of its symbols now; the error is the loader's. A
  // loaded library stays loaded until the process ends.
  static Result<std::shared_ptr<SharedLibrary>> open(const std::filesystem::path& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported symbol, or null when the library has none of this name.
  void* symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace kv::platform
