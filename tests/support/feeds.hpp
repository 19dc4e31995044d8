// Helpers for the data-feed tests: environment settings for the duration of a test, a
// server that may fetch (with a short time limit on its outbound client), placing custom
// screens through PUT /api/screens, the active-feeds list and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "support/test_server.hpp"

namespace kvtest {

// Sets an environment variable until the end of the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The reply given only after `delay`.
inline FakeReply delayed(FakeReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

// Options of a server whose outside fetches are switched on.
TestServerOptions online_server(bool background_tasks = false);

// Gives the server's shared outbound client a whole-request limit of `limit` (the
// program's own options otherwise), so that time-outs are quick to test.
void shorten_outbound_limit(const TestServer& server, std::chrono::milliseconds limit);

// PUT /api/screens with one custom screen per package id, at most three (an empty list
// removes all).
void place_custom_screens(const TestServer& server, const std::vector<std::string>& package_ids);

// "activeFeeds" of GET /api/health.
std::vector<std::string> active_feeds(const TestServer& server);

// One background loop of the server, spawned on its runtime for the scope's duration
// (the whole set of loops is what TestServerOptions::start_background_tasks starts).
class BackgroundLoop {
 public:
  using Spawn = std::function<void(std::shared_ptr<kv::server::AppState>, kv::server::TaskHandle&)>;
  BackgroundLoop(const TestServer& server, const Spawn& spawn);
  // Stops the loop and waits (bounded) until it has let go of the state.
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

 private:
  std::shared_ptr<kv::server::AppState> state_;
  long holders_;  // the holds on the state before the loop started
  kv::server::TaskHandle handle_;
};

// Polls `done` until it holds or `timeout` passes; gives its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace kvtest
