// The address the glasses reach this computer at on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::server {

// ["ws://{lan address}:{port}/ws/glasses"], 127.0.0.1 when no address can be learned.
std::vector<std::string> local_lan_address(uint16_t port);

}  // namespace kv::server
