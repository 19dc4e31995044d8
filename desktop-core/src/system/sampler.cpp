/*
 * Turns raw platform figures into one SystemStats sample. Impl::read gathers a RawSystemReading,
 * and compute_system_sample compares it with the kept SamplerState to get rates and history, then
 * updates that state for the next call. Calls on one sampler therefore build on each other and
 * must not overlap. Battery figures come from separate functions and pass through the sample
 * unchanged.
 */
#include "system/sampler.hpp"

#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "platform/system_info.hpp"

namespace kv {

namespace {

// Casting a double outside the target range is undefined, so both ends are cut off first. The
// negated test also sends NaN to 0. The literal rounds up to 2^64 as a double, so >= catches the
// first value that does not fit.
uint64_t sat_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t add_u64(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// The first call on a state gives no processor figure, history entry or rates, because primed is
// still false; it only stores what the next call compares with.
SystemStats compute_system_sample(SamplerState& st, const RawSystemReading& raw,
                                  std::chrono::steady_clock::time_point now, int64_t utc_ms,
                                  std::optional<BatteryStatus> battery) {
  SystemStats s;
  // Processor: a counter that cannot be read keeps the last value.
  if (raw.cpuUsage) st.usage = raw.cpuUsage;
  // Memory, and swap as the commit charge beyond physical memory.
  if (raw.committed) {
    // With 20 GB committed and 16 GB of memory this gives 4 GB. The test keeps the unsigned
    // subtraction from wrapping.
    st.swapUsed = raw.committed.value() > raw.memTotal ? raw.committed.value() - raw.memTotal : 0;
  }
  // Processor figure and history.
  if (st.primed) {
    const double usage = st.usage.value_or(0.0);
    const double pct = std::round(usage * 10.0) / 10.0;
    s.cpuPercent = pct;
    // Dropping the oldest entry before the push keeps the history at 30 or fewer.
    if (st.history.size() >= 30) st.history.pop_front();
    const double entry = std::round(pct);
    // The entry is rounded from the already rounded percentage: 12.46 becomes 12.5, then 13. The
    // clamp keeps the value within 0 to 100 before the narrowing cast.
    st.history.push_back(static_cast<uint8_t>(entry < 0 ? 0 : entry > 100 ? 100 : entry));
  }
  // Network counters: drops and new interfaces add nothing.
  uint64_t rx = 0, tx = 0;
  if (raw.interfaces) {
    // The map is rebuilt from this reading, so an interface that has gone is forgotten and counts
    // as new if it returns.
    std::map<std::string, SamplerState::Counters> next;
    for (const auto& i : *raw.interfaces) {
      SamplerState::Counters c;
      auto it = st.interfaces.find(i.name);
      if (it != st.interfaces.end()) {
        c.prevRx = it->second.curRx;
        c.prevTx = it->second.curTx;
      } else {
        c.prevRx = i.rx;
        c.prevTx = i.tx;
      }
      c.curRx = i.rx;
      c.curTx = i.tx;
      next[i.name] = c;
    }
    st.interfaces = std::move(next);
  }
  for (const auto& [name, c] : st.interfaces) {
    // A counter that went backwards, as after a reset, is skipped; subtracting would wrap to a
    // huge number.
    if (c.curRx > c.prevRx) rx = add_u64(rx, c.curRx - c.prevRx);
    if (c.curTx > c.prevTx) tx = add_u64(tx, c.curTx - c.prevTx);
  }
  // Rates over the real elapsed time.
  double elapsed = 0;
  // Must run before previous is overwritten. Without an earlier instant elapsed stays 0, and the
  // rates below are skipped instead of divided by zero. 3000 bytes over 2 s give 1500 per second.
  if (st.previous && now >= *st.previous) elapsed = std::chrono::duration<double>(now - *st.previous).count();
  st.previous = now;
  if (elapsed > 0 && st.primed) {
    s.netRxBps = sat_u64(std::round(static_cast<double>(rx) / elapsed));
    s.netTxBps = sat_u64(std::round(static_cast<double>(tx) / elapsed));
  }
  // The plain readings.
  s.cpuHistory.assign(st.history.begin(), st.history.end());
  s.sampledAt = utc_ms;
  if (raw.uptimeMs && *raw.uptimeMs >= 1000) s.uptimeSecs = *raw.uptimeMs / 1000;
  if (raw.cpuCores > 0) s.cpuCores = raw.cpuCores;
  if (raw.memTotal > 0) {
    s.memTotalBytes = raw.memTotal;
    s.memUsedBytes = raw.memTotal > raw.memAvailable ? raw.memTotal - raw.memAvailable : 0;
    s.swapUsedBytes = st.swapUsed.value_or(0);
  }
  s.loadAvg1 = raw.loadAvg1;
  s.battery = battery;
  st.primed = true;
  return s;
}

struct SystemSampler::Impl {
  std::filesystem::path root;
  std::optional<platform::CpuTimes> cpu;
  uint64_t cores = 0;
  SamplerState state;

  // A processor percentage needs two counter readings. If one read fails, cpu keeps the older
  // counters and the next percentage covers the longer span.
  RawSystemReading read() {
    RawSystemReading r;
    if (auto t = platform::read_cpu_times(root)) {
      if (cpu) r.cpuUsage = platform::cpu_busy_percent(*cpu, *t);
      cpu = t;
    }
    platform::MemInfo m = platform::read_meminfo(root);
    r.memTotal = m.mem_total.value_or(0);
    // Falls back to free memory when no available figure is given, then to 0, which makes all
    // memory count as used.
    r.memAvailable = m.mem_available.value_or(m.mem_free.value_or(0));
    r.committed = m.committed;
    if (auto l = platform::read_loadavg(root)) r.loadAvg1 = l->one;
    r.uptimeMs = platform::read_uptime_ms(root);
    r.cpuCores = cores;
    std::vector<RawSystemReading::Iface> ifs;
    for (const auto& n : platform::read_net_counters(root)) ifs.push_back({n.name, n.rx_bytes, n.tx_bytes});
    r.interfaces = std::move(ifs);
    return r;
  }
};

SystemSampler::SystemSampler(std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  // The core count is read once here and reused for each sample. The root has to be set before any
  // of these reads.
  impl_->cores = platform::read_cpuinfo(impl_->root).logical_count;
  // Prime the counters: the first sample then measures from construction.
  impl_->cpu = platform::read_cpu_times(impl_->root);
  for (const auto& n : platform::read_net_counters(impl_->root))
    impl_->state.interfaces[n.name] = SamplerState::Counters{n.rx_bytes, n.tx_bytes, n.rx_bytes, n.tx_bytes};
  impl_->state.previous = std::chrono::steady_clock::now();
}
// The destructor and moves are defaulted here because unique_ptr needs the complete Impl to delete
// it.
SystemSampler::~SystemSampler() = default;
SystemSampler::SystemSampler(SystemSampler&&) noexcept = default;
SystemSampler& SystemSampler::operator=(SystemSampler&&) noexcept = default;

SystemStats sample_system_stats(SystemSampler& sampler, std::optional<BatteryStatus> battery) {
  auto& impl = sampler.impl();
  RawSystemReading raw = impl.read();
  // The clock is taken after the reading, close to the moment the counters were read.
  return compute_system_sample(impl.state, raw, std::chrono::steady_clock::now(), now_ms(), battery);
}

// The first line naming InternalBattery decides the result, even if it turns out malformed.
// "InternalBattery-0 85%; charging; 1:20 remaining" gives 85 and charging.
std::optional<BatteryStatus> parse_battery_status(std::string_view report) {
  size_t pos = 0;
  while (pos <= report.size()) {
    size_t end = report.find('\n', pos);
    std::string_view line = report.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("InternalBattery") != std::string_view::npos) {
      size_t pct = line.find('%');
      if (pct == std::string_view::npos || pct == 0) return std::nullopt;
      size_t start = pct;
      while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
      if (start == pct) return std::nullopt;
      unsigned value = 0;
      for (size_t i = start; i < pct; ++i) {
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        // Leaving inside the loop keeps a long run of digits from overflowing value.
        if (value > 255) return std::nullopt;
      }
      if (value > 100) return std::nullopt;
      std::string_view rest = line.substr(pct + 1);
      while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
      if (auto semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
      rest = text::trim(rest);
      // Whole-word comparison matters: "discharging" contains "charging" but must give false.
      return BatteryStatus{static_cast<uint8_t>(value), rest == "charging" || rest == "finishing charge"};
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// With several batteries the first one listed is reported.
std::optional<BatteryStatus> read_battery(const std::filesystem::path& root) {
  auto batteries = platform::read_batteries(root);
  if (batteries.empty()) return std::nullopt;
  return BatteryStatus{batteries.front().percent, batteries.front().charging};
}

}  // namespace kv
