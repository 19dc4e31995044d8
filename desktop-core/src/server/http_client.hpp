// Outbound HTTP(S) over libcurl, with a time limit for the whole request and a redirect
// policy that follows only addresses the program accepts. A fetch is a coroutine: its
// transfers run on the client's engine (server/curl_multi.hpp) and hold no thread while
// they wait. The library is loaded by the first fetch (platform/curl_api.hpp); when it
// cannot be, every fetch fails with that reason.
//
// Redirects are followed by hand, hop by hop:
// - a hop is followed only while fewer than `max_addresses` addresses were requested and
//   only when `allow_redirect` accepts its target;
// - a hop from a host that is not this machine to this machine (a loopback name or
//   address, or a name that resolves to one) is never followed;
// - the Authorization header, and every header the request marks secret, is sent only to
//   the origin (scheme, host, port) of the first request, never to a hop elsewhere.
// A redirect that is not followed is no failure: it is the response. A 3xx answer without
// a Location is no redirect, it is the response too. A redirect that the policy would
// follow but whose Location cannot be read as an address (or names a scheme the client
// does not speak, with no `allow_redirect` to refuse it) fails with kind Redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace kv::server {

class CurlMulti;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{10000};
  std::string user_agent;
  // Redirects are followed while fewer than this many addresses were visited.
  unsigned max_addresses = 5;
  // Whether a redirect target may be followed (e.g. check_http_url).
  std::function<bool(const std::string&)> allow_redirect;
  // Test support: "host:port:address" entries that name resolution answers first.
  std::vector<std::string> resolve_overrides;
};

// The status line and headers of a response, before any of its body is read.
struct HttpHead {
  long status = 0;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;  // names in lower case
  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpFetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t max_body_bytes = 16 * 1024 * 1024;
  // Header names (any letter case) that, like Authorization, go only to the first origin.
  std::vector<std::string> secret_headers;
  // Called with the head of the final response (not a redirect that is followed) before
  // any body byte is read; a returned text stops the transfer, and fetch fails with that
  // text (kind Refused). With a check set, the body of a redirect answer is not read.
  std::function<std::optional<std::string>(const HttpHead&)> check_head;
};

struct HttpFetchResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string final_url;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // A client on an engine of its own, which ends with the client.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  // A client on a shared engine (the runtime's: Runtime::outbound()).
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options, std::shared_ptr<CurlMulti> engine);
  ~HttpClient();
  // Fails with an error of kind TimedOut when the time limit ends the request, TooLarge
  // when the body grows over max_body_bytes, Refused when check_head refused the head,
  // Redirect when a redirect to follow cannot be followed, Cancelled when the engine shut
  // down (the program's stop) before the request ended. The call holds the client.
  boost::asio::awaitable<Result<HttpFetchResponse>> fetch(HttpFetchRequest request) const;
  const HttpClientOptions& options() const { return options_; }
  const std::shared_ptr<CurlMulti>& engine() const { return engine_; }

 private:
  HttpClient(HttpClientOptions o, std::shared_ptr<CurlMulti> engine)
      : options_(std::move(o)), engine_(std::move(engine)) {}
  HttpClientOptions options_;
  std::shared_ptr<CurlMulti> engine_;
};

// The text of a fetch that the engine's shutdown ended.
inline constexpr const char* kTransferCancelled = "the transfer was cancelled";

// The origin of an http(s) URL: scheme, host in lower case and port (the scheme's default
// when none is written); nothing for a URL the library cannot read, or when it cannot be
// loaded.
struct UrlOrigin {
  std::string scheme, host;
  long port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);
// Whether a host text names this machine: "localhost" (or a name under it), an address in
// 127.0.0.0/8, ::1, the all-zero address (0.0.0.0, ::) or their IPv4-mapped forms
// (brackets allowed).
bool is_loopback_host(std::string_view host);

}  // namespace kv::server
