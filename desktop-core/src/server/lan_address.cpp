#include "server/lan_address.hpp"

#include <chrono>
#include <mutex>

#include "platform/network.hpp"

namespace kv::server {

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
    addr = platform::primary_ipv4_address().value_or("127.0.0.1");
    std::lock_guard lock(m);
    cached = addr;
    taken = now;
  }
  return {"ws://" + addr + ":" + std::to_string(port) + "/ws/glasses"};
}

}  // namespace kv::server
