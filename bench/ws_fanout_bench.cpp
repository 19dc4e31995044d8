// Client side of the benchmarks against a running program (bench/http_bench.sh drives it).
//
//   ws_fanout_bench fanout PORT CLIENTS CHANGES [PID]
//       CLIENTS WebSocket clients on /ws/ui; CHANGES to-do PATCHes one after the other.
//       Prints the median PATCH round trip (the save included), the median time until the
//       first and the last client hold the new snapshot, and (with PID) the server's
//       resident memory per idle client.
//   ws_fanout_bench load PORT CLIENTS SECONDS INTERVAL_MS
//       CLIENTS clients on /ws/ui and one to-do PATCH every INTERVAL_MS for SECONDS (the
//       background of a latency run).
//   ws_fanout_bench start PORT PROGRAM [ARGS...]
//       Starts PROGRAM and prints the time until GET /api/health first answers 200, and
//       its resident memory (whole and anonymous) a moment later; then ends it.
//   ws_fanout_bench burst PORT PID ws [ROUNDS [CLIENTS]]
//   ws_fanout_bench burst PORT PID body [COUNT]
//   ws_fanout_bench burst PORT PID lan-body ADDRESS [COUNT]
//       The server's resident memory before a burst, at its height and 10 s after it is
//       over: ROUNDS (5) runs of CLIENTS (1000) /ws/ui clients that connect, get the
//       snapshot and leave; COUNT (200) local writes of a 2 MiB body at once; COUNT (240)
//       connections from ADDRESS (this machine's address on the network) that each send a
//       2 MiB body to GET /api/health.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

uint64_t revision_of(std::string_view text) {
  auto p = text.find("\"revision\":");
  if (p == std::string_view::npos) return 0;
  uint64_t v = 0;
  for (size_t i = p + 11; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One kept-alive HTTP connection.
struct HttpConn {
  asio::io_context io;
  beast::tcp_stream s{io};
  uint16_t port;
  explicit HttpConn(uint16_t p) : port(p) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  int request(http::verb verb, const std::string& target, const std::string& body, std::string* out = nullptr) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(s, req, ec);
    if (ec) return -1;
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res, ec);
    if (ec) return -1;
    if (out) *out = res.body();
    return static_cast<int>(res.result_int());
  }
};

// A to-do to change, created once.
std::string make_todo(HttpConn& c) {
  std::string body;
  if (c.request(http::verb::post, "/api/todos", "{\"title\":\"bench\"}", &body) != 200) return {};
  auto p = body.find("\"id\":\"");
  if (p == std::string::npos) return {};
  auto e = body.find('"', p + 6);
  return body.substr(p + 6, e - p - 6);
}

// The clients' side: plain sockets read by a few epoll threads, so that reading costs
// little and does not limit the figure. Each client parses the server's frames (unmasked,
// never fragmented) from its own buffer and notes when a "dock.snapshot" arrived.
struct Client {
  int fd = -1;
  std::string buffer;
  std::atomic<uint64_t> revision{0};
  std::atomic<size_t> bytes{0};
  std::atomic<int64_t> seenAt{0};

  // Takes every whole frame in the buffer.
  void take_frames() {
    size_t at = 0;
    for (;;) {
      if (buffer.size() - at < 2) break;
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      uint64_t len = b[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (buffer.size() - at < 4) break;
        len = (uint64_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (len == 127) {
        if (buffer.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        head = 10;
      }
      if (buffer.size() - at < head + len) break;
      const std::string_view text(buffer.data() + at + head, len);
      if ((b[0] & 0x0f) == 1 && text.rfind("{\"type\":\"dock.snapshot\"", 0) == 0) {
        seenAt.store(now_ns());
        bytes.store(text.size());
        revision.store(revision_of(text));
      }
      at += head + len;
    }
    buffer.erase(0, at);
  }
};

// Connects and upgrades one client on /ws/ui; the bytes after the handshake's answer stay
// in its buffer.
bool open_client(Client& c, uint16_t port) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string req = "GET /ws/ui HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string in;
  char chunk[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in.append(chunk, static_cast<size_t>(n));
    end = in.find("\r\n\r\n");
  }
  if (in.rfind("HTTP/1.1 101", 0) != 0) return false;
  c.buffer = in.substr(end + 4);
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  c.take_frames();
  return true;
}

struct Clients {
  static constexpr int kThreads = 4;
  std::vector<std::unique_ptr<Client>> all;
  std::vector<int> epolls;
  std::vector<std::thread> net;
  std::atomic<bool> stop{false};

  bool open(uint16_t port, int n) {
    for (int i = 0; i < kThreads; ++i) epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>();
      if (!open_client(*c, port)) {
        std::cerr << "client " << i << ": " << std::strerror(errno) << "\n";
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      ::epoll_ctl(epolls[static_cast<size_t>(i % kThreads)], EPOLL_CTL_ADD, c->fd, &ev);
      all.push_back(std::move(c));
    }
    for (int ep : epolls) net.emplace_back([this, ep] { run(ep); });
    return true;
  }
  void run(int ep) {
    epoll_event events[64];
    char chunk[65536];
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Client*>(events[i].data.ptr);
        for (;;) {
          const ssize_t got = ::recv(c->fd, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          c->buffer.append(chunk, static_cast<size_t>(got));
          if (static_cast<size_t>(got) < sizeof chunk) break;
        }
        c->take_frames();
      }
    }
  }
  uint64_t newest() const {
    uint64_t r = 0;
    for (auto& c : all) r = std::max(r, c->revision.load());
    return r;
  }
  bool wait_all(uint64_t rev, Clock::time_point deadline) const {
    while (Clock::now() < deadline) {
      if (std::all_of(all.begin(), all.end(), [&](auto& c) { return c->revision.load() >= rev; })) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }
  ~Clients() {
    stop.store(true);
    for (auto& t : net) t.join();
    for (auto& c : all) ::close(c->fd);
    for (int ep : epolls) ::close(ep);
  }
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1.0 : v[v.size() / 2];
}

int fanout(uint16_t port, int clients, int changes, pid_t pid) {
  const long rss_before = pid > 0 ? status_kib(pid, "VmRSS:") : -1;
  Clients cs;
  if (!cs.open(port, clients)) return 1;
  cs.wait_all(1, Clock::now() + std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_after = pid > 0 ? status_kib(pid, "VmRSS:") : -1;

  HttpConn http(port);
  const std::string id = make_todo(http);
  if (id.empty()) {
    std::cerr << "no to-do made\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> last_ms, first_ms, patch_ms;
  for (int i = 0; i < changes; ++i) {
    const uint64_t current = cs.newest();
    const int64_t start = now_ns();
    const std::string body = std::string("{\"done\":") + (i % 2 == 0 ? "true" : "false") + "}";
    if (http.request(http::verb::patch, "/api/todos/" + id, body) != 200) {
      std::cerr << "PATCH failed\n";
      return 1;
    }
    patch_ms.push_back(static_cast<double>(now_ns() - start) / 1e6);
    if (!cs.wait_all(current + 1, Clock::now() + std::chrono::seconds(10))) {
      std::cerr << "not every client got the snapshot\n";
      return 1;
    }
    int64_t last = start, first = INT64_MAX;
    for (auto& c : cs.all) {
      last = std::max(last, c->seenAt.load());
      first = std::min(first, c->seenAt.load());
    }
    last_ms.push_back(static_cast<double>(last - start) / 1e6);
    first_ms.push_back(static_cast<double>(first - start) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::printf("clients %d, changes %zu, frame %zu bytes: PATCH round trip %.2f ms, first client %.2f ms, "
              "last client %.2f ms (medians)\n",
              clients, patch_ms.size(), cs.all.front()->bytes.load(), median_of(patch_ms), median_of(first_ms),
              median_of(last_ms));
  if (pid > 0)
    std::printf("server resident memory: %ld KiB before, %ld KiB with the clients, %.1f KiB per client\n", rss_before,
                rss_after, static_cast<double>(rss_after - rss_before) / clients);
  // Machine-readable line for the driver script.
  std::printf("RESULT patch_ms=%.3f first_ms=%.3f last_ms=%.3f\n", median_of(patch_ms), median_of(first_ms),
              median_of(last_ms));
  return 0;
}

int load(uint16_t port, int clients, int seconds, int interval_ms) {
  Clients cs;
  if (!cs.open(port, clients)) return 1;
  cs.wait_all(1, Clock::now() + std::chrono::seconds(30));
  HttpConn http(port);
  const std::string id = make_todo(http);
  if (id.empty()) return 1;
  std::printf("READY\n");
  std::fflush(stdout);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  int i = 0, made = 0;
  while (Clock::now() < end) {
    const std::string body = std::string("{\"done\":") + (i++ % 2 == 0 ? "true" : "false") + "}";
    if (http.request(http::verb::patch, "/api/todos/" + id, body) == 200) ++made;
    next += std::chrono::milliseconds(interval_ms);
    std::this_thread::sleep_until(next);
  }
  std::printf("changes made: %d\n", made);
  return 0;
}

bool health_ok(uint16_t port) {
  try {
    HttpConn c(port);
    return c.request(http::verb::get, "/api/health", "") == 200;
  } catch (const std::exception&) {
    return false;
  }
}

int start(uint16_t port, char** argv) {
  const auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    // Its own process group, so that the end reaches its workers too (nginx).
    setpgid(0, 0);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  while (!health_ok(port)) {
    if (waitpid(child, nullptr, WNOHANG) == child) {
      std::cerr << "the program ended before it answered\n";
      return 1;
    }
    if (Clock::now() - t0 > std::chrono::seconds(20)) {
      kill(child, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long rss = status_kib(child, "VmRSS:"), anon = status_kib(child, "RssAnon:");
  std::printf("RESULT start_ms=%.2f rss_kib=%ld anon_kib=%ld\n", ms, rss, anon);
  kill(-child, SIGTERM);
  waitpid(child, nullptr, 0);
  // Whatever of the group is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(-child, SIGKILL);
  return 0;
}

// ---- memory after bursts ----

// Samples the resident memory of `pid` every 20 ms while it runs; keeps the highest.
struct PeakWatch {
  pid_t pid;
  std::atomic<long> peak{0};
  std::atomic<bool> stop{false};
  std::thread t;
  explicit PeakWatch(pid_t p) : pid(p) {
    t = std::thread([this] {
      while (!stop.load()) {
        peak.store(std::max(peak.load(), status_kib(pid, "VmRSS:")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakWatch() {
    stop.store(true);
    t.join();
  }
};

// One connection that sends `head` and `body_size` bytes of body ('{"x":"aaa…"}' when
// json), then reads the answer's status line; -1 when the connection failed or was closed.
int send_body(const std::string& from, const std::string& to, uint16_t port, const std::string& head,
              size_t body_size, bool json) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (!from.empty()) {
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  std::string body(body_size, 'a');
  if (json && body_size >= 8) {
    body.replace(0, 6, "{\"x\":\"");
    body.replace(body_size - 2, 2, "\"}");
  }
  const std::string out = head + "Content-Length: " + std::to_string(body_size) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char answer[64] = {};
  const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  if (got < 12) return -1;
  return std::atoi(answer + 9);
}

int burst(uint16_t port, pid_t pid, const std::string& kind, int argc, char** argv) {
  // Warm: the first requests and one session have run, as in a program that is in use.
  {
    HttpConn http(port);
    http.request(http::verb::get, "/api/state", "");
    Clients one;
    if (!one.open(port, 1)) return 1;
    one.wait_all(1, Clock::now() + std::chrono::seconds(10));
  }
  // The background loops' first rounds (which may open libcurl) are over.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long before = status_kib(pid, "VmRSS:");
  const long anon_before = status_kib(pid, "RssAnon:");
  long peak = 0;
  int ok = 0, refused = 0;
  {
    PeakWatch watch(pid);
    if (kind == "ws") {
      const int rounds = argc > 0 ? std::atoi(argv[0]) : 5;
      const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
      for (int r = 0; r < rounds; ++r) {
        Clients cs;
        if (!cs.open(port, clients)) return 1;
        if (cs.wait_all(1, Clock::now() + std::chrono::seconds(30))) ok += clients;
      }
    } else if (kind == "body" || kind == "lan-body") {
      const bool lan = kind == "lan-body";
      if (lan && argc < 1) return 2;
      const std::string address = lan ? argv[0] : "127.0.0.1";
      const int count = argc > (lan ? 1 : 0) ? std::atoi(argv[lan ? 1 : 0]) : (lan ? 240 : 200);
      const std::string head = lan ? "GET /api/health HTTP/1.1\r\nHost: " + address + "\r\n"
                                   : "PUT /api/layout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
      std::vector<std::thread> threads;
      std::atomic<int> good{0}, bad{0};
      for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
          (void)i;
          const int status = send_body(lan ? address : "", address, port, head, 2 * 1024 * 1024 - 16, !lan);
          (status > 0 ? good : bad).fetch_add(1);
        });
      }
      for (auto& t : threads) t.join();
      ok = good.load();
      refused = bad.load();
    } else {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = watch.peak.load();
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after = status_kib(pid, "VmRSS:");
  const long anon_after = status_kib(pid, "RssAnon:");
  std::printf("burst %s: %d answered, %d refused or closed; resident memory %.1f MB before, %.1f MB at the height, "
              "%.1f MB 10 s after (%+.1f MB; anonymous %+.1f MB)\n",
              kind.c_str(), ok, refused, before / 1024.0, peak / 1024.0, after / 1024.0, (after - before) / 1024.0,
              (anon_after - anon_before) / 1024.0);
  std::printf("RESULT before_kib=%ld peak_kib=%ld after_kib=%ld anon_before_kib=%ld anon_after_kib=%ld\n", before,
              peak, after, anon_before, anon_after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "fanout" && argc >= 5)
      return fanout(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                    argc > 5 ? std::atoi(argv[5]) : 0);
    if (mode == "load" && argc >= 6)
      return load(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                  std::atoi(argv[5]));
    if (mode == "start" && argc >= 4) return start(static_cast<uint16_t>(std::atoi(argv[2])), argv + 3);
    if (mode == "burst" && argc >= 5)
      return burst(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], argc - 5, argv + 5);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: ws_fanout_bench fanout PORT CLIENTS CHANGES [PID] | load PORT CLIENTS SECONDS INTERVAL_MS |"
               " start PORT PROGRAM [ARGS...] | burst PORT PID ws|body|lan-body [ADDRESS] [N...]\n";
  return 2;
}
