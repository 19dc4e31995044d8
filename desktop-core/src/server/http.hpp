// The HTTP front's contract with the areas: the request a handler sees, the answers it
// gives, the router each area registers its routes on, and the shared body and query
// readers with their plain-text refusals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"

namespace kv::server {

class AppState;

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using tcp = boost::asio::ip::tcp;

struct RequestContext {
  std::shared_ptr<AppState> state;
  const HttpRequest& request;
  std::string_view rawPath;   // the target's path part, as sent (not decoded)
  std::string_view rawQuery;  // the target's query part without "?", as sent
  std::vector<std::string> params;  // decoded {id}/{file} segments, in order
  std::optional<tcp::endpoint> peer;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(RequestContext&)>;

// A WebSocket endpoint takes over the connection's stream after the upgrade request.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<AppState>, boost::beast::tcp_stream, HttpRequest, std::optional<tcp::endpoint>)>;

class Router {
 public:
  // `pattern` is an exact path; a segment "{name}" matches one non-empty segment.
  void add(http::verb method, std::string pattern, Handler handler);
  // A GET path whose upgrade requests go to `upgrade`; other requests to `plain`.
  void add_websocket(std::string path, UpgradeHandler upgrade, Handler plain);

  struct Match {
    const Handler* handler = nullptr;
    const UpgradeHandler* upgrade = nullptr;
    std::vector<std::string> params;
    std::string allow;  // set when the path is known but the method is not served
  };
  // Looks up a raw path and method (HEAD matches GET routes).
  Match match(http::verb method, std::string_view raw_path, bool websocket_upgrade) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    std::vector<std::pair<http::verb, Handler>> methods;
    std::optional<UpgradeHandler> upgrade;
  };
  Route& route_for(const std::string& pattern);
  std::vector<Route> routes_;
};

// ---- answers -------------------------------------------------------------------------------

// A JSON answer (content-type application/json) with the given compact body text.
HttpResponse json_response(std::string body, http::status status = http::status::ok);
// The error body {"ok":false,"message":…} with the error's status.
HttpResponse api_error_response(const ApiError& error);
// A plain-text answer (text/plain; charset=utf-8).
HttpResponse text_response(http::status status, std::string body);
// Serialises a record with its JSON codec as the answer body.
template <class T>
HttpResponse record_response(const T& value) {
  return json_response(json::to_json(value));
}

// ---- body and query readers ----------------------------------------------------------------

// The 422 answer "Failed to deserialize the JSON body into the target type: {description}".
HttpResponse unprocessable_body(std::string_view description);
// The 400 answer "Failed to deserialize query string: {description}".
HttpResponse bad_query(std::string_view description);

// Checks the JSON content type and parses the body (415 / 400 plain-text refusals).
std::variant<json::Value, HttpResponse> read_json_value(const RequestContext& ctx);

// Reads the JSON body into a record through the record engine in request mode (repeated
// keys refused, integers strict): 415, 400 or 422 plain-text refusals.
template <class T>
std::variant<T, HttpResponse> read_json_body(const RequestContext& ctx) {
  auto v = read_json_value(ctx);
  if (auto* r = std::get_if<HttpResponse>(&v)) return std::move(*r);
  auto rec = json::read_value<T>(std::get<json::Value>(v), json::Mode::Request);
  if (!rec.ok()) return unprocessable_body(rec.error().message);
  return std::move(rec).value();
}
// The query string decoded into (key, value) pairs in order ("+" is a blank).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);
// The query read into a record whose fields are strings or numbers: a known key given
// twice, a missing required key or a bad value give the 400 plain-text refusal.
std::variant<json::Value, HttpResponse> read_query_object(const RequestContext& ctx,
                                                          const std::vector<std::string>& known_keys);
template <class T>
std::variant<T, HttpResponse> read_query(const RequestContext& ctx, const std::vector<std::string>& known_keys) {
  auto v = read_query_object(ctx, known_keys);
  if (auto* r = std::get_if<HttpResponse>(&v)) return std::move(*r);
  auto rec = json::read_value<T>(std::get<json::Value>(v), json::Mode::Request);
  if (!rec.ok()) return bad_query(rec.error().message);
  return std::move(rec).value();
}

}  // namespace kv::server
