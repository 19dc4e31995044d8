// Outbound HTTP(S) over libcurl, with a time limit for the whole request and a redirect
// policy that follows only addresses the program accepts. Blocking: call it from the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kv::server {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{10000};
  std::string user_agent;
  // Redirects are followed while fewer than this many addresses were visited.
  unsigned max_addresses = 5;
  // Whether a redirect target may be followed (e.g. check_http_url).
  std::function<bool(const std::string&)> allow_redirect;
};

struct HttpFetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpFetchResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string final_url;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  Result<HttpFetchResponse> fetch(const HttpFetchRequest& request) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions o) : options_(std::move(o)) {}
  HttpClientOptions options_;
};

}  // namespace kv::server
