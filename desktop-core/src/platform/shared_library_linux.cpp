#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace kv::platform {

Result<std::shared_ptr<SharedLibrary>> SharedLibrary::open(const std::filesystem::path& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? std::string(why) : "cannot load " + path.string());
  }
  return std::shared_ptr<SharedLibrary>(new SharedLibrary(handle));
}

// Never unloaded: code of the library may still be referenced by exit handlers and
// threads it started.
SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::symbol(const std::string& name) const { return ::dlsym(handle_, name.c_str()); }

}  // namespace kv::platform
