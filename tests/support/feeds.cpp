/*
 * Sets up the conditions that feed tests need (environment, outbound client, screens, background
 * loops) and reads back their effect. Setup steps that fail throw, so a test does not run on with
 * a half-prepared server.
 */
#include "support/feeds.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "json/parse.hpp"
#include "server/http_client.hpp"

namespace kvtest {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. A variable that was set but empty is
  // restored as empty, not unset.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

TestServerOptions online_server(bool background_tasks) {
  TestServerOptions o;
  o.configure = [](kv::server::ServerOptions& so) { so.network = true; };
  o.start_background_tasks = background_tasks;
  return o;
}

void shorten_outbound_limit(const TestServer& server, std::chrono::milliseconds limit) {
  // Works on a copy of the options and reuses the engine. If creation fails, the old client stays
  // in place.
  kv::server::HttpClientOptions o = server.state()->http->options();
  o.total_timeout = limit;
  auto client = kv::server::HttpClient::create(std::move(o), server.state()->http->engine());
  if (!client.ok()) throw std::runtime_error("http client: " + client.error().full());
  server.state()->http = std::move(client).value();
}

void place_custom_screens(const TestServer& server, const std::vector<std::string>& package_ids) {
  std::string body = "[";
  // Screens stand 40 degrees apart: three ids get -40, 0 and 40.
  int yaw = -40;
  for (const auto& id : package_ids) {
    if (body.size() > 1) body += ",";
    body += R"({"id":"s-)" + id + R"(","kind":"custom","yawDeg":)" + std::to_string(yaw) +
            R"(,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4,"customId":")" + id + "\"}";
    yaw += 40;
  }
  body += "]";
  auto r = server.send_json("PUT", "/api/screens", body);
  if (r.status != 200) throw std::runtime_error("PUT /api/screens: " + std::to_string(r.status) + " " + r.body);
}

std::vector<std::string> active_feeds(const TestServer& server) {
  auto r = server.get("/api/health");
  auto v = kv::json::parse(r.body);
  if (!v.ok()) throw std::runtime_error("health is not JSON: " + r.body);
  std::vector<std::string> out;
  // A missing or non-array list gives an empty result, and entries that are not strings are
  // skipped.
  if (const auto* feeds = v->find("activeFeeds"); feeds != nullptr && feeds->is_array())
    for (const auto& f : feeds->as_array())
      if (f.is_string()) out.push_back(f.as_string());
  return out;
}

// The count includes this object's own hold. With one other holder it is 2, rises to 3 while the
// loop keeps a copy, and is back at 2 when the loop lets go.
BackgroundLoop::BackgroundLoop(const TestServer& server, const Spawn& spawn)
    : state_(server.state()), holders_(state_.use_count()) {
  spawn(state_, handle_);
}

BackgroundLoop::~BackgroundLoop() {
  handle_.abort();
  // The loop's own hold on the state goes when it ends.
  wait_until([&] { return state_.use_count() <= holders_; });
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout checks once.
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kvtest
