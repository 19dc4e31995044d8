#include "server/lan_address.hpp"

#include <chrono>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::server {

namespace {

std::string discover_lan_address() {
  // A UDP "connect" only picks the route and the source address; nothing is sent.
  std::string addr = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    dst.sin_addr.s_addr = htonl(0x08080808u);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) addr = buf;
    }
    ::close(fd);
  }
  return addr;
}

}  // namespace

std::vector<std::string> local_lan_address(uint16_t port) {
  // The route lookup costs a socket and three system calls; health polls and snapshot
  // bursts reuse the answer for a second, so a changed network shows up within one.
  static std::mutex m;
  static std::string cached;
  static std::chrono::steady_clock::time_point taken{};
  const auto now = std::chrono::steady_clock::now();
  std::string addr;
  {
    std::lock_guard lock(m);
    if (!cached.empty() && now - taken < std::chrono::seconds(1)) addr = cached;
  }
  if (addr.empty()) {
    addr = discover_lan_address();
    std::lock_guard lock(m);
    cached = addr;
    taken = now;
  }
  return {"ws://" + addr + ":" + std::to_string(port) + "/ws/glasses"};
}

}  // namespace kv::server
