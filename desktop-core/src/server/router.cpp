// The route table lookup, the dispatch of a handler and the turning of its answer into the
// response, the JSON and plain-text answers, and the body and query readers shared by
// every area's handlers.
#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>

#include <boost/asio/error.hpp>

#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/http.hpp"
#include "server/http_util.hpp"

template <>
struct kv::json::RecordDef<kv::server::OkAnswer> {
  using R = kv::server::OkAnswer;
  static constexpr std::string_view name = "OkAnswer";
  static R init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok));
};
KV_JSON_DEFINE_CODEC(kv::server::OkAnswer)

namespace kv::server {
namespace {
// The body of every refused request: {"ok":false,"message":…}.
struct ErrorBody {
  bool ok = false;
  std::string message;
};
}  // namespace
}  // namespace kv::server

template <>
struct kv::json::RecordDef<kv::server::ErrorBody> {
  using R = kv::server::ErrorBody;
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok), required("message", &R::message));
};
KV_JSON_WRITER(kv::server::ErrorBody);

namespace kv::server {

namespace {

// Gives views into `path`, which must outlive them. One leading slash is dropped and empty
// segments are kept: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives one empty
// segment. A trailing slash therefore makes a different path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The size test comes first because front() and back() need a non-empty segment.
bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Answers a path parameter that does not decode to UTF-8 text.
const Handler kBadParamHandler = [](RequestContext&) -> boost::asio::awaitable<Answer> {
  co_return text_response(http::status::bad_request, "Invalid URL: Cannot parse the path parameter as UTF-8 text");
};

}  // namespace

// ---- router ----------------------------------------------------------------------------

Router::Route& Router::route_for(const std::string& pattern) {
  // Finds the route with exactly these segments or appends a new one. Parameter names count in the
  // comparison, so "/a/{x}" and "/a/{y}" are two routes.
  std::vector<std::string> segments;
  for (auto s : split_segments(pattern)) segments.emplace_back(s);
  for (auto& r : routes_)
    if (r.segments == segments) return r;
  // Patterns without parameters are indexed by their full path, so match() finds them without a
  // scan. The path is rebuilt from the segments, so "a/b" and "/a/b" are both stored as "/a/b".
  if (std::none_of(segments.begin(), segments.end(), [](const std::string& s) { return is_param(s); })) {
    std::string path;
    for (const auto& s : segments) path += '/' + s;
    // The index of the route pushed just below; unlike a pointer, it stays right while routes_
    // grows.
    literalRoutes_.emplace(std::move(path), routes_.size());
  }
  routes_.push_back(Route{std::move(segments), {}, std::nullopt});
  return routes_.back();
}

void Router::add(http::verb method, std::string pattern, Handler handler) {
  add_method(method, std::move(pattern), std::move(handler), false);
}

void Router::add_with_body(http::verb method, std::string pattern, Handler handler) {
  add_method(method, std::move(pattern), std::move(handler), true);
}

void Router::add_method(http::verb method, std::string pattern, Handler handler, bool reads_body) {
  Route& r = route_for(pattern);
  // One handler per verb and route: adding the same verb again replaces the handler and its body
  // flag.
  for (auto& m : r.methods) {
    if (m.verb == method) {
      m.handler = std::move(handler);
      m.readsBody = reads_body;
      return;
    }
  }
  r.methods.push_back(Method{method, std::move(handler), reads_body});
}

void Router::add_websocket(std::string path, UpgradeHandler upgrade, Handler plain) {
  // The plain GET handler has to be there: match() looks at the upgrade only after it has found a
  // method for the request. `path` is copied here because the next line needs it to find the same
  // route again.
  add(http::verb::get, path, std::move(plain));
  route_for(path).upgrade = std::move(upgrade);
}

// The result has one of three forms: a handler or upgrade to run, an `allow` list when the path is
// known but the method is not, or nothing set when no route fits.
Router::Match Router::match(http::verb method, std::string_view raw_path, bool websocket_upgrade) const {
  Match out;
  // Only origin-form paths are routed: a target without its leading "/" names nothing.
  if (raw_path.empty() || raw_path.front() != '/') return out;
  const Route* best = nullptr;
  bool bad_param = false;
  // A route of literal segments alone that matches has the most literals there can be.
  if (auto it = literalRoutes_.find(std::string(raw_path)); it != literalRoutes_.end()) {
    best = &routes_[it->second];
  } else {
    const auto segments = split_segments(raw_path);
    size_t best_literals = 0;
    for (const auto& r : routes_) {
      if (r.segments.size() != segments.size()) continue;
      bool ok = true;
      size_t literals = 0;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        // A parameter needs at least one character, so "/a/" does not match "/a/{x}".
        if (is_param(r.segments[i])) ok = !segments[i].empty();
        else if (r.segments[i] == segments[i]) ++literals;
        else ok = false;
      }
      // The route with more literal segments wins, whatever the order of registration. The
      // comparison is strict, so on a tie the earlier one stays: for "/a/b", "/a/{x}" and "/{x}/b"
      // both score 1.
      if (ok && (best == nullptr || literals > best_literals)) {
        best = &r;
        best_literals = literals;
      }
    }
    if (best == nullptr) return out;

    for (size_t i = 0; i < segments.size(); ++i) {
      if (!is_param(best->segments[i])) continue;
      // Decoding comes after the split and the choice of route, so an escaped slash stays inside
      // its parameter and cannot add a segment. Parameters are stored in path order, without their
      // names.
      std::string decoded = percent_decode(segments[i]);
      // Only remembered here: the bad parameter is answered once the method is known to exist, and
      // otherwise the caller gets the `allow` list.
      if (!text::is_valid_utf8(decoded)) bad_param = true;
      out.params.push_back(std::move(decoded));
    }
  }

  const Method* found = nullptr;
  const Method* get = nullptr;
  for (const auto& m : best->methods) {
    if (m.verb == method) found = &m;
    if (m.verb == http::verb::get) get = &m;
  }
  // HEAD falls back to the GET handler unless the route has a HEAD handler of its own.
  if (found == nullptr && method == http::verb::head) found = get;
  if (found != nullptr) {
    if (bad_param) {
      out.handler = &kBadParamHandler;
      out.params.clear();
      return out;
    }
    // The request's own method is tested, so a HEAD served by the GET entry never upgrades.
    if (method == http::verb::get && websocket_upgrade && best->upgrade) {
      out.upgrade = &*best->upgrade;
    } else {
      out.handler = &found->handler;
      out.readsBody = found->readsBody;
    }
    return out;
  }
  // The path matched but the method did not. Since HEAD is served through GET it is listed with
  // it: GET and POST handlers give "GET,HEAD,POST".
  out.params.clear();
  std::string allow;
  for (const auto& m : best->methods) {
    if (!allow.empty()) allow += ',';
    allow += std::string(http::to_string(m.verb));
    if (m.verb == http::verb::get) allow += ",HEAD";
  }
  out.allow = std::move(allow);
  return out;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(const Handler& handler, RequestContext& ctx) {
  try {
    // The handler and context are held by reference across this wait, so both must outlive the
    // coroutine. The conversion to a response is inside the try as well, so a failure there also
    // becomes a 500.
    Answer answer = co_await handler(ctx);
    co_return std::move(answer).into_response();
  } catch (const boost::system::system_error& e) {
    // Cancellation at shutdown ends the connection; it is no answer.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    std::cerr << "Korvane 请求处理失败：" << e.what() << std::endl;
    co_return text_response(http::status::internal_server_error, "Internal Server Error");
  } catch (const std::exception& e) {
    // The cause goes to the log alone; the client gets a fixed text.
    std::cerr << "Korvane 请求处理失败：" << e.what() << std::endl;
    co_return text_response(http::status::internal_server_error, "Internal Server Error");
  }
}

// ---- answers -----------------------------------------------------------------------------

HttpResponse Answer::into_response() && {
  if (auto* json = std::get_if<JsonText>(&value_)) return json_response(std::move(json->text));
  if (auto* error = std::get_if<ApiError>(&value_)) return api_error_response(*error);
  // The remaining alternative is a complete response, passed on with the status and fields the
  // handler gave it.
  return std::get<HttpResponse>(std::move(value_));
}

HttpResponse json_response(std::string body, http::status status) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Must follow the body: it derives Content-Length from the body's size, and write_response()
  // sends the fields as they stand.
  res.prepare_payload();
  return res;
}

HttpResponse api_error_response(const ApiError& error) {
  // The status code comes from the error itself; only the message is put in the body.
  return json_response(json::to_json(ErrorBody{false, error.message}), static_cast<http::status>(error.status));
}

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// ---- body and query readers ----------------------------------------------------------------

HttpResponse body_too_large() {
  return text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

HttpResponse body_unreadable(std::string_view cause) {
  return text_response(http::status::bad_request, "Failed to buffer the request body: " + std::string(cause));
}

HttpResponse unprocessable_body(std::string_view description) {
  return text_response(http::status::unprocessable_entity,
                       "Failed to deserialize the JSON body into the target type: " + std::string(description));
}

HttpResponse bad_query(std::string_view description) {
  return text_response(http::status::bad_request, "Failed to deserialize query string: " + std::string(description));
}

namespace {

// "application/json" or any "application/…+json" type, parameters ignored.
bool is_json_content_type(std::string_view value) {
  // Parameters are cut off before the comparison, so "application/json; charset=utf-8" is read as
  // "application/json".
  auto semi = value.find(';');
  if (semi != std::string_view::npos) value = value.substr(0, semi);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = value.substr(0, slash);
  std::string_view subtype = value.substr(slash + 1);
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // More than five characters means something must precede the suffix: "problem+json" passes, a
  // bare "+json" does not.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace

// Gives the parsed value or a finished refusal: 415 for a missing or different content type,
// checked before the body is parsed, and 400 for text that is not JSON.
std::variant<json::Value, HttpResponse> read_json_value(const RequestContext& ctx) {
  auto it = ctx.request.find(http::field::content_type);
  if (it == ctx.request.end() || !is_json_content_type(it->value()))
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  json::ParseOptions opts;
  // Repeated keys are kept, so whoever reads the fields can still see the repetition.
  opts.duplicates = json::DuplicateKeys::Keep;
  auto parsed = json::parse(ctx.request.body(), opts);
  if (!parsed.ok())
    return text_response(http::status::bad_request,
                         "Failed to parse the request body as JSON: " + parsed.error().message);
  return std::move(parsed).value();
}

std::variant<json::Value, HttpResponse> read_query_object(const RequestContext& ctx,
                                                          const std::vector<std::string>& known_keys) {
  json::Object members;
  for (auto& [k, v] : parse_query(ctx.rawQuery)) {
    // Unknown keys are skipped before the duplicate check, so they may repeat. With only "a"
    // known, "a=1&b=2&b=3" is accepted and "a=1&a=2" is refused.
    if (std::find(known_keys.begin(), known_keys.end(), k) == known_keys.end()) continue;
    for (const auto& m : members)
      if (m.first == k) return bad_query("duplicate field `" + k + "`");
    // The key is moved only now, after both comparisons have used it.
    members.emplace_back(std::move(k), json::Value(std::move(v)));
  }
  return json::Value(std::move(members));
}

}  // namespace kv::server
