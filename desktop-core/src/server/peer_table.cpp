/*
 * Keeps one count per normalised address beside a running total, so an IPv4 peer and its
 * IPv4-mapped IPv6 form share an entry.
 */
#include "server/peer_table.hpp"

namespace kv::server {

boost::asio::ip::address PeerTable::plain(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool PeerTable::admit(const boost::asio::ip::address& peer, size_t total, size_t per_address) {
  if (total_ >= total) return false;
  size_t& n = counts_[plain(peer)];
  if (n >= per_address) {
    // The lookup above has just inserted a zero entry; with a per_address of 0 it would stay in
    // the map uncounted.
    if (n == 0) counts_.erase(plain(peer));
    return false;
  }
  ++n;
  ++total_;
  return true;
}

void PeerTable::release(const boost::asio::ip::address& peer) {
  auto it = counts_.find(plain(peer));
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
  --total_;
}

size_t PeerTable::from(const boost::asio::ip::address& peer) const {
  auto it = counts_.find(plain(peer));
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kv::server
