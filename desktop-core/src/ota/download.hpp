// Every byte the updater takes from the network: one guarded GET with a size limit, and
// the resolution of a manifest reference against the manifest's base address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/http_client.hpp"

namespace kv::ota {

inline constexpr uint64_t kManifestLimit = 2 * 1024 * 1024;
inline constexpr uint64_t kUiFileLimit = 32 * 1024 * 1024;
inline constexpr uint64_t kPatchLimit = 128 * 1024 * 1024;

// Blocking (run it on the blocking pool). Uses the client's time limits, user agent and
// redirect rule; refuses addresses outside the address rule, any status outside 2xx and
// bodies over `limit` (announced or actual).
Result<std::string> ota_download(const server::HttpClient& client, const std::string& url, uint64_t limit);

// The absolute address of a reference: itself when it starts with "https://" or
// "http://", else the base and the reference joined by one "/".
Result<std::string> join_base_url(std::string_view base, std::string_view reference);

}  // namespace kv::ota
