#include "server/http_client.hpp"

namespace kv::server {

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::~HttpClient() = default;

Result<HttpFetchResponse> HttpClient::fetch(const HttpFetchRequest&) const {
  return Error("HTTP client not available");
}

}  // namespace kv::server
