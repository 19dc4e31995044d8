// Every byte the updater takes from the network: one guarded GET with a size limit (kept
// in memory, or written to a file as it arrives and stopped past a declared size), and the
// resolution of a manifest reference against the manifest's base address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "server/http_client.hpp"

namespace kv::ota {

inline constexpr uint64_t kManifestLimit = 2 * 1024 * 1024;
inline constexpr uint64_t kUiFileLimit = 32 * 1024 * 1024;
inline constexpr uint64_t kPatchLimit = 128 * 1024 * 1024;

// What a download took. `pastDeclared`: the answer went past the declared size (its
// Content-Length said so, or its body did) and was stopped there; `size` is then the
// announced length, or the bytes received up to the stop (at most one buffer more than
// declared).
struct Downloaded {
  uint64_t size = 0;
  bool pastDeclared = false;
  std::string bytes;   // the body, when kept in memory
  std::string sha256;  // lower-case hex digest of the body, when written to a file
};

// The GET, awaited on the client's engine. Uses the client's time limits, user agent and
// redirect rule; refuses addresses outside the address rule, any status outside 2xx and
// bodies over `limit` (announced or actual). The body is kept in memory; with `declared`,
// a body past it is stopped there (see Downloaded).
boost::asio::awaitable<Result<Downloaded>> ota_fetch(std::shared_ptr<const server::HttpClient> client, std::string url,
                                                     uint64_t limit, std::optional<uint64_t> declared = std::nullopt);

// ota_fetch of a whole body, as the manifest is read.
boost::asio::awaitable<Result<std::string>> ota_download(std::shared_ptr<const server::HttpClient> client,
                                                         std::string url, uint64_t limit);

// The same GET written to the new file `target` as it arrives (never held whole) and
// hashed on the way, stopped past `declared` bytes (or `limit`, when that is smaller).
// The file is flushed to disk before the call ends well; on a failure it may stay, for the
// caller to remove.
boost::asio::awaitable<Result<Downloaded>> ota_download_file(std::shared_ptr<const server::HttpClient> client,
                                                             std::string url, uint64_t limit, uint64_t declared,
                                                             std::filesystem::path target);

// The absolute address of a reference: itself when it starts with "https://" or
// "http://", else the base and the reference joined by one "/".
Result<std::string> join_base_url(std::string_view base, std::string_view reference);

}  // namespace kv::ota
