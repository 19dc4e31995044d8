// Building and serialising the snapshot: first-start state and a full state; the
// GET /api/state answer from its kept parts.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "dock/app_state.hpp"
#include "dock/snapshot.hpp"
#include "platform/random.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"

using namespace kv;
using namespace kv::server;

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<AppState> state;
  // full: 24 screens (the first 8 custom ones when with_custom) and 500 to-dos.
  explicit Fixture(bool full, bool with_custom = true) {
    dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + platform::random_alnum(8));
    ServerOptions o;
    o.dataDir = dir;
    o.builtinUiDir = dir / "ui";
    o.mock = true;
    o.loadCodexHistory = false;
    state = dock::app_state_new(o, std::make_shared<Runtime>(1, 1)).value();
    if (!full) return;
    (void)state->change<std::monostate>(
        {.publish = false}, [with_custom](PersistentState& d) -> Done {
          d.screens.clear();
          const char* customs[] = {"weather", "stocks", "pomodoro", "countdown",
                                   "retro-clock", "news-ticker", "world-time", "agent-limits"};
          for (int i = 0; i < 24; ++i) {
            Screen s;
            s.id = "s" + std::to_string(i);
            const bool custom = with_custom && i < 8;
            s.kind = custom ? ScreenKind::Custom : ScreenKind::Note;
            if (custom) s.customId = customs[i];
            else s.noteText = "note " + std::to_string(i);
            s.yawDeg = -50 + 4 * i;
            s.pitchDeg = 20;
            s.distanceM = 2;
            s.widthM = 0.4;
            s.heightM = 0.2;
            d.screens.push_back(s);
          }
          for (int i = 0; i < 500; ++i) {
            TodoItem t;
            t.id = platform::uuid_v4();
            t.title = "to-do number " + std::to_string(i);
            t.done = i % 3 == 0;
            t.tag = "work";
            t.updatedAt = 1767225600000 + i;
            d.todos.push_back(t);
          }
          return std::monostate{};
        });
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SnapshotFirstStart(benchmark::State& st) {
  Fixture f(false);
  for (auto _ : st) {
    DockSnapshot s = dock::lock_and_build_snapshot(*f.state);
    std::string text = snapshot_message_json(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotFirstStart);

void BM_SnapshotFull(benchmark::State& st) {
  Fixture f(true);
  for (auto _ : st) {
    DockSnapshot s = dock::lock_and_build_snapshot(*f.state);
    std::string text = snapshot_message_json(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotFull);

// GET /api/state without a custom screen (the kept parts are reused): first start, then
// 24 note screens and 500 to-dos.
void BM_StateAnswer(benchmark::State& st) {
  Fixture f(st.range(0) != 0, false);
  const int64_t now = 1767225600000;
  for (auto _ : st) {
    std::string text = dock::state_answer_text(*f.state, now);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StateAnswer)->Arg(0)->Arg(1);

// GET /api/state with the 8 custom screens of the full state placed: at one instant (every
// kept part holds), and with the clock moving 50 microseconds per answer (the sources that
// show time are made again as their values move: world time each second, ...).
void BM_StateAnswerWithCustomScreens(benchmark::State& st) {
  Fixture f(true, true);
  int64_t now_us = 1767225600000LL * 1000;
  for (auto _ : st) {
    std::string text = dock::state_answer_text(*f.state, now_us / 1000);
    benchmark::DoNotOptimize(text);
    if (st.range(0) != 0) now_us += 50;
  }
}
BENCHMARK(BM_StateAnswerWithCustomScreens)->Arg(0)->Arg(1);

// Publication cost with many subscribers: the text is built once and shared.
void BM_PublishWithSubscribers(benchmark::State& st) {
  Fixture f(false);
  std::vector<std::shared_ptr<BroadcastReceiver>> subs;
  for (int i = 0; i < st.range(0); ++i) subs.push_back(f.state->broadcast->subscribe());
  for (auto _ : st) f.state->publish_snapshot();
}
BENCHMARK(BM_PublishWithSubscribers)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
