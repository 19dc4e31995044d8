// Guarded outbound HTTP: the one GET of an http data source, the capped body reader and
// the failure texts that every fetcher of outside data shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "custom/reply_head.hpp"
#include "json/value.hpp"
#include "server/http_client.hpp"

namespace kv::server {
class AppState;
}

namespace kv::custom {

struct DataSource;

// The body cap of every fetch of outside data (256 KiB).
inline constexpr uint64_t kResponseBodyCap = 262144;

// "请求超时" when the failure or any of its causes is a time-out; otherwise "重定向到不允许的
// 地址" for a redirect the client could not follow; otherwise "网络请求失败".
std::string request_error_message(const Error& failure);

// A body read of outside data, with the reply's Content-Type ("" when it had none).
struct OutsideBody {
  std::string body;
  std::string contentType;
};

// Sends the request and reads its body under `cap`, checking before any body byte is
// read: a status outside 200 to 299 gives "HTTP {status}"; then `also` (for example the
// content type) may refuse with its own text; then a Content-Length over the cap gives
// "响应超过 {cap/1024} KB", as does a body that grows over the cap (exactly the cap
// passes). Send and read failures give request_error_message. Every failure is the error's
// message.
boost::asio::awaitable<Result<OutsideBody>> read_response_limited(
    std::shared_ptr<const server::HttpClient> client, server::HttpFetchRequest request, uint64_t cap,
    std::function<std::optional<std::string>(const server::HttpHead&)> also = {});

// What a read of outside data checks of the head beyond its status and length: nothing,
// or a JSON content type ("响应不是 application/json").
enum class BodyRule { Any, Json };

// read_response_limited through the shared client, merged with an identical read in flight
// (the same address, headers, cap and rule): such reads wait for the one running and share
// its outcome, so that one request goes out. The failure texts are those above.
boost::asio::awaitable<Result<OutsideBody>> read_outside(std::shared_ptr<const server::AppState> state,
                                                         server::HttpFetchRequest request, uint64_t cap,
                                                         BodyRule rule);

// One GET of an http source: the address rule ("地址不被允许", nothing sent), the
// package's headers without any Authorization and the stored secret of (package id,
// source name) as the one Authorization header, the JSON content-type rule ("响应不是
// application/json"), the body cap, and the body read as one JSON value ("响应不是有效的
// JSON"). Failures are the error's message.
boost::asio::awaitable<Result<json::Value>> http_get_checked(std::shared_ptr<server::AppState> state,
                                                             std::string package_id, std::string source_name,
                                                             DataSource source);

// One fetch of one placed http source: on success, while the package is still placed, the
// value goes into the source data cache and, when it is new or differs from the cached
// one, out as "custom.data". A failure leaves everything as it was.
struct HttpSourceJob {
  std::string packageId;
  std::string sourceName;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t intervalSecs = 0;
};
boost::asio::awaitable<void> fetch_custom_source(std::shared_ptr<server::AppState> state, HttpSourceJob job);

}  // namespace kv::custom
