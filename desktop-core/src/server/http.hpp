// The HTTP front's contract with the areas: the request a handler sees, the answers it
// gives, the router each area registers its routes on (which reads typed JSON bodies and
// turns answers into responses), and the shared body and query readers with their
// plain-text refusals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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

// ---- answers -------------------------------------------------------------------------------

// A JSON answer (content-type application/json) with the given compact body text.
HttpResponse json_response(std::string body, http::status status = http::status::ok);
// The error body {"ok":false,"message":…} with the error's status.
HttpResponse api_error_response(const ApiError& error);
// A plain-text answer (text/plain; charset=utf-8).
HttpResponse text_response(http::status status, std::string body);

// JSON text already written, sent as an application/json answer with status 200.
struct JsonText {
  std::string text;
};

// What the record engine writes as an answer body: a record, a list, a JSON value.
template <class T>
concept JsonAnswerRecord = !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string> &&
                           !std::is_same_v<T, ApiError> && !std::is_same_v<T, HttpResponse> &&
                           !std::is_same_v<T, JsonText> &&
                           requires(json::Writer& w, const T& v) { json::Codec<T>::write(w, v); };

// A handler's answer: a record written by the record engine, an ApiError (sent as the
// error body), or a response sent as it is.
class Answer {
 public:
  Answer(ApiError error) : value_(std::move(error)) {}
  Answer(HttpResponse raw) : value_(std::move(raw)) {}
  Answer(JsonText json) : value_(std::move(json)) {}
  template <JsonAnswerRecord T>
  Answer(const T& record) : value_(JsonText{json::to_json(record)}) {}
  // An operation's outcome: its record, or its error.
  template <JsonAnswerRecord T>
  Answer(const std::variant<T, ApiError>& outcome) : value_(from_outcome(outcome)) {}

  // The response: the error body for an ApiError, application/json for a record.
  HttpResponse into_response() &&;

 private:
  using Value = std::variant<ApiError, JsonText, HttpResponse>;
  template <class T>
  static Value from_outcome(const std::variant<T, ApiError>& outcome) {
    if (const auto* error = std::get_if<ApiError>(&outcome)) return *error;
    return JsonText{json::to_json(std::get<T>(outcome))};
  }
  Value value_;
};

// The answer {"ok":true} of an operation that has nothing more to tell.
struct OkAnswer {
  bool ok = true;
};

using Handler = std::function<boost::asio::awaitable<Answer>(RequestContext&)>;
// A handler of a JSON body: the router has read the body into `Body` before it runs.
template <class Body>
using JsonHandler = std::function<boost::asio::awaitable<Answer>(RequestContext&, Body)>;

// A WebSocket endpoint takes over the connection's stream after the upgrade request.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<AppState>, boost::beast::tcp_stream, HttpRequest, std::optional<tcp::endpoint>)>;

// The status line and the header fields of `res`, ending with the blank line, byte for
// byte as Beast's serializer writes them.
std::string response_head(const HttpResponse& res);

// Request bodies longer than this are refused with 413, on every route.
inline constexpr uint64_t kRequestBodyLimit = 2 * 1024 * 1024;
// The 413 answer "Failed to buffer the request body: length limit exceeded".
HttpResponse body_too_large();
// The 400 answer "Failed to buffer the request body: {cause}".
HttpResponse body_unreadable(std::string_view cause);

template <class Body>
std::variant<Body, HttpResponse> read_json_body(const RequestContext& ctx);

// Request bodies that a route reads none of are dropped as they arrive; longer ones than
// this are refused with 413 without being read.
inline constexpr uint64_t kUnreadBodyLimit = 64 * 1024;

class Router {
 public:
  // `pattern` is an exact path; a segment "{name}" matches one non-empty segment. The
  // handler reads no body: one sent along is dropped as it arrives (kUnreadBodyLimit).
  void add(http::verb method, std::string pattern, Handler handler);
  // A route whose handler reads the request body itself, as it was sent (up to
  // kRequestBodyLimit).
  void add_with_body(http::verb method, std::string pattern, Handler handler);
  // A route whose body is read as JSON into `Body` before the handler runs; a body that is
  // not JSON, not valid or not a `Body` gets the 415, 400 or 422 plain-text answer.
  template <class Body>
  void add_json(http::verb method, std::string pattern, JsonHandler<Body> handler) {
    auto shared = std::make_shared<const JsonHandler<Body>>(std::move(handler));
    add_with_body(method, std::move(pattern), [shared](RequestContext& ctx) { return run_json<Body>(shared, ctx); });
  }
  // A GET path whose upgrade requests go to `upgrade`; other requests to `plain`.
  void add_websocket(std::string path, UpgradeHandler upgrade, Handler plain);

  struct Match {
    const Handler* handler = nullptr;
    const UpgradeHandler* upgrade = nullptr;
    std::vector<std::string> params;
    std::string allow;  // set when the path is known but the method is not served
    bool readsBody = false;  // the handler reads the request body
  };
  // Looks up a raw path and method (HEAD matches GET routes).
  Match match(http::verb method, std::string_view raw_path, bool websocket_upgrade) const;

  // Runs a matched handler and turns its answer into the response; a handler that throws
  // gets the plain-text 500 answer.
  static boost::asio::awaitable<HttpResponse> dispatch(const Handler& handler, RequestContext& ctx);

 private:
  struct Method {
    http::verb verb;
    Handler handler;
    bool readsBody = false;
  };
  struct Route {
    std::vector<std::string> segments;
    std::vector<Method> methods;
    std::optional<UpgradeHandler> upgrade;
  };
  Route& route_for(const std::string& pattern);
  void add_method(http::verb method, std::string pattern, Handler handler, bool reads_body);

  template <class Body>
  static boost::asio::awaitable<Answer> run_json(std::shared_ptr<const JsonHandler<Body>> handler,
                                                 RequestContext& ctx) {
    auto body = read_json_body<Body>(ctx);
    if (auto* refused = std::get_if<HttpResponse>(&body)) co_return Answer(std::move(*refused));
    // Named before the co_await (the coroutine style in server/runtime.hpp).
    auto op = (*handler)(ctx, std::get<Body>(std::move(body)));
    co_return co_await std::move(op);
  }

  std::vector<Route> routes_;
  // The routes without parameters by their whole path ("/" and the segments): such a route
  // is the one a path of the same text matches with the most literal segments.
  std::unordered_map<std::string, size_t> literalRoutes_;
};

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

KV_JSON_DECLARE_CODEC(kv::server::OkAnswer);
