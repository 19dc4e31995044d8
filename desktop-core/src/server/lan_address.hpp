// The address the glasses reach this computer at on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::server {

// ["ws://{lan address}:{port}/ws/glasses"], 127.0.0.1 when no address can be learned.
std::vector<std::string> local_lan_address(uint16_t port);
// The address alone ("127.0.0.1" when none can be learned), looked up at most once a second
// by each thread; the reference stays valid on this thread until its next call.
const std::string& local_lan_ip();

}  // namespace kv::server
