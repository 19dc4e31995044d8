// Fan-out of one change to many control-panel connections: N WebSocket clients on /ws/ui,
// one to-do created through POST /api/todos, the time until the last client holds the new
// snapshot (median over the changes), and the server's resident memory per idle client.
// The server runs in a child process so that its memory is measured alone.
//
//   ws_fanout_bench [clients=500] [changes=20]
// FANOUT_IO_THREADS sets the server's io threads (4 by default, what the runtime picks on a
// machine with four or more cores).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/random.hpp"
#include "dock/app_state.hpp"
#include "dock/routes.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/http_server.hpp"
#include "server/runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

[[noreturn]] void run_server(int port_pipe, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const char* threads = std::getenv("FANOUT_IO_THREADS");
  auto runtime = std::make_shared<kv::server::Runtime>(threads ? static_cast<unsigned>(std::atoi(threads)) : 4, 4);
  runtime->start();
  auto bound = kv::server::HttpServer::bind(*runtime, "127.0.0.1", 0);
  if (!bound.ok()) std::exit(2);
  auto server = std::move(bound).value();
  kv::server::ServerOptions o;
  o.dataDir = dir;
  o.serverName = "bench";
  o.loadCodexHistory = false;
  o.network = false;
  o.port = server->port();
  auto state = kv::dock::app_state_new(std::move(o), runtime);
  if (!state.ok()) std::exit(3);
  server->start(*state, kv::dock::build_router());
  const uint16_t port = server->port();
  if (write(port_pipe, &port, sizeof port) != sizeof port) std::exit(4);
  for (;;) pause();
}

uint64_t revision_of(std::string_view text) {
  auto p = text.find("\"revision\":");
  if (p == std::string_view::npos) return 0;
  uint64_t v = 0;
  for (size_t i = p + 11; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

struct Client {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::atomic<uint64_t> revision{0};
  std::atomic<size_t> bytes{0};
  Clock::time_point seenAt;
  explicit Client(asio::io_context& io) : ws(io) {}
  void read() {
    ws.async_read(buffer, [this](boost::system::error_code ec, size_t) {
      if (ec) return;
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text.rfind("{\"type\":\"dock.snapshot\"", 0) == 0) {
        seenAt = Clock::now();
        bytes.store(text.size());
        revision.store(revision_of(text));
      }
      buffer.consume(buffer.size());
      read();
    });
  }
};

bool post_todo(uint16_t port, int i) {
  asio::io_context io;
  beast::tcp_stream s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  http::request<http::string_body> req{http::verb::post, "/api/todos", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = "{\"title\":\"bench " + std::to_string(i) + "\"}";
  req.prepare_payload();
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  return !ec && res.result_int() == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 500;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 20;

  const auto dir = std::filesystem::temp_directory_path() / ("korvane-fanout-" + kv::platform::random_alnum(8));
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_server(fds[1], dir);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_before = rss_kib(child);

  asio::io_context io;
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>(io);
    beast::get_lowest_layer(c->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    c->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/ui");
    c->read();
    all.push_back(std::move(c));
  }
  // The clients' side runs on several threads so that reading does not limit the figure.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> net;
  for (int i = 0; i < 3; ++i) net.emplace_back([&] { io.run(); });
  auto wait_all = [&](uint64_t rev, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      bool done = std::all_of(all.begin(), all.end(), [&](auto& c) { return c->revision.load() >= rev; });
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };
  wait_all(1, Clock::now() + std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = rss_kib(child);

  std::vector<double> ms, post_ms, first_ms;
  for (int i = 0; i < changes; ++i) {
    uint64_t current = 0;
    for (auto& c : all) current = std::max(current, c->revision.load());
    const auto start = Clock::now();
    if (!post_todo(port, i)) {
      std::cerr << "POST failed\n";
      break;
    }
    post_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!wait_all(current + 1, Clock::now() + std::chrono::seconds(10))) {
      std::cerr << "not every client got the snapshot\n";
      break;
    }
    Clock::time_point last = start;
    Clock::time_point first = Clock::time_point::max();
    for (auto& c : all) {
      last = std::max(last, c->seenAt);
      first = std::min(first, c->seenAt);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(last - start).count());
    first_ms.push_back(std::chrono::duration<double, std::milli>(first - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? -1 : ms[ms.size() / 2];
  std::printf("snapshot frame %zu bytes; median POST round trip (save included) %.2f ms, first client %.2f ms\n",
              all.empty() ? size_t{0} : all.front()->bytes.load(), median_of(post_ms), median_of(first_ms));
  std::printf("clients %d, changes %zu: median %.2f ms until the last client has the snapshot (min %.2f, max %.2f)\n",
              clients, ms.size(), median, ms.empty() ? -1 : ms.front(), ms.empty() ? -1 : ms.back());
  std::printf("server resident memory: %ld KiB before, %ld KiB with the clients, %.1f KiB per client\n", rss_before,
              rss_after, static_cast<double>(rss_after - rss_before) / clients);

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  io.stop();
  for (auto& t : net) t.join();
  return 0;
}
