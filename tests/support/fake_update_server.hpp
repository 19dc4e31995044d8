// A small HTTP server on an ephemeral loopback port that serves fixed answers by path,
// standing in for the release server of the updater (manifest, UI files, patches).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a Content-Length: the body ends when the connection closes.
  bool unannounced_length = false;
};

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base() const;
  // Serves `answer` at `path`; an unknown path answers 404.
  void set(const std::string& path, FakeAnswer answer);
  void set(const std::string& path, const std::string& body) { set(path, FakeAnswer{200, body, {}, false}); }
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void loop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex m_;
  // Shared, not copied per request: an answer may be large.
  std::map<std::string, std::shared_ptr<const FakeAnswer>> answers_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvtest
