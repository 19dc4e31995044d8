// The addresses this machine answers on, as the system lists its network interfaces.
#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kv::platform {

// Every IPv4 and IPv6 address of an interface that is up (loopback ones included); empty
// when the list cannot be read.
std::vector<boost::asio::ip::address> interface_addresses();

// The longest queue of not yet accepted connections the system grants a listener
// (net.core.somaxconn; SOMAXCONN when that cannot be read).
int listen_backlog();

}  // namespace kv::platform
