// Outbound requests held by a service that never answers, against a running program.
//
//   outbound_bench PROGRAM [COUNT...]
//
// Starts PROGRAM headless on a fresh data folder with its place search pointed at a "black
// hole" in this process (a loopback port that accepts and never answers). For each COUNT
// (default: 0 1 200), in turn, it sends place searches for distinct names until COUNT are
// in flight, waits until the black hole holds them (at most 5 s: a program that queues its
// transfers holds fewer), and prints one row: the transfers held, the program's threads
// and resident memory, and the round trip of GET / (the first one, and the median and
// slowest of 20; a round trip is given up after 15 s, and then the row's others too). The
// transfers stay held through the row; the program's own time limit for them is 10 s, so
// each row is measured within that.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/process.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts and holds every connection; answers nothing.
class BlackHole {
 public:
  BlackHole() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) continue;
        std::lock_guard lock(m_);
        held_.push_back(std::move(s));
        cv_.notify_all();
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t wait_for(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return held_.size() >= n; });
    return held_.size();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

long status_field(int64_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string name(field);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size(), name) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  return -1;
}

// One GET / on a fresh connection; its round trip in ms, or -1 when it failed or took
// longer than 15 s.
double get_root_ms(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  bool ok = false;
  const auto start = Clock::now();
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(s, asio::buffer(req), [&](boost::system::error_code ec2, size_t) {
      if (ec2) return;
      http::async_read(s, buf, res, [&](boost::system::error_code ec3, size_t) { ok = !ec3 && res.result_int() == 200; });
    });
  });
  io.run_for(std::chrono::seconds(15));
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: outbound_bench PROGRAM [COUNT...]\n");
    return 2;
  }
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {0, 1, 200};
  std::sort(counts.begin(), counts.end());

  BlackHole hole;
  const fs::path data = fs::temp_directory_path() / ("outbound-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);
  kv::platform::Command cmd;
  cmd.program = argv[1];
  cmd.args = {"--headless"};
  const std::string hole_url = "http://127.0.0.1:" + std::to_string(hole.port());
  cmd.extra_env = {{"KORVANE_PORT", "0"},
                   {"KORVANE_DATA_DIR", data.string()},
                   {"KORVANE_GEOCODING_URL", hole_url},
                   {"KORVANE_OTA_URL", "http://127.0.0.1:1/ota-manifest.json"}};
  cmd.stdout_mode = kv::platform::OutputMode::Discard;
  auto spawned = kv::platform::ChildProcess::spawn(cmd);
  if (!spawned.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], spawned.error().full().c_str());
    return 1;
  }
  kv::platform::ChildProcess program = std::move(spawned).value();
  std::string err;
  char buf[512];
  while (err.find("按 Ctrl+C 停止") == std::string::npos) {
    auto n = program.read_stderr(buf);
    if (!n || *n == 0) break;
    err.append(buf, *n);
  }
  const std::string marker = "http://127.0.0.1:";
  const size_t at = err.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "the program did not start:\n%s\n", err.c_str());
    return 1;
  }
  const auto port = static_cast<uint16_t>(std::stoul(err.substr(at + marker.size())));
  for (int i = 0; i < 100 && get_root_ms(port) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf("%-14s %8s %10s %14s %14s %14s\n", "held", "threads", "RSS (MiB)", "GET / first", "GET / median",
              "GET / max");
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> requests;  // kept open: each holds its search
  size_t sent = 0;
  for (size_t want : counts) {
    for (; sent < want; ++sent) {
      auto s = std::make_unique<tcp::socket>(io);
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      const std::string req = "GET /api/weather/search?q=place" + std::to_string(sent) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      asio::write(*s, asio::buffer(req));
      requests.push_back(std::move(s));
    }
    const size_t held = hole.wait_for(want, std::chrono::seconds(5));
    const long threads = status_field(program.pid(), "Threads:");
    const long rss_kib = status_field(program.pid(), "VmRSS:");
    std::vector<double> ms;
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
      const double t = get_root_ms(port);
      if (t < 0) failed = true;
      else ms.push_back(t);
    }
    char first[32] = "> 15 s", median[32] = "> 15 s", slowest[32] = "> 15 s";
    if (!ms.empty()) std::snprintf(first, sizeof first, "%.2f ms", ms.front());
    if (!ms.empty() && !failed) {
      std::sort(ms.begin(), ms.end());
      std::snprintf(median, sizeof median, "%.2f ms", ms[ms.size() / 2]);
      std::snprintf(slowest, sizeof slowest, "%.2f ms", ms.back());
    }
    char held_text[32];
    std::snprintf(held_text, sizeof held_text, "%zu of %zu", held, want);
    std::printf("%-14s %8ld %10.1f %14s %14s %14s\n", held_text, threads, static_cast<double>(rss_kib) / 1024.0, first,
                median, slowest);
    std::fflush(stdout);
  }
  program.kill_group();
  (void)program.wait();
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
