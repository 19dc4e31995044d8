// What the package store does with the http sources of a package: the removal of stored
// credentials and the hosts it talks to. The address rule itself is base/outside_url.hpp.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace kv::custom {

struct DataSource;

// Removes every Authorization header (any letter case) from the package's http sources,
// and drops `headers` objects left empty. True when at least one header was removed.
bool strip_source_headers(json::Value& package);

// The distinct hosts of the http sources, in order of first appearance.
std::vector<std::string> source_hosts(std::span<const DataSource> sources);

}  // namespace kv::custom
