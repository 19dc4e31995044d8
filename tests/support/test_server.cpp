/*
 * Runs a whole server inside the test process and talks to it through blocking HTTP and WebSocket
 * clients. Each client has its own io_context, which runs only inside run_until on the calling
 * thread; that turns asynchronous calls into waits with a deadline. The server comes up in order
 * of need: files, runtime, bound port, state, background tasks, and last the serving of requests.
 * The destructor first ends what could still use the state, then joins the runtime. WsClient keeps
 * one read pending and queues text frames for recv.
 */
#include "support/test_server.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "dock/app_state.hpp"
#include "dock/background.hpp"
#include "dock/routes.hpp"
#include "link/area.hpp"
#include "server/http.hpp"
#include "server/http_server.hpp"
#include "server/curl_multi.hpp"
#include "server/runtime.hpp"

namespace kvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs the io_context until `done` holds or the deadline passes.
template <class Pred>
bool run_until(asio::io_context& io, std::chrono::steady_clock::time_point deadline, Pred done) {
  // The condition is tested before the clock, so one that already holds succeeds even after the
  // deadline.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // An io_context that ran out of work stays stopped and would run no later handler without the
    // restart.
    if (io.stopped()) io.restart();
    io.run_one_for(deadline - now);
  }
  return true;
}

}  // namespace

// Only the wanted name is lowered here, as http_request stores the names in lower case. Of a
// repeated header the first value is given.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  const std::string key = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// ---- TestServer ---------------------------------------------------------------------------

struct TestServer::Impl {
  // Members are destroyed in reverse order, so the folder, being first, goes after everything that
  // may have files in it.
  TempDir dir;
  std::shared_ptr<kv::server::Runtime> runtime;
  std::unique_ptr<kv::server::HttpServer> server;
  std::shared_ptr<kv::server::AppState> state;
  std::vector<kv::server::TaskHandle> tasks;
  uint16_t port = 0;
};

TestServer::TestServer(TestServerOptions options, std::optional<kv::server::HttpLimits> limits)
    : impl_(std::make_unique<Impl>()) {
  // The files are written before the state is built, so that it can find them when it starts.
  for (const auto& [rel, content] : options.files) {
    auto p = impl_->dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    write_text(p, content);
  }
  impl_->runtime = std::make_shared<kv::server::Runtime>(2, 4);
  impl_->runtime->start();

  // Port 0 lets the system pick a free one, so tests can run side by side. Binding comes before
  // the options because they need the real number.
  auto bound = kv::server::HttpServer::bind(*impl_->runtime, options.bind_address, 0);
  if (!bound.ok()) throw std::runtime_error("test server bind: " + bound.error().full());
  impl_->server = std::move(bound).value();
  impl_->port = impl_->server->port();
  if (limits) impl_->server->set_limits(*limits);

  kv::server::ServerOptions so;
  so.dataDir = impl_->dir.path();
  so.serverName = "Korvane Test";
  so.homeDir = impl_->dir.path() / "home";
  so.loadCodexHistory = false;
  so.network = false;
  // The test's changes come after the defaults above and can replace them, but not the port, which
  // is set afterwards.
  if (options.configure) options.configure(so);
  so.port = impl_->port;

  auto built = kv::dock::app_state_new(std::move(so), impl_->runtime);
  if (!built.ok()) throw std::runtime_error("test server state: " + built.error().full());
  impl_->state = std::move(built).value();

  if (options.start_background_tasks) {
    std::promise<std::vector<kv::server::TaskHandle>> p;
    auto f = p.get_future();
    auto st = impl_->state;
    // The tasks are started on the runtime's executor while this thread waits in f.get(). That
    // wait also keeps p alive, which the posted function uses by reference.
    asio::post(impl_->runtime->executor(), [&p, st] { p.set_value(kv::dock::start_background_tasks(st)); });
    impl_->tasks = f.get();
  }
  // Requests are served last, when the state is complete and the background tasks, if wanted, are
  // running.
  impl_->server->start(impl_->state, kv::dock::build_router());
}

TestServer::~TestServer() {
  // As the program stops: outbound transfers end first, so that no request waits for one.
  impl_->runtime->outbound()->shutdown();
  impl_->server->stop();
  impl_->server.reset();
  for (auto& t : impl_->tasks) t.abort();
  kv::link::stop_relay_clients(*impl_->state);
  // Let the background loops that hold the state notice the stop before the runtime goes.
  if (!impl_->tasks.empty()) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A count of 1 means that only this object still holds the state. A copy kept by the test from
    // state() would use up the five seconds, after which the stop goes on anyway.
    while (impl_->state.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  // The runtime is joined before this object lets go of the state and of the runtime itself.
  impl_->runtime->join();
  impl_->state.reset();
  impl_->runtime.reset();
}

uint16_t TestServer::port() const { return impl_->port; }
const std::filesystem::path& TestServer::data_dir() const { return impl_->dir.path(); }
std::shared_ptr<kv::server::AppState> TestServer::state() const { return impl_->state; }
size_t TestServer::connections_from(const std::string& address) const {
  return impl_->server->connections_from(address);
}

HttpResult TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               const std::string& host) const {
  return http_request(impl_->port, method, target, body, std::move(headers), host);
}

HttpResult http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers, const std::string& host) {
  HttpResult out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline covers connecting and reading the answer together, so a slow connect leaves less
  // time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  stream.expires_after(15s);

  boost::system::error_code ec;
  // Only a literal address is accepted: a name such as "localhost" ends here, as nothing is looked
  // up.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    out.body = "bad host: " + ec.message();
    return out;
  }
  bool connected = false;
  boost::system::error_code connect_ec;
  // The handler writes to locals by reference. When the wait below gives up, it is destroyed with
  // io without being called.
  stream.async_connect(tcp::endpoint(addr, port), [&](boost::system::error_code e) {
    connect_ec = e;
    connected = true;
  });
  if (!run_until(io, deadline, [&] { return connected; }) || connect_ec) {
    out.body = "connect failed: " + connect_ec.message();
    return out;
  }

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    const std::string lk = lower(k);
    if (lk == "host") has_host = true;
    if (lk == "content-length" || lk == "transfer-encoding") has_length = true;
    // insert keeps earlier fields of the same name where set would replace them, so a test can
    // send a header twice.
    req.insert(k, v);
  }
  if (!has_host) {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 8080 give
    // "[::1]:8080".
    std::string h = addr.is_v6() ? "[" + host + "]" : host;
    req.set(http::field::host, h + ":" + std::to_string(port));
  }
  req.body() = body;
  // A POST, PUT or PATCH without a body still announces length 0. A length or transfer encoding
  // from the test is left alone, even when it does not fit the body.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req.content_length(body.size());

  // The answer may come before the whole body is sent (413): write and read at once.
  bool wrote = false, read = false;
  boost::system::error_code read_ec;
  http::response_parser<http::string_body> parser;
  // Both limits are raised above Beast's defaults, so that a large answer is read in full and not
  // refused by the client.
  parser.body_limit(64ull * 1024 * 1024);
  parser.header_limit(1024 * 1024);
  // An answer to HEAD may announce a length but has no body; without skip the parser would wait
  // for one.
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buffer;
  http::async_write(stream, req, [&](boost::system::error_code, size_t) { wrote = true; });
  http::async_read(stream, buffer, parser, [&](boost::system::error_code e, size_t) {
    read_ec = e;
    read = true;
  });
  if (!run_until(io, deadline, [&] { return read; })) {
    out.body = "no answer in time";
    stream.close();
    return out;
  }
  // A write still under way after the answer is dropped with the connection.
  boost::system::error_code ignore;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
  stream.close();
  // Closing the stream cancels the write; this lets its handler run while wrote and req still
  // exist.
  run_until(io, std::chrono::steady_clock::now() + 2s, [&] { return wrote; });

  // An error after the complete header is not a failure here: the status, the headers and the part
  // of the body that came are returned.
  if (read_ec && !parser.is_header_done()) {
    out.body = "read failed: " + read_ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
  out.body = res.body();
  return out;
}

// ---- WsClient -----------------------------------------------------------------------------

struct WsClient::Impl {
  // ws is built on io, so io must be declared first and destroyed last.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  // True from the start of a read until its handler runs; a Beast stream allows one read at a
  // time.
  bool reading = false;
  bool closed = false;

  void start_read() {
    if (reading || closed) return;
    reading = true;
    // The handler holds a plain pointer to Impl, so a pending read has to end before Impl is
    // destroyed; close waits for that.
    ws.async_read(buffer, [this](boost::system::error_code ec, size_t) {
      reading = false;
      if (ec) {
        // A Close from the peer arrives here as an error too. Frames queued before it stay
        // available to recv.
        closed = true;
        return;
      }
      // Binary frames are dropped, but the buffer is emptied either way, or the next message would
      // be appended to this one.
      if (ws.got_text()) frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      // Each read starts the next, yet they make progress only while a call such as send or recv
      // runs io.
      start_read();
    });
  }
};

WsClient::WsClient(uint16_t port, const std::string& path, const std::string& host,
                   std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("ws: bad host " + host);
  beast::get_lowest_layer(s.ws).expires_after(5s);
  bool done = false;
  boost::system::error_code step_ec;
  beast::get_lowest_layer(s.ws).async_connect(tcp::endpoint(addr, port), [&](boost::system::error_code e) {
    step_ec = e;
    done = true;
  });
  if (!run_until(s.io, deadline, [&] { return done; }) || step_ec)
    throw std::runtime_error("ws connect failed: " + step_ec.message());
  done = false;
  std::string host_header = (addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> extra;
  for (auto& [name, value] : headers) {
    // The Host header is an argument of the handshake, so it is taken out of the list; the others
    // are added by the decorator.
    if (lower(name) == "host") host_header = value;
    else extra.emplace_back(std::move(name), std::move(value));
  }
  if (!extra.empty()) {
    // extra is captured by value because the stream keeps the decorator after this constructor has
    // returned.
    s.ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      for (const auto& [name, value] : extra) req.set(name, value);
    }));
  }
  s.ws.async_handshake(host_header, path, [&](boost::system::error_code e) {
    step_ec = e;
    done = true;
  });
  if (!run_until(s.io, deadline, [&] { return done; }) || step_ec)
    throw std::runtime_error("ws handshake failed: " + step_ec.message());
  // The five-second limit was for connecting and the handshake; left in place, it would end later
  // reads as well.
  beast::get_lowest_layer(s.ws).expires_never();
  s.start_read();
}

WsClient::~WsClient() {
  try {
    close();
  } catch (...) {
  }
}

void WsClient::send(const std::string& text) {
  auto& s = *impl_;
  // closed changes only while io runs, so a close by the peer since the last call may first show
  // as a failed write.
  if (s.closed) throw std::runtime_error("ws: send on a closed connection");
  bool done = false;
  boost::system::error_code ec;
  s.ws.text(true);
  // The pending read goes on during this wait, so frames that arrive meanwhile are queued and not
  // lost.
  s.ws.async_write(asio::buffer(text), [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(s.io, std::chrono::steady_clock::now() + 3s, [&] { return done; }))
    throw std::runtime_error("ws: send timed out");
  if (ec) throw std::runtime_error("ws send failed: " + ec.message());
}

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The result is not needed: after a timeout or a close, a queued frame is still handed out and
  // an empty queue gives nothing.
  run_until(s.io, deadline, [&] { return !s.frames.empty() || s.closed; });
  if (s.frames.empty()) return std::nullopt;
  std::string f = std::move(s.frames.front());
  s.frames.pop_front();
  return f;
}

std::optional<std::string> WsClient::recv_type(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string needle = "\"type\":\"" + type + "\"";
  while (true) {
    // Each round gets only what is left: if other frames took 1000 of 3000 ms, the next recv waits
    // 2000 ms at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = recv(left);
    if (!f) return std::nullopt;
    // The server writes compact JSON with "type" as the first key.
    if (f->rfind("{" + needle, 0) == 0 || f->find(needle) != std::string::npos) return f;
  }
}

bool WsClient::closed() const { return impl_->closed; }

void WsClient::close() {
  auto& s = *impl_;
  if (s.closed) return;
  bool done = false;
  s.ws.async_close(websocket::close_code::normal, [&](boost::system::error_code) { done = true; });
  // Waits for the read as well as for the close, since both handlers write to objects that are
  // about to go.
  run_until(s.io, std::chrono::steady_clock::now() + 2s, [&] { return done && !s.reading; });
  // Set before io runs again, so that a read which still ends well does not start another.
  s.closed = true;
  boost::system::error_code ec;
  // If the peer never answered the close, this cancels the read left over, and the last run lets
  // its handler finish.
  beast::get_lowest_layer(s.ws).socket().close(ec);
  run_until(s.io, std::chrono::steady_clock::now() + 1s, [&] { return !s.reading; });
}

const kv::server::SourceViews& source_kinds() {
  // Built on the first call and kept until the program ends, so the reference stays valid and each
  // call gives the same table.
  static const std::shared_ptr<const kv::server::SourceViews> kinds = kv::dock::make_source_views();
  return *kinds;
}

}  // namespace kvtest
