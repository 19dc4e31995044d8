#include "platform/env.hpp"

#include <cstdlib>

namespace kv::platform {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or(const char* name, std::string fallback) {
  auto v = env_value(name);
  if (!v || v->empty()) return fallback;
  return std::move(*v);
}

void set_env_value(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace kv::platform
