/*
 * Runs small HTTP peers on loopback, and a getter that goes through the program's own HttpClient.
 * FakeHttpService answers each connection on a thread of its own from a table of replies keyed by
 * request target, recording the request first; BlackHole accepts connections and keeps them open
 * without ever answering. Both run a blocking accept loop on a background thread, and both end it
 * the same way: set the stop flag, connect once to themselves, then join.
 */
#include "support/fake_http.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "server/http_client.hpp"

namespace kvtest {

namespace asio = boost::asio;
using namespace kv;

// The name must be given in lower case, since serve() stores names that way. The first match wins,
// and a missing header looks the same as an empty one.
std::string SeenRequest::header(const std::string& lower_name) const {
  for (const auto& h : headers)
    if (h.first == lower_name) return h.second;
  return {};
}

namespace {

// Accepts connections until `stop` is set, handing each to `take`.
template <class Take>
void accept_until_stopped(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, const std::atomic<bool>& stop,
                          Take&& take) {
  while (!stop) {
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    // The connection that wakes the loop is itself accepted here; with stop set it is dropped
    // instead of being counted or served.
    if (ec || stop) continue;
    take(std::move(sock));
  }
}

// Wakes an accept loop blocked in accept() once its stop flag is set.
void wake_accept_loop(asio::io_context& io, const asio::ip::tcp::acceptor& acceptor) {
  // Setting the flag alone does not interrupt a blocking accept(), so a real connection is made.
  // Its error is ignored because this runs in destructors, which must not throw.
  boost::system::error_code ec;
  asio::ip::tcp::socket s(io);
  s.connect(acceptor.local_endpoint(), ec);
}

}  // namespace

struct FakeHttpService::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so port()
  // is valid and clients can connect even before the accept thread runs.
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop{false};
  mutable std::mutex m;
  std::condition_variable stopped;  // with m: wakes delayed answers at the stop
  std::map<std::string, FakeReply> replies;
  std::vector<SeenRequest> seen;
  std::thread thread;
  // Touched only by the accept thread until the destructor has joined it, so it needs no lock.
  std::vector<std::thread> sessions;
  std::atomic<size_t> accepted{0};

  // Sleeps up to `d`; false when the service stopped meanwhile.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stop;
    std::unique_lock lock(m);
    // wait_for gives the predicate's final value, true when stopped, hence the negation.
    return !stopped.wait_for(lock, d, [&] { return stop.load(); });
  }

  void serve(asio::ip::tcp::socket sock) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(sock, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // read_until may have fetched bytes past the blank line, so the text is cut there. A request
    // body is not looked at.
    head = head.substr(0, head.find("\r\n\r\n"));
    SeenRequest req;
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
    // "/a?x=1".
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t line = head.find("\r\n");
    // Each pass starts at the line break before a header. The last header has none after it,
    // because the cut above removed it, so it runs to the end of the text.
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(name, v == std::string::npos ? "" : h.substr(v));
      }
      line = next;
    }
    FakeReply reply{404, "text/plain", "not found"};
    {
      // The reply is copied, so a later set() does not affect this answer, and the request is
      // recorded before any delay, so a test can see it while the answer is pending. The lock must
      // be released before pause(), which takes the same mutex.
      std::lock_guard lock(m);
      if (auto it = replies.find(req.target); it != replies.end()) reply = it->second;
      seen.push_back(req);
    }
    if (!pause(reply.delay)) return;
    std::string resp;
    if (reply.raw) {
      // Sent exactly as given, with no status line, length or other header added, so a test can
      // script malformed or partial answers.
      resp = *reply.raw;
    } else {
      resp = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
             "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [k, v] : reply.headers) resp += k + ": " + v + "\r\n";
      resp += "Connection: close\r\n\r\n" + reply.body;
    }
    asio::write(sock, asio::buffer(resp), ec);
    // Keeps the connection open after the answer, for the hold time or until the service stops.
    pause(reply.hold);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  void loop() {
    accept_until_stopped(io, acceptor, stop, [this](asio::ip::tcp::socket sock) {
      ++accepted;
      sessions.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    });
  }
};

FakeHttpService::FakeHttpService() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->loop(); });
}

FakeHttpService::~FakeHttpService() {
  {
    // Setting the flag under the mutex keeps a session from testing it, missing the notification
    // and then sleeping out its full delay.
    std::lock_guard lock(impl_->m);
    impl_->stop = true;
  }
  impl_->stopped.notify_all();
  wake_accept_loop(impl_->io, impl_->acceptor);
  impl_->thread.join();
  // Safe to walk only after the accept thread has been joined, since that thread adds the entries.
  for (auto& t : impl_->sessions) t.join();
}

uint16_t FakeHttpService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpService::base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeHttpService::set(const std::string& target, FakeReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->replies[target] = std::move(reply);
}

std::vector<SeenRequest> FakeHttpService::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->seen;
}

void FakeHttpService::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->seen.clear();
}

size_t FakeHttpService::connections() const { return impl_->accepted.load(); }

struct BlackHole::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop{false};
  mutable std::mutex m;
  mutable std::condition_variable arrived;  // with m
  // Keeping the sockets here is what holds the clients' connections open; they close when the Impl
  // is destroyed.
  std::vector<asio::ip::tcp::socket> held;  // with m
  std::thread thread;

  void loop() {
    accept_until_stopped(io, acceptor, stop, [this](asio::ip::tcp::socket sock) {
      {
        std::lock_guard lock(m);
        held.push_back(std::move(sock));
      }
      arrived.notify_all();
    });
  }
};

BlackHole::BlackHole() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->loop(); });
}

BlackHole::~BlackHole() {
  impl_->stop = true;
  wake_accept_loop(impl_->io, impl_->acceptor);
  impl_->thread.join();
}

uint16_t BlackHole::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string BlackHole::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

size_t BlackHole::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->held.size();
}

bool BlackHole::wait_for_connections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  // True at once if enough connections are already held, false if the timeout passes first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->held.size() >= n; });
}

namespace {

// The arguments are taken by value so that the coroutine frame owns them, and the shared pointer
// keeps the client alive across the suspension.
boost::asio::awaitable<HttpGetReply> loopback_get_once(std::shared_ptr<server::HttpClient> client, std::string url,
                                                       HttpHeaders headers) {
  server::HttpFetchRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  auto fetch = client->fetch(std::move(req));
  auto r = co_await std::move(fetch);
  HttpGetReply reply;
  // A failed fetch sets only the error text; the other fields keep their defaults.
  if (!r) {
    reply.error = "网络请求失败";
    co_return reply;
  }
  reply.status = r->status;
  reply.body = std::move(r->body);
  for (const auto& [name, value] : r->headers)
    if (name == "content-type") {
      reply.content_type = value;
      break;
    }
  co_return reply;
}

}  // namespace

kv::HttpGet loopback_get() {
  server::HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(5);
  o.user_agent = "Korvane/0.2.8";
  std::shared_ptr<server::HttpClient> client = server::HttpClient::create(o).value();
  // Copies of the returned function share one client, which lives as long as the last copy or
  // running request.
  return [client](std::string url, HttpHeaders headers) {
    return loopback_get_once(client, std::move(url), std::move(headers));
  };
}

}  // namespace kvtest
