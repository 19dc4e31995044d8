// The empty forms of the weather, stocks, news and world-time data sources. An area that
// registers its own views for one of these types replaces them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/locked.hpp"
#include "json/value.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::dock {

// The last result of an outside fetch and the last error, if any.
struct FetchCache {
  std::optional<json::Value> value;
  std::optional<std::string> error;
  int64_t fetchedAt = 0;
};

struct PendingAreas {
  Locked<FetchCache> weather;
  Locked<FetchCache> stocks;
  Locked<FetchCache> news;
};

// "weather", "stocks", "news" ({"ok","data","error"} of the empty cache) and "world_time" (null).
void register_pending_views(server::SourceViews& views);

}  // namespace kv::dock
