/*
 * Describes how a load sample and its battery part are written as JSON, with the battery table
 * used for the nested member. Both are write-only, so the tables have no init().
 */
#include "storage/system_stats.hpp"

namespace kv::json {

template <>
struct RecordDef<BatteryStatus> {
  static constexpr auto fields =
      std::make_tuple(required("percent", &BatteryStatus::percent), required("charging", &BatteryStatus::charging));
};

template <>
struct RecordDef<SystemStats> {
  using S = SystemStats;
  // Entry order fixes the member order in the output; readings without a value still appear, as
  // null.
  static constexpr auto fields = std::make_tuple(
      required("sampledAt", &S::sampledAt), required("cpuPercent", &S::cpuPercent), required("cpuCores", &S::cpuCores),
      required("memUsedBytes", &S::memUsedBytes), required("memTotalBytes", &S::memTotalBytes),
      required("swapUsedBytes", &S::swapUsedBytes), required("loadAvg1", &S::loadAvg1),
      required("uptimeSecs", &S::uptimeSecs), required("battery", &S::battery), required("netRxBps", &S::netRxBps),
      required("netTxBps", &S::netTxBps), required("cpuHistory", &S::cpuHistory));
};

}  // namespace kv::json

KV_JSON_DEFINE_WRITER(kv::BatteryStatus)
KV_JSON_DEFINE_WRITER(kv::SystemStats)
