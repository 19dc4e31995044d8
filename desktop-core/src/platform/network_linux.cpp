/*
 * Asks the kernel for the machine's addresses and its listen queue limit, through getifaddrs,
 * /proc and a socket that is never written to. The three functions share no state and report no
 * errors: a failed step ends in an empty list, SOMAXCONN or nothing.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kv::platform {

std::vector<boost::asio::ip::address> interface_addresses() {
  namespace ip = boost::asio::ip;
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, and ifa_addr is then null.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // A link-local IPv6 address is ambiguous without its scope id, which tells the interface it
      // belongs to.
      out.emplace_back(ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

int listen_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::string text;
  if (in >> text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole word must be a number from 1 to 2147483647: "4096" is taken, "0" and "12x" fall
    // through to SOMAXCONN.
    if (end != text.c_str() && *end == '\0' && v > 0 && v <= 0x7fffffff) return static_cast<int>(v);
  }
  return SOMAXCONN;
}

std::optional<std::string> primary_ipv4_address() {
  // A UDP "connect" only picks the route and the source address; nothing is sent.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> addr;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  dst.sin_addr.s_addr = htonl(0x08080808u);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: connect makes the kernel choose the source address by its routes, and only
  // then can getsockname read it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) addr = buf;
  }
  ::close(fd);
  return addr;
}

}  // namespace kv::platform
