// The glasses' messages of the system area: what it sends ("system.tick", the fresh
// sample, to every client every 2 seconds).
#pragma once

#include "server/messages.hpp"
#include "storage/system_stats.hpp"

namespace kv::system {

struct SystemTick {
  SystemStats system;
};

}  // namespace kv::system

namespace kv::json {

template <>
struct RecordDef<kv::system::SystemTick> {
  static constexpr std::string_view type = "system.tick";
  static constexpr auto fields = std::make_tuple(required("system", &kv::system::SystemTick::system));
};

}  // namespace kv::json
