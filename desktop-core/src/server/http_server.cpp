// The serve loop of the local server on Boost.Beast. Per request, outermost first: the
// framing and Host rules of the head, the private-network header, the Host of this
// machine, the cross-origin layer (which answers preflights), the local-only guard, the
// body limits, then the router or the catch-all serve_ui.
#include "server/http_server.hpp"

#include <array>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/network.hpp"
#include "platform/files.hpp"
#include "server/burst_release.hpp"
#include "server/http.hpp"
#include "server/http_util.hpp"
#include "server/peer_table.hpp"
#include "server/request_head.hpp"
#include "server/runtime.hpp"
#include "server/serve_ui.hpp"
#include "server/task_end.hpp"

namespace kv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

std::string port_unavailable_message(uint16_t port, const std::string& error) {
  const std::string p = std::to_string(port);
  return "端口 " + p + " 已被占用或无法监听：" + error + "\n\n眼镜依赖固定端口 " + p +
         "，请先退出占用该端口的程序（例如另一个 Korvane）后再打开。";
}

// ---- shutdown signal ---------------------------------------------------------------------

void ShutdownSignal::notify() {
  {
    std::lock_guard lock(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ShutdownSignal::notified() const {
  std::lock_guard lock(m_);
  return set_;
}

void ShutdownSignal::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return set_; });
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

// ---- the server -------------------------------------------------------------------------------

namespace {

constexpr auto kIdleTimeout = 75s;      // waiting for the next request on a kept-alive connection
constexpr auto kTransferTimeout = 60s;  // reading a body, writing an answer
constexpr auto kLingerTimeout = 2s;     // draining unread input before closing
constexpr auto kStopWait = 10s;         // requests in progress may finish within this
constexpr size_t kHeaderLimit = 64 * 1024;

struct Connection {
  Connection(asio::any_io_executor ex, uint64_t i, std::optional<asio::ip::address> peer)
      : executor(std::move(ex)), id(i), remote(peer.has_value()), remotePeer(std::move(peer)) {}
  // The connection's io_context: one thread runs it, so its handlers never overlap. An
  // upgraded connection moves to a session context once; the executor and the flags
  // below are read and written under `m`.
  asio::any_io_executor executor;
  const uint64_t id;
  const bool remote;
  const std::optional<asio::ip::address> remotePeer;  // the other machine's address
  asio::cancellation_signal cancel;         // the request loop's, used on its context only
  asio::cancellation_signal sessionCancel;  // the WebSocket session's, on the session context only
  bool busy = false;                        // a request is being answered (context only)
  bool stopping = false;                    // context only
  std::mutex m;
  bool handedOff = false;    // the connection belongs to a WebSocket session now
  bool loopDone = false;     // the request loop has ended
  bool sessionDone = false;  // the session has ended
};

bool is_local_peer(const std::optional<tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto addr = PeerTable::plain(peer->address());
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  if (addr.is_v6()) return addr.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

bool is_state_changing(http::verb m) {
  return m == http::verb::post || m == http::verb::put || m == http::verb::delete_ || m == http::verb::patch;
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The first field of that name, the one `find` gives, found by a walk along the few fields
// of a head: cheaper than the tree's case-blind comparisons of the names.
template <class Fields>
auto first_field(const Fields& fields, http::field name) {
  auto it = fields.begin();
  while (it != fields.end() && it->name() != name) ++it;
  return it;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Runtime& rt) : runtime(rt), acceptor(acceptIo) {}
  ~Impl() {
    if (!acceptThread.joinable()) return;
    if (acceptThread.get_id() == std::this_thread::get_id()) acceptThread.detach();
    else acceptThread.join();
  }

  Runtime& runtime;
  // The listener has a thread of its own, so that accepting never waits behind a request.
  asio::io_context acceptIo{1};
  std::thread acceptThread;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Router> router;

  std::mutex m;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  uint64_t nextId = 0;
  HttpLimits limits;
  PeerTable peers;  // under m
  std::shared_ptr<BurstRelease> burst;  // set by start()
  bool started = false;
  bool stopping = false;
  bool acceptLoopRunning = false;

  class Session;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, tcp::socket socket);
  void spawn_session(tcp::socket socket, std::optional<asio::ip::address> remote);
  // Runs the WebSocket session of an upgraded connection on the stream's context; the
  // connection stays counted until the session ends.
  void hand_off(const std::shared_ptr<Connection>& conn, beast::tcp_stream stream, HttpRequest req,
                std::optional<tcp::endpoint> peer, const UpgradeHandler& upgrade);
  // Tells a connection to end: gently (a request being answered may finish first) or at
  // once. Runs on the connection's context, wherever it is then.
  void cancel_connection(const std::shared_ptr<Connection>& c, bool gently);
  void forget(const Connection& c);
  void stop();
};

std::string response_head(const HttpResponse& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const std::string_view reason = res.reason();
  size_t size = 13 + reason.size() + 4;
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  // Written in place: the size above is the head's, to the byte.
  std::string head(size, '\0');
  char* p = head.data();
  auto put = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  const char status[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                           static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  put(std::string_view(status, sizeof status));
  put(reason);
  put("\r\n");
  for (const auto& f : res) {
    put(f.name_string());
    put(": ");
    put(f.value());
    put("\r\n");
  }
  put("\r\n");
  return head;
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, const std::string& address, uint16_t port) {
  auto impl = std::make_shared<Impl>(runtime);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error(port_unavailable_message(port, ec.message()));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // On Linux this only lets the port be taken again while old connections linger in
  // TIME_WAIT; a second listener on the same port is still refused.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(platform::listen_backlog(), ec);
  if (ec) return Error(port_unavailable_message(port, ec.message()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Error(ec.message());
  impl->port = local.port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  if (impl_) impl_->stop();
}

void HttpServer::set_limits(HttpLimits limits) { impl_->limits = limits; }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start(std::shared_ptr<AppState> state, std::shared_ptr<Router> router) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->started) return;
    impl_->started = true;
    impl_->acceptLoopRunning = true;
    impl_->state = std::move(state);
    impl_->router = std::move(router);
    impl_->burst = std::make_shared<BurstRelease>(impl_->runtime);
  }
  auto impl = impl_;
  asio::co_spawn(impl->acceptIo, impl->accept_loop(), task_end([impl] {
                   std::lock_guard lock(impl->m);
                   impl->acceptLoopRunning = false;
                   impl->cv.notify_all();
                 }));
  // The loop is the context's only work: the thread ends with it.
  impl->acceptThread = std::thread([impl = impl.get()] { impl->acceptIo.run(); });
}

void HttpServer::stop() { impl_->stop(); }

size_t HttpServer::connections_from(const std::string& address) const {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (ec) return 0;
  std::lock_guard lock(impl_->m);
  return impl_->peers.from(a);
}

void HttpServer::Impl::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  bool accepting = false;
  std::shared_ptr<BurstRelease> release;
  {
    std::lock_guard lock(m);
    if (stopping) return;
    stopping = true;
    accepting = started;
    release = burst;
    for (auto& [id, c] : connections) conns.push_back(c);
  }
  if (release) release->stop();
  if (accepting) {
    // Closed on the listener's own thread, which then ends.
    auto self = shared_from_this();
    asio::post(acceptor.get_executor(), [self] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  } else {
    // Never started: no thread runs the listener's context.
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  for (auto& c : conns) cancel_connection(c, true);
  std::unique_lock lock(m);
  auto done = [&] { return connections.empty() && !acceptLoopRunning; };
  if (cv.wait_for(lock, kStopWait, done)) {
    lock.unlock();
    if (acceptThread.joinable() && acceptThread.get_id() != std::this_thread::get_id()) acceptThread.join();
    return;
  }
  // Requests still running after the grace period are cancelled too.
  for (auto& entry : connections) {
    cancel_connection(entry.second, false);
  }
  cv.wait_for(lock, 2s, done);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(runtime.connection_io().get_executor()),
                                                      asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(m);
      if (stopping || !acceptor.is_open()) break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code pec;
    const auto remote_ep = socket.remote_endpoint(pec);
    std::optional<asio::ip::address> remote;
    if (!pec && !is_local_peer(remote_ep)) remote = remote_ep.address();
    bool admitted = !pec;
    if (remote) {
      std::lock_guard lock(m);
      admitted = peers.admit(*remote, limits.maxRemoteConnections, limits.maxConnectionsPerRemote);
    }
    if (!admitted) {
      // Gone already, or over a cap: the peer is dropped before anything is read.
      boost::system::error_code cec;
      socket.close(cec);
      continue;
    }
    spawn_session(std::move(socket), std::move(remote));
  }
}

void HttpServer::Impl::spawn_session(tcp::socket socket, std::optional<asio::ip::address> remote) {
  std::shared_ptr<Connection> conn;
  size_t open_now = 0;
  {
    std::lock_guard lock(m);
    if (stopping) {
      if (remote) peers.release(*remote);
      return;
    }
    conn = std::make_shared<Connection>(socket.get_executor(), nextId++, std::move(remote));
    connections.emplace(conn->id, conn);
    open_now = connections.size();
  }
  burst->connection_opened(open_now);
  auto self = shared_from_this();
  spawn_cancellable(conn->executor, conn->cancel.slot(), session(conn, std::move(socket)), task_end([self, conn] {
                      bool handed_off = false;
                      {
                        std::lock_guard lock(conn->m);
                        conn->loopDone = true;
                        handed_off = conn->handedOff;
                      }
                      if (!handed_off) self->forget(*conn);
                    }));
}

void HttpServer::Impl::hand_off(const std::shared_ptr<Connection>& conn, beast::tcp_stream stream, HttpRequest req,
                                std::optional<tcp::endpoint> peer, const UpgradeHandler& upgrade) {
  auto ex = stream.get_executor();
  auto op = upgrade(state, std::move(stream), std::move(req), std::move(peer));
  {
    std::lock_guard lock(conn->m);
    conn->executor = ex;
    conn->handedOff = true;
  }
  auto self = shared_from_this();
  spawn_cancellable(ex, conn->sessionCancel.slot(), std::move(op), task_end([self, conn] {
                      {
                        std::lock_guard lock(conn->m);
                        conn->sessionDone = true;
                      }
                      self->forget(*conn);
                    }));
}

void HttpServer::Impl::cancel_connection(const std::shared_ptr<Connection>& c, bool gently) {
  asio::any_io_executor ex;
  bool handed_off = false;
  {
    std::lock_guard lock(c->m);
    ex = c->executor;
    handed_off = c->handedOff;
  }
  auto self = shared_from_this();
  if (handed_off) {
    // A session has no request in progress: it ends at once.
    asio::post(ex, [c] {
      {
        std::lock_guard lock(c->m);
        if (c->sessionDone) return;
      }
      c->sessionCancel.emit(asio::cancellation_type::terminal);
    });
    return;
  }
  asio::post(ex, [self, c, gently] {
    {
      std::lock_guard lock(c->m);
      if (c->handedOff) {
        // Moved on in the meantime: tell it where it is now.
        self->cancel_connection(c, gently);
        return;
      }
      if (c->loopDone) return;
    }
    if (gently) {
      c->stopping = true;
      if (c->busy) return;
    }
    c->cancel.emit(asio::cancellation_type::terminal);
  });
}

void HttpServer::Impl::forget(const Connection& c) {
  size_t open_now = 0;
  {
    std::lock_guard lock(m);
    if (c.remotePeer) peers.release(*c.remotePeer);
    connections.erase(c.id);
    open_now = connections.size();
    cv.notify_all();
  }
  burst->connection_closed(open_now);
}

namespace {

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

// Sends a response; HEAD requests and body-less statuses get the header alone. The head
// is written into one text and goes out with the body in one gather write (Beast's
// serializer costs more than the rest of a small answer); a chunked answer is left to it.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse& res, bool head_only) {
  if (!res.chunked()) {
    const std::string head = response_head(res);
    const std::array<asio::const_buffer, 2> out{asio::buffer(head),
                                                head_only ? asio::const_buffer() : asio::buffer(res.body())};
    // Most answers fit in the socket's send buffer: they go out at once, with no timer and
    // no wait; only the rest of a longer one is awaited.
    boost::system::error_code ec;
    tcp::socket& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const size_t total = asio::buffer_size(out);
    const size_t sent = ec ? 0 : socket.write_some(out, ec);
    if (!ec && sent == total) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
    rest.consume(sent);
    stream.expires_after(kTransferTimeout);
    auto [wec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }
  stream.expires_after(kTransferTimeout);
  http::response_serializer<http::string_body> sr(res);
  if (head_only) {
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Sends the header of a file answer, then the file's range in chunks read on the pool for
// the UI files. False when the connection cannot go on (write failure, file shorter than said).
asio::awaitable<bool> write_file_response(Runtime& rt, beast::tcp_stream& stream, HttpResponse& response,
                                          platform::FileHandle fd, uint64_t offset, uint64_t remaining) {
  stream.expires_after(kTransferTimeout);
  {
    const std::string head = response_head(response);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kFileChunkSize));
    auto read_chunk = [fd, offset, want]() { return platform::read_at(fd, offset, want); };
    std::string chunk = co_await run_on(rt.files(), read_chunk);
    if (chunk.empty()) co_return false;
    stream.expires_after(kTransferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    offset += chunk.size();
    remaining -= chunk.size();
  }
  co_return true;
}

// Closes the sending side, then reads and drops what the client still sends for a short
// while, so that an unread request body does not turn the close into a reset that could
// destroy the answer before the client read it.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::vector<char> scratch(16384);
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  stream.socket().close(ec);
}

HttpResponse empty_status(http::status s) {
  HttpResponse res{s, 11};
  res.content_length(0);
  return res;
}

}  // namespace

namespace {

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

// Refuses requests sent to another machine's name, answers preflights, and refuses changes
// from other machines or from pages of elsewhere.
void HttpServer::Impl::Session::guard(Exchange& ex) {
  const auto& head = ex.parser.get();
  std::optional<std::string> origin;
  if (auto it = first_field(head, http::field::origin); it != head.end()) origin = std::string(it->value());
  std::string host;
  const auto host_field = first_field(head, http::field::host);
  if (host_field != head.end()) host = std::string(host_field->value());
  // A page whose name was made to resolve here sends that name as Host, and its own reads
  // carry no Origin: only names of this machine are served, on every path. (A request
  // without Host is an HTTP/1.0 one; no browser sends that.)
  if (host_field != head.end() && !host_names_this_machine(host)) {
    ex.ownOrigin = false;
    ex.response = api_error_response(ApiError{421, kForeignHostMessage});
    return;
  }
  // Browsers send Origin; pages from elsewhere get neither the cross-origin grant nor the
  // private-network grant, and may not change state.
  ex.ownOrigin = !origin || is_own_origin(*origin, host, server_.port);

  if (ex.method == http::verb::options) {
    ex.preflight = true;
    HttpResponse r = empty_status(http::status::ok);
    r.set(http::field::access_control_allow_methods, "*");
    r.set(http::field::access_control_allow_headers, "*");
    ex.response = std::move(r);
  } else if (is_state_changing(ex.method) && ex.api && (!is_local_peer(peer_) || !ex.ownOrigin)) {
    ex.response = api_error_response(ApiError{403, kLocalOnlyMessage});
  }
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
    if (auto it = first_field(head, http::field::expect); it != head.end() && iequals(it->value(), "100-continue")) {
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
  if (ex.ownOrigin) out.set(http::field::access_control_allow_origin, "*");
  out.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  if (!ex.preflight) out.set(http::field::access_control_expose_headers, "*");
  if (ex.api && ex.ownOrigin) out.set("access-control-allow-private-network", "true");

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
