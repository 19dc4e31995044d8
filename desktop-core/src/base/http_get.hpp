// The one outbound GET that the data fetchers need, as a function they are handed: the
// real one sits on the shared HTTP client, tests pass a loopback or in-memory one. It is
// awaited: the transfer holds no thread while the service answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace kv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpGetReply {
  long status = 0;
  std::string body;
  // The reply's Content-Type ("" when it has none).
  std::string content_type;
  // The user-facing text of a request that got no response ("请求超时", "重定向到不允许的地址",
  // "网络请求失败", ...).
  std::optional<std::string> error;
};

// The awaitable it gives must not refer to the function object itself (it may be gone
// before the reply comes): call a coroutine that takes its arguments by value.
using HttpGet = std::function<boost::asio::awaitable<HttpGetReply>(std::string url, HttpHeaders headers)>;

// The failure text of a reply's status: "HTTP {status}" outside 200..299, nothing inside.
inline std::optional<std::string> status_failure(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return "HTTP " + std::to_string(status);
}

// The failure text of a body above the cap: "响应超过 {cap/1024} KB".
inline std::string too_large_text(uint64_t cap) { return "响应超过 " + std::to_string(cap / 1024) + " KB"; }

// The body of a reply, or its failure text: the transport text, the status failure, or
// the size failure for a body above the cap (a body of exactly the cap passes). Every
// fetcher of outside data checks its replies with these three.
inline Result<std::string> reply_body(HttpGetReply reply, size_t cap) {
  if (reply.error) return Error(std::move(*reply.error));
  if (auto bad = status_failure(reply.status)) return Error(std::move(*bad));
  if (reply.body.size() > cap) return Error(too_large_text(cap));
  return std::move(reply.body);
}

}  // namespace kv
