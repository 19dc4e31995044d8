// A small outside service on a loopback port: fixed replies by request target (path and
// query), every request recorded, each connection served on a thread of its own; and a
// GET that goes to it through the real HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_get.hpp"

namespace kvtest {

struct FakeReply {
  FakeReply() = default;
  FakeReply(int status_, std::string content_type_, std::string body_,
            std::vector<std::pair<std::string, std::string>> headers_ = {},
            std::chrono::milliseconds delay_ = std::chrono::milliseconds(0), std::optional<std::string> raw_ = {},
            std::chrono::milliseconds hold_ = std::chrono::milliseconds(0))
      : status(status_), content_type(std::move(content_type_)), body(std::move(body_)), headers(std::move(headers_)),
        delay(delay_), raw(std::move(raw_)), hold(hold_) {}

  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // More header lines (for example Location).
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the service stops).
  std::chrono::milliseconds delay{0};
  // The whole answer as sent (status line, head and body), in place of the fields above.
  std::optional<std::string> raw;
  // Keeps the connection open this long after the answer was written.
  std::chrono::milliseconds hold{0};
};

struct SeenRequest {
  std::string target;                                       // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string header(const std::string& lower_name) const;
};

class FakeHttpService {
 public:
  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  uint16_t port() const;
  // The reply for one target; unknown targets get 404.
  void set(const std::string& target, FakeReply reply);
  std::vector<SeenRequest> requests() const;
  void clear_requests();
  // Connections accepted so far (each carries one request).
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A GET through the program's HTTP client (5-second limit); a request that gets no
// response reports "网络请求失败".
kv::HttpGet loopback_get();

// An outside service on a bad network: a loopback port that accepts every connection and
// never answers (nor closes), so that a request to it waits for its own time limit.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  uint16_t port() const;
  // Connections accepted so far.
  size_t connections() const;
  // Waits until at least `n` connections came; false when `timeout` passed first.
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest
