// The real server (AppState + router + listener) on an ephemeral loopback port, with a
// temporary data directory, plus small HTTP and WebSocket clients for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kvtest {

struct TestServerOptions {
  // Called on the options before the state is built (mock, dryRun, relayUrl, …).
  std::function<void(kv::server::ServerOptions&)> configure;
  // Files written into the data directory before start (relative path -> content).
  std::vector<std::pair<std::string, std::string>> files;
  // Bind address; "127.0.0.1" by default ("0.0.0.0" to test non-local peers).
  std::string bind_address = "127.0.0.1";
  bool start_background_tasks = false;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// One HTTP/1.1 request on a fresh connection to `host`:`port`, every wait bounded (a
// status of 0 and the reason in the body when no answer came). A Host header is added
// unless `headers` has one; a body goes with its Content-Length.
HttpResult http_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {},
                        const std::string& host = "127.0.0.1");

class TestServer {
 public:
  // `limits`: the serve loop's limits for unproven peers (the program's own when unset).
  explicit TestServer(TestServerOptions options = {}, std::optional<kv::server::HttpLimits> limits = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;
  const std::filesystem::path& data_dir() const;
  std::shared_ptr<kv::server::AppState> state() const;
  // The connections the server counts for the peer address `address`.
  size_t connections_from(const std::string& address) const;

  // One HTTP/1.1 request on a fresh connection to `host` (127.0.0.1 by default).
  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& host = "127.0.0.1") const;
  HttpResult get(const std::string& target) const { return request("GET", target); }
  // A JSON request (content-type application/json).
  HttpResult send_json(const std::string& method, const std::string& target, const std::string& json) const {
    return request(method, target, json, {{"content-type", "application/json"}});
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A blocking WebSocket client for tests (every wait bounded).
class WsClient {
 public:
  // Connects to ws://host:port{path}; throws std::runtime_error on failure. `headers` are
  // added to the opening handshake (an "Origin", as a page in a browser sends); a "Host"
  // among them replaces the one the client would send.
  WsClient(uint16_t port, const std::string& path, const std::string& host = "127.0.0.1",
           std::vector<std::pair<std::string, std::string>> headers = {});
  ~WsClient();
  void send(const std::string& text);
  // The next text frame, or nothing when none arrives in time (or the peer closed).
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Receives until a frame whose "type" is `type` arrives (others dropped), within timeout.
  std::optional<std::string> recv_type(const std::string& type,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  bool closed() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The table of the custom screens' source types and built-in packages, as the program
// assembles it (for the package reader and the built-in packages outside a server).
const kv::server::SourceViews& source_kinds();

}  // namespace kvtest
