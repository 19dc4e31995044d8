// The one failure of an endpoint or of an operation shared by HTTP and WebSocket paths.
#pragma once

#include <cstdint>
#include <string>

namespace kv::server {

struct ApiError {
  uint16_t status = 500;
  std::string message;
};

inline constexpr const char* kSaveFailedMessage = "无法保存或读取本地数据";

inline ApiError save_failed_error() { return ApiError{500, kSaveFailedMessage}; }

}  // namespace kv::server
