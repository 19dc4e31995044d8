// Small caches of fetched data kept in the server state, each behind its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "json/value.hpp"

namespace kv::server {

// The last result of an outside fetch and the last error, if any.
struct FetchCache {
  std::optional<json::Value> value;
  std::optional<std::string> error;
  int64_t fetchedAt = 0;
};

// (package id, source name) -> last fetched value of an http source.
using CustomDataMap = std::map<std::pair<std::string, std::string>, json::Value>;

}  // namespace kv::server
