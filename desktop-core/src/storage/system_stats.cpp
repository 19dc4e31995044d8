#include "storage/system_stats.hpp"

#include "json/write.hpp"

namespace kv {

namespace {
template <class T, class F>
void opt(json::Writer& w, const std::optional<T>& v, F&& f) {
  if (v) f(*v);
  else w.null();
}
}  // namespace

void write_system_stats(json::Writer& w, const SystemStats& s) {
  w.begin_object();
  w.key("sampledAt");
  w.integer(s.sampledAt);
  w.key("cpuPercent");
  opt(w, s.cpuPercent, [&](double d) { w.number(d); });
  w.key("cpuCores");
  opt(w, s.cpuCores, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("memUsedBytes");
  opt(w, s.memUsedBytes, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("memTotalBytes");
  opt(w, s.memTotalBytes, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("swapUsedBytes");
  opt(w, s.swapUsedBytes, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("loadAvg1");
  opt(w, s.loadAvg1, [&](double d) { w.number(d); });
  w.key("uptimeSecs");
  opt(w, s.uptimeSecs, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("battery");
  opt(w, s.battery, [&](const BatteryStatus& b) {
    w.begin_object();
    w.key("percent");
    w.unsigned_integer(b.percent);
    w.key("charging");
    w.boolean(b.charging);
    w.end_object();
  });
  w.key("netRxBps");
  opt(w, s.netRxBps, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("netTxBps");
  opt(w, s.netTxBps, [&](uint64_t u) { w.unsigned_integer(u); });
  w.key("cpuHistory");
  w.begin_array();
  for (uint8_t p : s.cpuHistory) w.unsigned_integer(p);
  w.end_array();
  w.end_object();
}

}  // namespace kv
