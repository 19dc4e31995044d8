// The connections other machines hold open, counted by the serve loop so that no single
// peer on the network can take every place: a cap for all of them together and one per
// address.
#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace kv::server {

// Not synchronised: the serve loop uses it under its own lock.
class PeerTable {
 public:
  // Counts a new connection from `peer`; false (and nothing counted) when it would pass
  // `total` connections of all peers or `per_address` of this one.
  bool admit(const boost::asio::ip::address& peer, size_t total, size_t per_address);
  // Uncounts a connection that admit() counted.
  void release(const boost::asio::ip::address& peer);
  // Connections counted for `peer`, and for all peers.
  size_t from(const boost::asio::ip::address& peer) const;
  size_t total() const { return total_; }

  // An IPv4 peer seen through an IPv6 listener ("::ffff:a.b.c.d") is the IPv4 address.
  static boost::asio::ip::address plain(const boost::asio::ip::address& a);

 private:
  std::map<boost::asio::ip::address, size_t> counts_;
  size_t total_ = 0;
};

}  // namespace kv::server
