// The system sampler's arithmetic, the battery report reader, the live sampler and the
// background loops' stop.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "json/write.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "system/area.hpp"
#include "system/sampler.hpp"
#include "timers/area.hpp"

using namespace kv;
using clk = std::chrono::steady_clock;

namespace {
// The memory figures are fixed so that results can be checked by hand: 8000 total less 3000
// available gives 5000 used, and 9000 committed lies 1000 above the total. Tests vary only the
// processor usage and the two eth0 counters.
RawSystemReading reading(std::optional<double> usage, uint64_t rx = 0, uint64_t tx = 0) {
  RawSystemReading r;
  r.cpuUsage = usage;
  r.memTotal = 8000;
  r.memAvailable = 3000;
  r.committed = 9000;
  r.uptimeMs = 5500;
  r.cpuCores = 8;
  r.interfaces = std::vector<RawSystemReading::Iface>{{"eth0", rx, tx}};
  return r;
}
}  // namespace

// The reading carries a usage of 50.0, yet no percentage or history entry may come out while the
// state is unprimed. The call itself primes the state, so the next sample counts.
TEST(SystemSample, FirstSampleIsUnprimed) {
  SamplerState st;
  const auto t0 = clk::now();
  // Gives the sample a full second of elapsed time, which shows that time alone yields no rate:
  // there are no earlier counters to subtract from.
  st.previous = t0;
  SystemStats s = compute_system_sample(st, reading(50.0), t0 + std::chrono::seconds(1), 1234, std::nullopt);
  EXPECT_FALSE(s.cpuPercent);
  EXPECT_FALSE(s.netRxBps);
  EXPECT_TRUE(s.cpuHistory.empty());
  EXPECT_EQ(s.memTotalBytes, 8000u);
  EXPECT_EQ(s.memUsedBytes, 5000u);
  // Swap use is derived as committed less total memory: 9000 - 8000 = 1000.
  EXPECT_EQ(s.swapUsedBytes, 1000u);
  EXPECT_EQ(s.uptimeSecs, 5u);
  EXPECT_EQ(s.cpuCores, 8u);
  EXPECT_EQ(s.sampledAt, 1234);
  EXPECT_TRUE(st.primed);
}

TEST(SystemSample, ProcessorRoundingTable) {
  struct Case {
    double usage;
    double pct;
    uint8_t entry;
  };
  const Case cases[] = {{12.34, 12.3, 12}, {99.96, 100.0, 100}, {12.5, 12.5, 13}, {101.26, 101.3, 100}, {-3.0, -3.0, 0}};
  for (const auto& c : cases) {
    SamplerState st;
    // Primed by hand, otherwise the first call on a new state would withhold the percentage.
    st.primed = true;
    SystemStats s = compute_system_sample(st, reading(c.usage), clk::now(), 0, std::nullopt);
    ASSERT_TRUE(s.cpuPercent);
    EXPECT_DOUBLE_EQ(*s.cpuPercent, c.pct) << c.usage;
    ASSERT_EQ(s.cpuHistory.size(), 1u);
    EXPECT_EQ(s.cpuHistory[0], c.entry) << c.usage;
  }
}

TEST(SystemSample, HistoryKeepsThirtyOldestFirst) {
  SamplerState st;
  st.primed = true;
  SystemStats s;
  // Usages 0 to 30 make 31 samples, one more than the history holds, so the 0 falls out and 1
  // becomes the oldest entry.
  for (int i = 0; i < 31; ++i) s = compute_system_sample(st, reading(i), clk::now(), 0, std::nullopt);
  ASSERT_EQ(s.cpuHistory.size(), 30u);
  EXPECT_EQ(s.cpuHistory.front(), 1);
  EXPECT_EQ(s.cpuHistory.back(), 30);
}

TEST(SystemSample, NetworkRatesAndCounterRules) {
  SamplerState st;
  const auto t0 = clk::now();
  // The first sample is taken at this same instant; it serves only to record the counters that the
  // later samples are compared with.
  st.previous = t0;
  (void)compute_system_sample(st, reading(1, 1'000'000, 500), t0, 0, std::nullopt);
  // 2,000,000 bytes in 2.0 s.
  SystemStats s = compute_system_sample(st, reading(1, 3'000'000, 400), t0 + std::chrono::seconds(2), 0, std::nullopt);
  EXPECT_EQ(s.netRxBps, 1'000'000u);
  EXPECT_EQ(s.netTxBps, 0u);  // the counter dropped: counts as zero
  // A new interface adds nothing in the first sample that lists it; a gone one stops.
  RawSystemReading r = reading(1, 3'000'000, 400);
  // Counted from zero, these totals would show up as a burst of nearly 10 MB/s. As eth0 stands
  // still in this sample, the expected rate is exactly 0.
  r.interfaces->push_back({"wlan0", 9'999'999, 9'999'999});
  s = compute_system_sample(st, r, t0 + std::chrono::seconds(3), 0, std::nullopt);
  EXPECT_EQ(s.netRxBps, 0u);
  // The clock did not move: no rates.
  s = compute_system_sample(st, r, t0 + std::chrono::seconds(3), 0, std::nullopt);
  // With zero elapsed time there is nothing to divide by, so the rate is absent, which differs
  // from the 0 of an idle network.
  EXPECT_FALSE(s.netRxBps);
}

TEST(SystemSample, UptimeAndMemoryEdges) {
  SamplerState st;
  RawSystemReading r = reading(1);
  // Uptime is cut to whole seconds, and less than one second counts as unknown: 999 ms gives
  // nothing, 1000 ms gives 1.
  r.uptimeMs = 999;
  // A total of zero means unknown. Swap use must vanish with it, or the 9000 committed bytes would
  // all be reported as swap.
  r.memTotal = 0;
  SystemStats s = compute_system_sample(st, r, clk::now(), 0, BatteryStatus{85, true});
  EXPECT_FALSE(s.uptimeSecs);
  EXPECT_FALSE(s.memTotalBytes);
  EXPECT_FALSE(s.swapUsedBytes);
  EXPECT_EQ(s.battery, (BatteryStatus{85, true}));
  r.uptimeMs = 1000;
  EXPECT_EQ(compute_system_sample(st, r, clk::now(), 0, std::nullopt).uptimeSecs, 1u);
}

TEST(BatteryReport, Table) {
  struct Case {
    const char* text;
    std::optional<BatteryStatus> want;
  };
  // The number must touch its percent sign and be at most 100. "discharging" contains "charging",
  // so a plain substring search would get that row wrong. The first line naming InternalBattery
  // decides, even when a later one has a usable figure. Without a state after the number the
  // battery counts as not charging.
  const Case cases[] = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged; 0:00 remaining present: true",
       BatteryStatus{100, false}},
      {" -InternalBattery-0 85%; charging; 1:05 remaining", BatteryStatus{85, true}},
      {" -InternalBattery-0 100%; discharging; 3:00 remaining", BatteryStatus{100, false}},
      {" -InternalBattery-0 7%;; finishing charge", BatteryStatus{7, true}},
      {" -InternalBattery-0 85 %; charging", std::nullopt},
      {" -InternalBattery-0 101%; charging", std::nullopt},
      {"no battery here 50%", std::nullopt},
      {"InternalBattery none\nInternalBattery 50%; charging", std::nullopt},
      {"InternalBattery 007%\r\n", BatteryStatus{7, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_battery_status(c.text), c.want) << c.text;
}

TEST(SystemSampler, ReadsAFixtureTree) {
  kvtest::TempDir root;
  std::filesystem::create_directories(root / "proc/net");
  // Busy time is 200 of 1000 ticks here. The rewrite further down makes it 300 of 1200, so between
  // the samples 100 of 200 ticks were busy, which is 50 %.
  kvtest::write_text(root / "proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  kvtest::write_text(root / "proc/meminfo",
                     "MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:    400 kB\nCommitted_AS:   1500 kB\n");
  kvtest::write_text(root / "proc/loadavg", "0.50 0.40 0.30 1/100 42\n");
  kvtest::write_text(root / "proc/uptime", "12.34 40.00\n");
  kvtest::write_text(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nprocessor\t: 1\n");
  kvtest::write_text(root / "proc/net/dev",
                     "Inter-|   Receive\n face |bytes\n    lo: 10 0 0 0 0 0 0 0 10 0 0 0 0 0 0 0\n"
                     "  eth0: 1000 0 0 0 0 0 0 0 2000 0 0 0 0 0 0 0\n");
  SystemSampler sampler(root.path());
  SystemStats first = sample_system_stats(sampler, std::nullopt);
  EXPECT_FALSE(first.cpuPercent);
  EXPECT_EQ(first.memTotalBytes, 1024000u);
  // Used memory is taken from MemAvailable: (1000 - 400) * 1024 = 614400. Taking MemFree instead
  // would give 921600.
  EXPECT_EQ(first.memUsedBytes, 614400u);
  // Committed_AS less MemTotal: (1500 - 1000) * 1024 = 512000.
  EXPECT_EQ(first.swapUsedBytes, 512000u);
  EXPECT_EQ(first.uptimeSecs, 12u);
  EXPECT_EQ(first.loadAvg1, 0.5);
  // Comes from the two processor entries in cpuinfo; the stat file lists just one cpu0 line.
  EXPECT_EQ(first.cpuCores, 2u);
  // Must come after the first sample, since usage is the difference between two readings of this
  // file.
  kvtest::write_text(root / "proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  SystemStats second = sample_system_stats(sampler, std::nullopt);
  ASSERT_TRUE(second.cpuPercent);
  EXPECT_DOUBLE_EQ(*second.cpuPercent, 50.0);
  EXPECT_EQ(second.cpuHistory, std::vector<uint8_t>{50});
}

// A loop waiting for its next round (the battery reading's is 30 seconds away) ends as
// soon as its handle is aborted, and lets go of the state.
TEST(BackgroundLoops, EndPromptlyWhenAborted) {
  using Spawn = std::function<void(std::shared_ptr<server::AppState>, server::TaskHandle)>;
  const std::pair<const char*, Spawn> loops[] = {
      {"system tick", system::spawn_system_tick_loop},
      {"battery reading", system::spawn_system_stats_sampler},
      {"timer tick", timers::spawn_timer_tick_loop},
  };
  for (const auto& [name, spawn] : loops) {
    SCOPED_TRACE(name);
    kvtest::TestServer server;
    auto state = server.state();
    // Taken after the local copy, so it covers the references held by the server and by this test.
    // Anything above it belongs to the loop.
    const long baseline = state.use_count();
    server::TaskHandle handle;
    spawn(state, handle);
    // Into its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(state.use_count(), baseline);
    const auto aborted = clk::now();
    handle.abort();
    // The limit of five seconds keeps a loop that never ends from hanging the test; the stricter
    // 500 ms is checked after the wait.
    while (state.use_count() > baseline && clk::now() - aborted < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state.use_count(), baseline);
    EXPECT_LT(clk::now() - aborted, std::chrono::milliseconds(500));
  }
}

// A server with every background task stops at once.
TEST(BackgroundLoops, ServerWithBackgroundTasksStopsPromptly) {
  // Held in an optional so that the test can destroy the server at a chosen moment and time its
  // destructor.
  std::optional<kvtest::TestServer> server;
  kvtest::TestServerOptions opts;
  opts.start_background_tasks = true;
  server.emplace(opts);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stop = clk::now();
  server.reset();
  EXPECT_LT(clk::now() - stop, std::chrono::seconds(2));
}
