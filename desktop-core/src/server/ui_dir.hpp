// The folder the web UI is served from; the updater may point it at a new overlay.
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace kv::server {

class UiDirHolder {
 public:
  explicit UiDirHolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path get() const {
    std::shared_lock lock(m_);
    return path_;
  }
  void set(std::filesystem::path p) {
    std::unique_lock lock(m_);
    path_ = std::move(p);
  }

 private:
  mutable std::shared_mutex m_;
  std::filesystem::path path_;
};

}  // namespace kv::server
