#include "server/lan_address.hpp"

#include <chrono>

#include "platform/network.hpp"

namespace kv::server {

const std::string& local_lan_ip() {
  // The route lookup costs a socket and three system calls; health polls and snapshot
  // bursts reuse the answer for a second, so a changed network shows up within one. Each
  // thread keeps its own answer: the server's threads never wait for each other here.
  thread_local std::string cached;
  thread_local std::chrono::steady_clock::time_point taken{};
  const auto now = std::chrono::steady_clock::now();
  if (cached.empty() || now - taken >= std::chrono::seconds(1)) {
    cached = platform::primary_ipv4_address().value_or("127.0.0.1");
    taken = now;
  }
  return cached;
}

std::vector<std::string> local_lan_address(uint16_t port) {
  return {"ws://" + local_lan_ip() + ":" + std::to_string(port) + "/ws/glasses"};
}

}  // namespace kv::server
