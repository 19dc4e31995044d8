// The system sampler: the computer's load figures with a processor-load history.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "system/stats.hpp"

namespace kv {

class SystemSampler {
 public:
  // Reads below `root` ("/" on a live system; a fixture tree in tests).
  explicit SystemSampler(std::filesystem::path root = "/");
  ~SystemSampler();
  SystemSampler(SystemSampler&&) noexcept;
  SystemSampler& operator=(SystemSampler&&) noexcept;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Refreshes the sampler's figures, pushes the processor load into the 30-sample history
// and gives the sample.
SystemStats sample_system_stats(SystemSampler& sampler, std::optional<BatteryStatus> battery);

}  // namespace kv
