#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace kv::platform {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f for each line (without its line feed).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> to_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> to_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

// The file's text, or nothing; /proc and /sys files are small.
std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_file(p, 4 << 20);
  if (r.status != ReadStatus::Ok) return std::nullopt;
  return std::move(r.bytes);
}

std::string read_trimmed(const fs::path& p) {
  auto t = read_text(p);
  return t ? std::string(trim_ascii(*t)) : std::string();
}

fs::path under(const fs::path& root, std::string_view rel) { return root / fs::path(rel); }

bool is_system_root(const fs::path& root) {
  std::error_code ec;
  return root == "/" || fs::equivalent(root, "/", ec);
}

// The value of an os-release line: quoted with " or ' or bare; backslash escapes inside
// double quotes and in bare values.
std::string unquote_os_release(std::string_view v) {
  std::string out;
  char quote = 0;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    quote = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == quote) v.remove_suffix(1);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (quote != '\'' && v[i] == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

uint64_t CpuTimes::total() const {
  uint64_t t = 0;
  for (uint64_t v : {user, nice, system, idle, iowait, irq, softirq, steal}) t = sat_add_u64(t, v);
  return t;
}

uint64_t CpuTimes::idle_total() const { return sat_add_u64(idle, iowait); }

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> result;
  for_each_line(text, [&](std::string_view line) {
    if (result) return;
    auto f = fields(line);
    if (f.size() < 5 || f[0] != "cpu") return;
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8; ++i) {
      if (i + 1 >= f.size()) break;  // older kernels list fewer columns
      auto n = to_u64(f[i + 1]);
      if (!n) return;
      v[i] = *n;
    }
    result = CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  });
  return result;
}

std::optional<double> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
  uint64_t t0 = before.total(), t1 = after.total();
  uint64_t i0 = before.idle_total(), i1 = after.idle_total();
  if (t1 <= t0 || i1 < i0) return std::nullopt;
  uint64_t dt = t1 - t0;
  uint64_t di = std::min(i1 - i0, dt);
  return 100.0 * static_cast<double>(dt - di) / static_cast<double>(dt);
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = trim_ascii(line.substr(0, colon));
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto n = to_u64(f[0]);
    if (!n) return;
    uint64_t bytes = (f.size() > 1 && f[1] == "kB") ? sat_mul_u64(*n, 1024) : *n;
    std::optional<uint64_t>* slot = nullptr;
    if (key == "MemTotal") slot = &m.mem_total;
    else if (key == "MemFree") slot = &m.mem_free;
    else if (key == "MemAvailable") slot = &m.mem_available;
    else if (key == "Buffers") slot = &m.buffers;
    else if (key == "Cached") slot = &m.cached;
    else if (key == "SwapTotal") slot = &m.swap_total;
    else if (key == "SwapFree") slot = &m.swap_free;
    else if (key == "Committed_AS") slot = &m.committed;
    else if (key == "CommitLimit") slot = &m.commit_limit;
    if (slot && !*slot) *slot = bytes;
  });
  return m;
}

std::optional<LoadAverage> parse_loadavg(std::string_view text) {
  auto f = fields(text);
  if (f.size() < 3) return std::nullopt;
  auto a = to_double(f[0]), b = to_double(f[1]), c = to_double(f[2]);
  if (!a || !b || !c) return std::nullopt;
  return LoadAverage{*a, *b, *c};
}

std::optional<uint64_t> parse_uptime_ms(std::string_view text) {
  auto f = fields(text);
  if (f.empty()) return std::nullopt;
  std::string_view v = f[0];
  size_t dot = v.find('.');
  auto secs = to_u64(v.substr(0, dot));
  if (!secs) return std::nullopt;
  uint64_t ms = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = v.substr(dot + 1);
    if (frac.empty() || !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
  }
  return sat_add_u64(sat_mul_u64(*secs, 1000), ms);
}

std::vector<NetCounters> parse_net_dev(std::string_view text) {
  std::vector<NetCounters> out;
  for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim_ascii(line.substr(0, colon));
    if (name.empty() || name.find('|') != std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 16) return;
    auto rx = to_u64(f[0]), tx = to_u64(f[8]);
    if (!rx || !tx) return;
    out.push_back(NetCounters{std::string(name), *rx, *tx});
  });
  return out;
}

NetCounters sum_net_counters(const std::vector<NetCounters>& interfaces) {
  NetCounters sum;
  for (const auto& i : interfaces) {
    if (i.name == "lo") continue;
    sum.rx_bytes = sat_add_u64(sum.rx_bytes, i.rx_bytes);
    sum.tx_bytes = sat_add_u64(sum.tx_bytes, i.tx_bytes);
  }
  return sum;
}

std::optional<BatteryInfo> parse_power_supply(std::string_view name, std::string_view type,
                                              std::string_view capacity, std::string_view status,
                                              std::string_view scope, std::string_view present) {
  if (trim_ascii(type) != "Battery") return std::nullopt;
  if (trim_ascii(scope) == "Device") return std::nullopt;
  if (trim_ascii(present) == "0") return std::nullopt;
  auto pct = to_u64(trim_ascii(capacity));
  if (!pct || *pct > 100) return std::nullopt;
  BatteryInfo b;
  b.name = std::string(name);
  b.percent = static_cast<uint8_t>(*pct);
  b.status = std::string(trim_ascii(status));
  b.charging = b.status == "Charging";
  return b;
}

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  std::string hardware;
  for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = trim_ascii(line.substr(0, colon));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") ++info.logical_count;
    else if (key == "model name" && info.model_name.empty()) info.model_name = std::string(value);
    else if (key == "Hardware" && hardware.empty()) hardware = std::string(value);
  });
  if (info.model_name.empty()) info.model_name = hardware;
  return info;
}

OsRelease parse_os_release(std::string_view text) {
  OsRelease r;
  bool have_id = false, have_name = false, have_pretty = false;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    std::string value = unquote_os_release(line.substr(eq + 1));
    if (key == "ID") r.id = value, have_id = true;
    else if (key == "NAME") r.name = value, have_name = true;
    else if (key == "VERSION_ID") r.version_id = value;
    else if (key == "VERSION") r.version = value;
    else if (key == "PRETTY_NAME") r.pretty_name = value, have_pretty = true;
  });
  if (!have_id) r.id = "linux";
  if (!have_name) r.name = "Linux";
  if (!have_pretty) r.pretty_name = r.name;
  return r;
}

std::optional<CpuTimes> read_cpu_times(const fs::path& root) {
  auto t = read_text(under(root, "proc/stat"));
  return t ? parse_proc_stat(*t) : std::nullopt;
}

MemInfo read_meminfo(const fs::path& root) {
  auto t = read_text(under(root, "proc/meminfo"));
  return t ? parse_meminfo(*t) : MemInfo{};
}

std::optional<LoadAverage> read_loadavg(const fs::path& root) {
  auto t = read_text(under(root, "proc/loadavg"));
  return t ? parse_loadavg(*t) : std::nullopt;
}

std::optional<uint64_t> read_uptime_ms(const fs::path& root) {
  auto t = read_text(under(root, "proc/uptime"));
  return t ? parse_uptime_ms(*t) : std::nullopt;
}

std::vector<NetCounters> read_net_counters(const fs::path& root) {
  auto t = read_text(under(root, "proc/net/dev"));
  if (!t) return {};
  std::vector<NetCounters> all = parse_net_dev(*t);
  std::vector<NetCounters> out;
  for (auto& i : all) {
    // 772 is the hardware type of loopback devices, whatever their name.
    if (i.name == "lo" || read_trimmed(under(root, "sys/class/net") / i.name / "type") == "772") continue;
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<BatteryInfo> read_batteries(const fs::path& root) {
  std::vector<BatteryInfo> out;
  std::error_code ec;
  fs::directory_iterator it(under(root, "sys/class/power_supply"), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const fs::path dir = entry.path();
    std::string name = dir.filename().string();
    if (name.empty() || name.front() == '.') continue;
    auto b = parse_power_supply(name, read_trimmed(dir / "type"), read_trimmed(dir / "capacity"),
                                read_trimmed(dir / "status"), read_trimmed(dir / "scope"),
                                read_trimmed(dir / "present"));
    if (b) out.push_back(std::move(*b));
  }
  std::sort(out.begin(), out.end(), [](const BatteryInfo& a, const BatteryInfo& b) { return a.name < b.name; });
  return out;
}

CpuInfo read_cpuinfo(const fs::path& root) {
  auto t = read_text(under(root, "proc/cpuinfo"));
  CpuInfo info = t ? parse_cpuinfo(*t) : CpuInfo{};
  if (info.logical_count == 0 && is_system_root(root)) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.logical_count = n > 0 ? static_cast<uint32_t>(n) : std::thread::hardware_concurrency();
  }
  return info;
}

std::string read_host_name(const fs::path& root) {
  std::string name = read_trimmed(under(root, "proc/sys/kernel/hostname"));
  if (name.empty() && is_system_root(root)) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  return name;
}

OsRelease read_os_release(const fs::path& root) {
  auto t = read_text(under(root, "etc/os-release"));
  if (!t) t = read_text(under(root, "usr/lib/os-release"));
  return parse_os_release(t ? *t : std::string_view());
}

std::string os_name() { return "linux"; }

std::string processor_name() {
  struct utsname u {};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string current_thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace kv::platform
