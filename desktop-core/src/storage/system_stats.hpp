// One sample of the computer's load, as the snapshot and "system.tick" carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json/record.hpp"

namespace kv {

struct BatteryStatus {
  uint8_t percent = 0;
  bool charging = false;
  friend bool operator==(const BatteryStatus&, const BatteryStatus&) = default;
};

struct SystemStats {
  int64_t sampledAt = 0;
  std::optional<double> cpuPercent;
  std::optional<uint64_t> cpuCores;
  std::optional<uint64_t> memUsedBytes;
  std::optional<uint64_t> memTotalBytes;
  std::optional<uint64_t> swapUsedBytes;
  std::optional<double> loadAvg1;
  std::optional<uint64_t> uptimeSecs;
  std::optional<BatteryStatus> battery;
  std::optional<uint64_t> netRxBps;
  std::optional<uint64_t> netTxBps;
  std::vector<uint8_t> cpuHistory;
  friend bool operator==(const SystemStats&, const SystemStats&) = default;
};

}  // namespace kv

// Members in their fixed order; a missing reading and a non-finite double are null.
KV_JSON_DECLARE_WRITER(kv::BatteryStatus);
KV_JSON_DECLARE_WRITER(kv::SystemStats);
