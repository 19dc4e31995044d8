// What the server grants other machines before they have proven anything: the caps on
// their connections (all of them together, and per address), counted from the accept until
// the connection is forgotten. Loopback connections are never counted or refused.
#include "server/http_server_impl.hpp"

namespace kv::server {

bool is_local_peer(const std::optional<tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto addr = PeerTable::plain(peer->address());
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  if (addr.is_v6()) return addr.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

void HttpServer::set_limits(HttpLimits limits) { impl_->limits = limits; }

size_t HttpServer::connections_from(const std::string& address) const {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (ec) return 0;
  std::lock_guard lock(impl_->m);
  return impl_->peers.from(a);
}

bool HttpServer::Impl::admit(const tcp::socket& socket, std::optional<asio::ip::address>& remote) {
  boost::system::error_code pec;
  const auto remote_ep = socket.remote_endpoint(pec);
  if (!pec && !is_local_peer(remote_ep)) remote = remote_ep.address();
  bool admitted = !pec;
  if (remote) {
    std::lock_guard lock(m);
    admitted = peers.admit(*remote, limits.maxRemoteConnections, limits.maxConnectionsPerRemote);
  }
  return admitted;
}

}  // namespace kv::server
