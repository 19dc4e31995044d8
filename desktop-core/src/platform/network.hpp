// The addresses this machine answers on, as the system lists its network interfaces, and
// the one it reaches other machines from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kv::platform {

// Every IPv4 and IPv6 address of an interface that is up (loopback ones included); empty
// when the list cannot be read.
std::vector<boost::asio::ip::address> interface_addresses();

// The longest queue of not yet accepted connections the system grants a listener
// (net.core.somaxconn; SOMAXCONN when that cannot be read).
int listen_backlog();

// The IPv4 address this machine sends from on its default route ("192.168.1.20"); nothing
// when there is no such route. Learning it sends nothing over the network.
std::optional<std::string> primary_ipv4_address();

}  // namespace kv::platform
