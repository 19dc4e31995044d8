// The two WebSocket endpoints and the two pairing routes of the glasses link.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "json/record.hpp"
#include "link/area.hpp"
#include "link/pairing.hpp"
#include "link/registry.hpp"
#include "link/session.hpp"
#include "link/ws_open.hpp"
#include "server/http.hpp"
#include "server/http_util.hpp"
#include "server/lan_address.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::link {
namespace {
// The reply to /api/pair/generate. Its values come from one GeneratedCode plus the LAN addresses
// at the time of the answer.
struct PairCodeAnswer {
  bool ok = true;
  std::string code;
  int64_t expiresAt = 0;
  std::vector<std::string> lanUrls;
};
struct ClaimReply {
  bool ok = true;
  std::string pairId;
  std::string deviceToken;
  std::vector<std::string> lanUrls;
  // False when the code was claimed on this machine, true when the relay supplied the room and its
  // id became pairId.
  bool viaRelay = false;
};
}  // namespace
}  // namespace kv::link

namespace kv::json {
template <>
struct RecordDef<kv::link::PairCodeAnswer> {
  using A = kv::link::PairCodeAnswer;
  static constexpr auto fields = std::make_tuple(required("ok", &A::ok), required("code", &A::code),
                                                 required("expiresAt", &A::expiresAt), required("lanUrls", &A::lanUrls));
};
template <>
struct RecordDef<kv::link::ClaimReply> {
  using A = kv::link::ClaimReply;
  static constexpr auto fields =
      std::make_tuple(required("ok", &A::ok), required("pairId", &A::pairId), required("deviceToken", &A::deviceToken),
                      required("lanUrls", &A::lanUrls), required("viaRelay", &A::viaRelay));
};
}  // namespace kv::json

// Both records are only sent as answers, so a writer is enough and no reader is defined.
KV_JSON_WRITER(kv::link::PairCodeAnswer);
KV_JSON_WRITER(kv::link::ClaimReply);

namespace kv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using server::AppState;
using server::HttpRequest;
using server::HttpResponse;
using server::RequestContext;
using server::tcp;

namespace {

bool is_loopback_peer(const std::optional<tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto a = peer->address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

// A missing Origin gives nullopt, which the callers treat differently from one that is present:
// they check only the latter against this machine's own origins.
std::optional<std::string> origin_of(const HttpRequest& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

std::string host_of(const HttpRequest& req) {
  auto it = req.find(http::field::host);
  return it == req.end() ? std::string() : std::string(it->value());
}

// The rule of the HTTP front: the loopback and LAN origins of this machine, and the Host's
// own origin only when the Host is "localhost" or an address of this machine.
bool is_own_origin(const HttpRequest& req, const std::string& origin, uint16_t port) {
  return server::is_own_origin(origin, host_of(req), port);
}

// Gives an upgrade the same kind of context that a plain request's handler receives, so
// read_ws_query can serve both.
RequestContext context_for(const std::shared_ptr<AppState>& state, const HttpRequest& req,
                           const std::optional<tcp::endpoint>& peer) {
  auto [path, query] = server::split_target(req.target());
  return RequestContext{state, req, path, query, {}, peer};
}

// The query of /ws/glasses: the token, or the 400 refusal of a repeated key.
std::variant<std::optional<std::string>, HttpResponse> read_ws_query(const RequestContext& ctx) {
  auto q = server::read_query_object(ctx, {"token"});
  if (auto* r = std::get_if<HttpResponse>(&q)) return std::move(*r);
  const json::Value* token = std::get<json::Value>(q).find("token");
  // A missing token is no error: the client goes on without one and counts as unpaired.
  if (token == nullptr || !token->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(token->as_string());
}

// Sends the answer and ends the connection. `res` is a reference because the write needs the
// message to stay alive until it completes; the caller's coroutine frame holds it meanwhile.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, HttpResponse& res, const HttpRequest& req) {
  res.version(req.version());
  res.keep_alive(false);
  res.prepare_payload();
  // A failed write is not reported: the peer may be gone already, and the socket is shut down in
  // either case.
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Answers the upgrade and runs the session. When the connection's task already runs on the
// connection's own strand (the serve loop's way), the session runs inside that task, so
// stopping the server cancels it. Otherwise the connection moves to a strand of its own
// and the session runs as a task of its own there.
asio::awaitable<void> accept_and_start(std::shared_ptr<AppState>& state, beast::tcp_stream& stream, HttpRequest& req,
                                       EndpointKind kind, bool paired, bool local) {
  boost::system::error_code ec;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  // Equal executors mean that this task already runs where the stream's handlers run, so the
  // session needs no other strand.
  const bool inline_session = stream.get_executor() == here;
  asio::any_io_executor strand = here;
  std::optional<beast::tcp_stream> own;
  if (!inline_session) {
    // An Asio socket keeps the executor it was built with. To change it, the native handle is
    // taken out of the old socket and given to a new one built on the strand.
    tcp::socket raw = stream.release_socket();
    // The protocol is needed for assign below and must be asked for before release, after which
    // the old socket has no endpoint to report.
    const auto protocol = raw.local_endpoint(ec).protocol();
    if (ec) co_return;
    auto native = raw.release(ec);
    if (ec) co_return;
    strand = asio::make_strand(state->runtime->executor());
    tcp::socket sock(strand);
    sock.assign(protocol, native, ec);
    if (ec) co_return;
    own.emplace(std::move(sock));
  }
  // The refusal of a malformed upgrade is answered by the WebSocket layer.
  auto accept = accept_ws(own ? std::move(*own) : std::move(stream), req);
  std::unique_ptr<WsConn> conn = co_await std::move(accept);
  if (!conn) co_return;
  // `state` is a reference to the caller's pointer and is emptied here, so callers must read what
  // they need from it, such as the port, before calling this and not use it afterwards.
  asio::awaitable<void> session = run_ws_session(std::move(conn), std::move(state), kind, paired, local);
  // Inline, this returns only when the session ends; in the other case it returns as soon as the
  // session's task is spawned.
  if (inline_session) co_await std::move(session);
  else asio::co_spawn(strand, std::move(session), server::task_end());
}

asio::awaitable<void> ws_glasses_upgrade(std::shared_ptr<AppState> state, beast::tcp_stream stream, HttpRequest req,
                                         std::optional<tcp::endpoint> peer) {
  std::optional<std::string> token;
  {
    // The block limits the context and the query result to this step; only the token is carried on
    // to the upgrade.
    RequestContext ctx = context_for(state, req, peer);
    auto q = read_ws_query(ctx);
    if (auto* r = std::get_if<HttpResponse>(&q)) {
      co_await write_refusal(stream, *r, req);
      co_return;
    }
    token = std::get<std::optional<std::string>>(q);
  }
  // A loopback peer counts as this machine only without a foreign page behind it: browsers
  // let any page open WebSockets to loopback, so its Origin must be one of our own.
  const auto origin = origin_of(req);
  // A loopback peer that sends no Origin is local, and so is one with an own origin. With a
  // foreign Origin the connection still goes on, but without the local flag.
  const bool local = is_loopback_peer(peer) && (!origin || is_own_origin(req, *origin, state->options.port));
  // A missing or unknown token does not refuse the upgrade either. The session starts unpaired,
  // and its client can still send "pair.request" or "pair.join".
  const bool paired = token && check_device_token(token, *state);
  co_await accept_and_start(state, stream, req, EndpointKind::Glasses, paired, local);
}

asio::awaitable<void> ws_ui_upgrade(std::shared_ptr<AppState> state, beast::tcp_stream stream, HttpRequest req,
                                    std::optional<tcp::endpoint>) {
  // Stricter than the glasses' endpoint: a foreign Origin is answered with 403 before any upgrade.
  // Browsers send an Origin with a WebSocket handshake, so a request without one passes this
  // check.
  if (auto origin = origin_of(req); origin && !is_own_origin(req, *origin, state->options.port)) {
    HttpResponse refusal = server::text_response(http::status::forbidden, "Origin not allowed");
    co_await write_refusal(stream, refusal, req);
    co_return;
  }
  co_await accept_and_start(state, stream, req, EndpointKind::Ui, false, false);
}

// Looks for one entry of a comma-separated header, ignoring case and the blanks around it. For
// "keep-alive, Upgrade" the first comma is at 10, so the second part starts at 11, loses its blank
// and matches "upgrade".
bool header_has_token(const HttpRequest& req, http::field f, std::string_view token) {
  auto it = req.find(f);
  if (it == req.end()) return false;
  std::string_view v = it->value();
  size_t start = 0;
  // The bound includes v.size() so that the empty part after a trailing comma is handled like any
  // other; substr accepts that position and the loop then ends.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string_view part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (ascii_iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// A request on a WebSocket path that is no upgrade.
HttpResponse not_an_upgrade(const HttpRequest& req) {
  // The first check that fails decides the answer: 405 for the method, then 400 for either header.
  if (req.method() != http::verb::get)
    return server::text_response(http::status::method_not_allowed, "Request method must be `GET`");
  if (!header_has_token(req, http::field::connection, "upgrade"))
    return server::text_response(http::status::bad_request, "Connection header did not include 'upgrade'");
  if (!header_has_token(req, http::field::upgrade, "websocket"))
    return server::text_response(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  // Left for a GET whose headers do ask for a WebSocket but which was not taken as an upgrade.
  return server::text_response(http::status::upgrade_required, "WebSocket upgrade requires HTTP/1.1");
}

asio::awaitable<server::Answer> ws_glasses_plain(RequestContext& ctx) {
  // The query is checked first, so a repeated key gets the same 400 here as on a real upgrade.
  auto q = read_ws_query(ctx);
  if (auto* r = std::get_if<HttpResponse>(&q)) co_return std::move(*r);
  co_return not_an_upgrade(ctx.request);
}

asio::awaitable<server::Answer> ws_ui_plain(RequestContext& ctx) { co_return not_an_upgrade(ctx.request); }

asio::awaitable<server::Answer> post_pair_generate(RequestContext& ctx) {
  // Without a requester the code belongs to no connection. Only glasses can claim it, and no
  // pairing channel is told of the claim.
  auto r = generate_pairing_code(*ctx.state, std::nullopt);
  if (auto* err = std::get_if<server::ApiError>(&r)) co_return *err;
  auto& g = std::get<GeneratedCode>(r);
  co_return PairCodeAnswer{true, std::move(g.code), g.expiresAt, server::local_lan_address(ctx.state->options.port)};
}

asio::awaitable<server::Answer> post_pair_claim(RequestContext& ctx, Claim claim) {
  // Holds the state in this coroutine's own frame for the length of the claim, which may wait for
  // the relay.
  std::shared_ptr<AppState> state = ctx.state;
  auto work = pair_claim(state, std::move(claim));
  auto r = co_await std::move(work);
  if (auto* err = std::get_if<server::ApiError>(&r)) co_return *err;
  auto& a = std::get<ClaimAnswer>(r);
  co_return ClaimReply{true, std::move(a.pairId), std::move(a.deviceToken), std::move(a.lanUrls), a.viaRelay};
}

}  // namespace

}  // namespace kv::link

namespace kv::link {

void register_routes(server::Router& router) {
  router.add_json<Claim>(http::verb::post, "/api/pair/claim", post_pair_claim);
  router.add(http::verb::post, "/api/pair/generate", post_pair_generate);
  // Each WebSocket path has two handlers: the first takes over the stream of an upgrade, the
  // second answers any other request on the path.
  router.add_websocket("/ws/glasses", ws_glasses_upgrade, ws_glasses_plain);
  router.add_websocket("/ws/ui", ws_ui_upgrade, ws_ui_plain);
}

}  // namespace kv::link
