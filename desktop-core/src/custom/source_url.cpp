#include "custom/source_url.hpp"

#include <algorithm>

#include "base/outside_url.hpp"
#include "custom/package.hpp"

namespace kv::custom {

bool strip_source_headers(json::Value& package) {
  if (!package.is_object()) return false;
  bool removed = false;
  for (auto& [key, sources] : package.as_object()) {
    if (key != "sources" || !sources.is_object()) continue;
    for (auto& [name, source] : sources.as_object()) {
      if (!source.is_object()) continue;
      auto& fields = source.as_object();
      for (auto it = fields.begin(); it != fields.end();) {
        if (it->first != "headers" || !it->second.is_object()) {
          ++it;
          continue;
        }
        auto& headers = it->second.as_object();
        auto before = headers.size();
        std::erase_if(headers, [](const json::Member& h) { return ascii_iequals(h.first, "authorization"); });
        if (headers.size() != before) removed = true;
        if (headers.empty()) it = fields.erase(it);
        else ++it;
      }
    }
  }
  return removed;
}

std::vector<std::string> source_hosts(std::span<const DataSource> sources) {
  std::vector<std::string> hosts;
  for (const auto& source : sources) {
    if (!source.is_http()) continue;
    auto parts = parse_http_url(source.url);
    if (!parts) continue;
    if (std::find(hosts.begin(), hosts.end(), parts->host) == hosts.end())
      hosts.push_back(std::move(parts->host));
  }
  return hosts;
}

}  // namespace kv::custom
