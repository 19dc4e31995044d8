// The requests of one connection, on Boost.Beast. Per request, outermost first: the
// framing and Host rules of the head, the private-network header, the Host of this
// machine, the cross-origin layer (which answers preflights), the local-only guard, the
// body limits, then the router or the catch-all serve_ui.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/ascii.hpp"
#include "server/file_send.hpp"
#include "server/http_cors.hpp"
#include "server/http_guard.hpp"
#include "server/http_server_impl.hpp"
#include "server/http_util.hpp"
#include "server/http_write.hpp"
#include "server/request_head.hpp"
#include "server/runtime.hpp"
#include "server/serve_ui.hpp"

namespace kv::server {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 75s;  // waiting for the next request on a kept-alive connection
constexpr size_t kHeaderLimit = 64 * 1024;

// The connection's socket, handed to a stream on another io_context. Nothing may be
// pending on it.
beast::tcp_stream move_to(beast::tcp_stream& from, asio::io_context& to) {
  tcp::socket& socket = from.socket();
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  const auto fd = socket.release(ec);
  if (ec) throw boost::system::system_error(ec);
  return beast::tcp_stream(tcp::socket(to, protocol, fd));
}

// One request on its way through the session's steps: what its head said, the parsed
// target, and the answer once one is decided.
struct Exchange {
  Exchange() {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the limit is applied once the route is known
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  http::request_parser<http::string_body> parser;
  unsigned version = 11;
  http::verb method = http::verb::unknown;
  std::string target;                  // as sent; `parsed` points into it
  std::optional<RequestTarget> parsed;
  std::string_view rawPath;
  std::string_view rawQuery;
  bool api = false;
  bool ownOrigin = true;
  bool keepAlive = true;
  bool bodyPending = false;
  bool preflight = false;
  Router::Match match;
  // The request when its body was dropped as it arrived (the parser has been handed on).
  std::optional<HttpRequest> bodyless;
  uint64_t keptBody = 0;                 // bytes of body kept for the handler
  std::optional<HttpResponse> response;  // set once the request is answered
  std::optional<UiAnswer> ui;            // the UI files' answer, in place of `response`

  HttpResponse& out() { return ui ? ui->response : *response; }
};

}  // namespace

// The requests of one connection, one after the other. Each step that can end the
// connection returns false when it does.
class HttpServer::Impl::Session {
 public:
  Session(Impl& server, std::shared_ptr<Connection> conn, tcp::socket socket)
      : server_(server), conn_(std::move(conn)), peer_(remote_of(socket)), stream_(std::move(socket)) {}

  asio::awaitable<void> run();

 private:
  static std::optional<tcp::endpoint> remote_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
  }

  asio::awaitable<bool> read_head(Exchange& ex);
  asio::awaitable<bool> check_head(Exchange& ex);
  asio::awaitable<bool> check_target(Exchange& ex);
  void guard(Exchange& ex);
  void route(Exchange& ex);
  asio::awaitable<bool> read_body(Exchange& ex);
  asio::awaitable<void> dispatch(Exchange& ex, const HttpRequest& req);
  void decorate(Exchange& ex);
  asio::awaitable<bool> write(Exchange& ex);
  asio::awaitable<void> close();

  Impl& server_;
  std::shared_ptr<Connection> conn_;
  std::optional<tcp::endpoint> peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool linger_ = false;  // drain the client's input before closing
  bool firstRequest_ = true;
};

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection> conn, tcp::socket socket) {
  Session s(*this, std::move(conn), std::move(socket));
  co_await s.run();
}

asio::awaitable<void> HttpServer::Impl::Session::run() {
  try {
    for (;;) {
      if (conn_->stopping) break;
      Exchange ex;
      const bool has_head = co_await read_head(ex);
      if (!has_head) break;
      conn_->busy = true;
      const bool head_ok = co_await check_head(ex);
      if (!head_ok) break;
      const bool target_ok = co_await check_target(ex);
      if (!target_ok) break;
      guard(ex);
      route(ex);
      const bool has_body = co_await read_body(ex);
      if (!has_body) break;

      HttpRequest req = ex.bodyless ? std::move(*ex.bodyless) : ex.parser.release();
      if (!ex.response && ex.match.upgrade != nullptr) {
        // The WebSocket endpoint owns the connection from here on.
        conn_->busy = false;
        stream_.expires_never();
        if (conn_->stopping) break;
        // The session runs on a session context: the connection moves there and stays
        // counted until the session ends.
        server_.hand_off(conn_, move_to(stream_, server_.runtime.session_io()), std::move(req), peer_,
                         *ex.match.upgrade);
        co_return;
      }
      if (!ex.response) co_await dispatch(ex, req);
      decorate(ex);
      const bool sent = co_await write(ex);
      conn_->busy = false;
      server_.burst->body_done(ex.keptBody);
      if (!sent || !ex.keepAlive) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled at shutdown, or the connection failed.
  }
  co_await close();
}

// Waits for the next request's head; a malformed one is answered once.
asio::awaitable<bool> HttpServer::Impl::Session::read_head(Exchange& ex) {
  if (!firstRequest_ && buffer_.size() == 0) {
    // A kept-alive connection may idle until the next request begins.
    stream_.expires_after(kIdleTimeout);
    auto [iec, in] = co_await stream_.async_read_some(buffer_.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (iec) co_return false;
    buffer_.commit(in);
  }
  firstRequest_ = false;
  boost::system::error_code rec;
  if (buffer_.size() > 0) {
    // A head that is already here whole (the usual case) is parsed without another read.
    const size_t used = ex.parser.put(buffer_.data(), rec);
    buffer_.consume(used);
    if (!rec && ex.parser.is_header_done()) co_return true;
    if (rec == http::error::need_more) rec = {};
  }
  if (!rec) {
    // From then on the whole head must arrive in time.
    stream_.expires_after(server_.limits.headTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, ex.parser, asio::as_tuple(asio::use_awaitable));
    if (!hec) co_return true;
    rec = hec;
  }
  if (rec == http::error::end_of_stream || rec == asio::error::eof || rec == asio::error::operation_aborted ||
      rec == beast::error::timeout || rec == asio::error::connection_reset)
    co_return false;
  HttpResponse bad = empty_status(rec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                   : http::status::bad_request);
  bad.keep_alive(false);
  co_await write_response(stream_, bad, false);
  linger_ = true;
  co_return false;
}

// A head whose body cannot be framed safely (a transfer coding the server does not decode,
// or whose last coding is not "chunked") or whose Host is missing or malformed is refused
// and the connection ends: what follows such a head is never read as a request.
asio::awaitable<bool> HttpServer::Impl::Session::check_head(Exchange& ex) {
  const auto refusal = head_framing_refusal(ex.parser.get(), ex.parser.chunked());
  if (!refusal) co_return true;
  HttpResponse bad = empty_status(*refusal);
  bad.version(ex.parser.get().version());
  bad.keep_alive(false);
  co_await write_response(stream_, bad, false);
  linger_ = true;
  co_return false;
}

// Only origin-form targets are served ("*" only for OPTIONS); the one parsed path is what
// the guard, the cross-origin layers, the router and the UI files see.
asio::awaitable<bool> HttpServer::Impl::Session::check_target(Exchange& ex) {
  const auto& head = ex.parser.get();
  ex.version = head.version();
  ex.method = head.method();
  ex.target = std::string(head.target());
  const bool asterisk = ex.target == "*" && ex.method == http::verb::options;
  ex.parsed = parse_origin_form(ex.target);
  if (!ex.parsed && !asterisk) {
    HttpResponse bad = empty_status(http::status::bad_request);
    bad.version(ex.version);
    bad.keep_alive(false);
    co_await write_response(stream_, bad, false);
    linger_ = true;
    co_return false;
  }
  ex.rawPath = ex.parsed ? ex.parsed->path : std::string_view("*");
  ex.rawQuery = ex.parsed ? ex.parsed->query : std::string_view();
  ex.api = ex.parsed && ex.parsed->api;
  ex.keepAlive = head.keep_alive();
  ex.bodyPending = !ex.parser.is_done();
  co_return true;
}

// The guard's verdict (server/http_guard.hpp).
void HttpServer::Impl::Session::guard(Exchange& ex) {
  GuardVerdict verdict = guard_request(ex.parser.get(), ex.method, ex.api, is_local_peer(peer_), server_.port);
  ex.ownOrigin = verdict.ownOrigin;
  ex.preflight = verdict.preflight;
  if (verdict.response) ex.response = std::move(verdict.response);
}

// The route comes before the body: only a handler reads a body, so the 405 and the
// catch-all answer whatever body was sent.
void HttpServer::Impl::Session::route(Exchange& ex) {
  if (ex.response) return;
  ex.match = server_.router->match(ex.method, ex.rawPath, beast::websocket::is_upgrade(ex.parser.get()));
}

// A body type that drops what it is given: the body of a request whose route reads none.
struct DroppedBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Reads the body of a routed request within its limit: up to kRequestBodyLimit kept for a
// handler that reads it, up to kUnreadBodyLimit dropped as it arrives for any other
// request. A body over the limit is refused with 413, unread when its length says so; a
// request answered before its body (refused, or not routed) is answered without reading a
// body that is longer than kUnreadBodyLimit or of unknown length, and the connection ends
// after the answer. False when the client is gone.
asio::awaitable<bool> HttpServer::Impl::Session::read_body(Exchange& ex) {
  const bool routed = ex.match.handler != nullptr || ex.match.upgrade != nullptr;
  const bool kept = ex.match.handler != nullptr && ex.match.readsBody;
  const uint64_t limit = kept ? kRequestBodyLimit : kUnreadBodyLimit;
  const auto length = ex.parser.content_length();
  if (ex.bodyPending && (ex.response || (!routed && (!length || *length > kUnreadBodyLimit)))) {
    // Answered without reading the body: the connection ends after the answer.
    ex.keepAlive = false;
    linger_ = true;
    ex.bodyPending = false;
  }
  if (ex.response || !ex.bodyPending) co_return true;

  if (length && *length > limit) {
    ex.response = body_too_large();
    ex.keepAlive = false;
    linger_ = true;
    co_return true;
  }
  // Another machine's body must follow its head within its own, shorter time.
  const std::chrono::milliseconds body_time = conn_->remote ? server_.limits.remoteBodyTimeout : kTransferTimeout;
  stream_.expires_after(body_time);
  if (ex.version == 11) {
    const auto& head = ex.parser.get();
    if (auto it = first_field(head, http::field::expect); it != head.end() && ascii_iequals(it->value(), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [cec, cn] = co_await http::async_write(stream_, cont, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return false;
    }
  }
  boost::system::error_code bec;
  if (kept) {
    ex.parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, ex.parser, asio::as_tuple(asio::use_awaitable));
    bec = ec;
    if (!bec) ex.keptBody = ex.parser.get().body().size();
  } else {
    // The head goes on with a parser that drops the body; the request keeps the head.
    http::request_parser<DroppedBody> dropping(std::move(ex.parser));
    dropping.body_limit(kUnreadBodyLimit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, dropping, asio::as_tuple(asio::use_awaitable));
    bec = ec;
    ex.bodyless.emplace(std::move(dropping.release().base()));
  }
  if (bec == asio::error::eof || bec == http::error::end_of_stream || bec == beast::error::timeout ||
      bec == asio::error::connection_reset || bec == asio::error::operation_aborted ||
      bec == http::error::partial_message)
    co_return false;
  if (bec == http::error::body_limit) ex.response = body_too_large();
  else if (bec) ex.response = body_unreadable(bec.message());
  if (bec) {
    ex.keepAlive = false;
    linger_ = true;
  }
  co_return true;
}

// The matched handler, the 405 with Allow, or the catch-all UI files.
asio::awaitable<void> HttpServer::Impl::Session::dispatch(Exchange& ex, const HttpRequest& req) {
  RequestContext ctx{server_.state, req, ex.rawPath, ex.rawQuery, std::move(ex.match.params), peer_};
  if (ex.match.handler != nullptr) {
    ex.response = co_await Router::dispatch(*ex.match.handler, ctx);
  } else if (!ex.match.allow.empty()) {
    HttpResponse r = empty_status(http::status::method_not_allowed);
    r.set(http::field::allow, ex.match.allow);
    ex.response = std::move(r);
  } else {
    ex.ui = co_await serve_ui(ctx);
  }
}

// The cross-origin and private-network layers, the version, keep-alive and the length.
void HttpServer::Impl::Session::decorate(Exchange& ex) {
  HttpResponse& out = ex.out();
  add_cross_origin_fields(out, ex.ownOrigin, ex.preflight, ex.api);

  out.version(ex.version);
  if (conn_->stopping) ex.keepAlive = false;
  out.keep_alive(ex.keepAlive);
  const unsigned status = out.result_int();
  if (!status_has_no_body(status) && first_field(out, http::field::content_length) == out.end() &&
      first_field(out, http::field::transfer_encoding) == out.end())
    out.content_length(out.body().size());
}

// Sends the answer; HEAD requests and body-less statuses get the header alone.
asio::awaitable<bool> HttpServer::Impl::Session::write(Exchange& ex) {
  HttpResponse& out = ex.out();
  const bool head_only = ex.method == http::verb::head || status_has_no_body(out.result_int());
  if (ex.ui && ex.ui->file && !head_only) {
    // The answer keeps the file open for the whole transfer.
    co_return co_await write_file_response(server_.runtime, stream_, ex.ui->response, ex.ui->file->fd(),
                                           ex.ui->offset, ex.ui->length);
  }
  co_return co_await write_response(stream_, out, head_only);
}

asio::awaitable<void> HttpServer::Impl::Session::close() {
  if (linger_ && !conn_->stopping) {
    try {
      co_await lingering_close(stream_);
    } catch (const boost::system::system_error&) {
    }
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace kv::server
