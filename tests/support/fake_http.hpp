// A small outside service on a loopback port: fixed replies by request target (path and
// query), every request recorded; and a GET that goes to it through the real HTTP client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_get.hpp"

namespace kvtest {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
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
  // The reply for one target; unknown targets get 404.
  void set(const std::string& target, FakeReply reply);
  std::vector<SeenRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A GET through the program's HTTP client (5-second limit); a request that gets no
// response reports "网络请求失败".
kv::HttpGet loopback_get();

}  // namespace kvtest
