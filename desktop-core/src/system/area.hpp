// The system area's own state (the sampler, the latest sample, the battery reading), its
// loops and its view.
#pragma once

#include <memory>
#include <optional>

#include "base/locked.hpp"
#include "server/app_state.hpp"
#include "storage/system_stats.hpp"
#include "system/sampler.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::system {

struct SystemArea {
  explicit SystemArea(SystemSampler s) : sampler(std::move(s)) {}
  Locked<SystemStats> stats;
  Locked<SystemSampler> sampler;
  Locked<std::optional<BatteryStatus>> battery;
};

inline SystemArea& system_area(const server::AppState& state) { return state.area<SystemArea>(); }

// The system tick: a fresh sample and "system.tick" every 2 seconds.
void spawn_system_tick_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle);
// The slower battery reading, every 30 seconds.
void spawn_system_stats_sampler(std::shared_ptr<server::AppState> state, server::TaskHandle handle);

// "system".
void register_source_views(server::SourceViews& views);

}  // namespace kv::system
