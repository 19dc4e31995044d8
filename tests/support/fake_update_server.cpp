/*
 * Answers HTTP requests one after another on a single thread with blocking calls, looking up each
 * path in a table that tests may change at any time. The table and the request log share one
 * mutex, which is released before anything is sent.
 */
#include "support/fake_update_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace kvtest {

namespace asio = boost::asio;

struct FakeUpdateServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeUpdateServer::FakeUpdateServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { loop(); });
}

// The thread may be blocked in accept, so a throwaway connection wakes it. stop_ must be set
// first, or the loop would go on to wait for a request on that connection.
FakeUpdateServer::~FakeUpdateServer() {
  stop_ = true;
  boost::system::error_code ec;
  asio::ip::tcp::socket s(impl_->io);
  s.connect(impl_->acceptor.local_endpoint(), ec);
  thread_.join();
}

std::string FakeUpdateServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpdateServer::set(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(m_);
  // Replacing an answer leaves one being sent intact, since the loop holds its own shared pointer.
  answers_[path] = std::make_shared<const FakeAnswer>(std::move(answer));
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void FakeUpdateServer::loop() {
  while (!stop_) {
    asio::ip::tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec || stop_) continue;
    asio::streambuf buf;
    asio::read_until(sock, buf, "\r\n\r\n", ec);
    if (ec) continue;
    std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const size_t sp = req.find(' ');
    // For "GET /a.json HTTP/1.1" the spaces are at 3 and 11, so this takes 7 characters from 4:
    // "/a.json". A query string stays part of the path.
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::shared_ptr<const FakeAnswer> found = std::make_shared<const FakeAnswer>(FakeAnswer{404, "not found", {}, false});
    {
      std::lock_guard lock(m_);
      requests_.push_back(path);
      if (auto it = answers_.find(path); it != answers_.end()) found = it->second;
    }
    const FakeAnswer& a = *found;
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // Without this header the client finds the end of the body only by the connection closing.
    if (!a.unannounced_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    asio::write(sock, asio::buffer(head), ec);
    if (!ec) asio::write(sock, asio::buffer(a.body), ec);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
}

}  // namespace kvtest
