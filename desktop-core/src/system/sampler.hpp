// The system sampler: the computer's load figures with a processor-load history.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/system_stats.hpp"

namespace kv {

// One reading of the raw figures, as the platform gives them.
struct RawSystemReading {
  std::optional<double> cpuUsage;  // percent busy since the previous counter refresh
  uint64_t memTotal = 0;
  uint64_t memAvailable = 0;
  std::optional<uint64_t> committed;  // commit charge in bytes
  std::optional<double> loadAvg1;
  std::optional<uint64_t> uptimeMs;
  uint64_t cpuCores = 0;
  struct Iface {
    std::string name;
    uint64_t rx = 0, tx = 0;
  };
  std::optional<std::vector<Iface>> interfaces;  // nothing: the table could not be read
};

// The sampler's state between samples.
struct SamplerState {
  std::optional<double> usage;     // last known processor usage
  std::optional<uint64_t> swapUsed;  // last known swap figure
  std::deque<uint8_t> history;     // at most 30 entries, oldest first
  std::optional<std::chrono::steady_clock::time_point> previous;
  struct Counters {
    uint64_t prevRx = 0, prevTx = 0, curRx = 0, curTx = 0;
  };
  std::map<std::string, Counters> interfaces;
  bool primed = false;
};

// The arithmetic of one sample over a reading (pure: the clocks are arguments).
SystemStats compute_system_sample(SamplerState& st, const RawSystemReading& raw,
                                  std::chrono::steady_clock::time_point now, int64_t utc_ms,
                                  std::optional<BatteryStatus> battery);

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

// Reads a textual power report (lines; the first holding "InternalBattery" with "NN%").
std::optional<BatteryStatus> parse_battery_status(std::string_view report);

// The battery of this machine from the platform, if it has one.
std::optional<BatteryStatus> read_battery(const std::filesystem::path& root = "/");

}  // namespace kv
