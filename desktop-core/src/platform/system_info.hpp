// Raw readings of the machine: processor time counters, memory and swap, load, uptime,
// network byte counters, batteries, processor model, host and operating system names.
//
// Each reading has a pure parser over the text of its source (so it can be tested with
// fixed texts) and a thin reader that takes the root folder of the file system ("/" in
// the program, a fixture tree in tests). A reading that cannot be had is empty. Nothing
// here keeps state between readings: histories and rates belong to the sampler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

namespace fs = std::filesystem;

// Processor time summed over all logical processors since boot, in clock ticks.
struct CpuTimes {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;
  // Time spent in every state (guest time is already part of user and nice).
  uint64_t total() const;
  // Time spent doing nothing: idle plus waiting for input or output.
  uint64_t idle_total() const;
};
// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// Percent busy between two readings (100 × busy delta / total delta); empty when no
// time passed or a counter went backwards.
std::optional<double> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

// /proc/meminfo, in bytes; a line that is missing stays empty.
struct MemInfo {
  std::optional<uint64_t> mem_total;
  std::optional<uint64_t> mem_free;
  std::optional<uint64_t> mem_available;
  std::optional<uint64_t> buffers;
  std::optional<uint64_t> cached;
  std::optional<uint64_t> swap_total;
  std::optional<uint64_t> swap_free;
  // Committed_AS: memory the system has promised to its processes (the commit charge).
  std::optional<uint64_t> committed;
  std::optional<uint64_t> commit_limit;
};
MemInfo parse_meminfo(std::string_view text);

// /proc/loadavg.
struct LoadAverage {
  double one = 0;
  double five = 0;
  double fifteen = 0;
};
std::optional<LoadAverage> parse_loadavg(std::string_view text);

// /proc/uptime: milliseconds since the system started (truncated).
std::optional<uint64_t> parse_uptime_ms(std::string_view text);

// Byte counters of one network interface since it came up.
struct NetCounters {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};
// Every interface listed in /proc/net/dev, in listed order.
std::vector<NetCounters> parse_net_dev(std::string_view text);
// Sum of the counters of every interface except the loopback interface "lo".
NetCounters sum_net_counters(const std::vector<NetCounters>& interfaces);

// One system battery from /sys/class/power_supply.
struct BatteryInfo {
  std::string name;     // the power supply's folder name, such as "BAT0"
  uint8_t percent = 0;  // 0..100
  std::string status;   // the kernel's text: "Charging", "Discharging", "Full", "Not charging", ...
  bool charging = false;  // status is "Charging"
};
// From the texts of one power supply's "type", "capacity", "status", "scope" and
// "present" files (empty for a missing file). Only a present power supply of type
// "Battery" with a capacity of 0..100 counts; batteries of attached devices (scope
// "Device", such as a wireless mouse) do not.
std::optional<BatteryInfo> parse_power_supply(std::string_view name, std::string_view type,
                                              std::string_view capacity, std::string_view status,
                                              std::string_view scope, std::string_view present);

// /proc/cpuinfo: the first model name and the number of logical processors listed.
struct CpuInfo {
  std::string model_name;  // empty when none is given
  uint32_t logical_count = 0;
};
CpuInfo parse_cpuinfo(std::string_view text);

// /etc/os-release (or /usr/lib/os-release).
struct OsRelease {
  std::string id;           // ID, "linux" when not given
  std::string name;         // NAME, "Linux" when not given
  std::string version_id;   // VERSION_ID
  std::string version;      // VERSION
  std::string pretty_name;  // PRETTY_NAME, NAME when not given
};
OsRelease parse_os_release(std::string_view text);

// Readers; `root` is the folder that stands for "/".
std::optional<CpuTimes> read_cpu_times(const fs::path& root = "/");
MemInfo read_meminfo(const fs::path& root = "/");
std::optional<LoadAverage> read_loadavg(const fs::path& root = "/");
std::optional<uint64_t> read_uptime_ms(const fs::path& root = "/");
// Every interface except loopback ones, in listed order.
std::vector<NetCounters> read_net_counters(const fs::path& root = "/");
// Every system battery, ordered by name.
std::vector<BatteryInfo> read_batteries(const fs::path& root = "/");
CpuInfo read_cpuinfo(const fs::path& root = "/");
// The host name (/proc/sys/kernel/hostname; the system call when that cannot be read
// and root is "/").
std::string read_host_name(const fs::path& root = "/");
OsRelease read_os_release(const fs::path& root = "/");

// The operating system family: "linux".
std::string os_name();
// The processor architecture the system reports ("x86_64"), else the one built for.
std::string processor_name();
// The name the running thread was given; empty when it has none.
std::string current_thread_name();

}  // namespace kv::platform
