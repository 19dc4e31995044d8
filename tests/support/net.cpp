/*
 * Finds an address of this machine by walking its interface list, and speaks WebSocket over a
 * plain socket. The RawWs constructor connects, upgrades and keeps in in_ whatever followed the
 * answer's head, so that later reads go on from there. All receiving goes through fill, which
 * grows in_ to a wanted size under a deadline; read_frame cuts one frame off the front, and
 * close_code repeats that until a Close frame comes.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kvtest {

std::optional<std::string> own_lan_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  // The loop ends through its condition and not by a return, so that the list is freed on the way
  // out.
  for (ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) continue;
    if (std::string(buf).rfind("127.", 0) == 0) continue;
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> own_lan_address_v6() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    // A link-local address works only with its interface's scope, which the text from inet_ntop
    // does not carry.
    if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) ||
        IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
      continue;
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) == nullptr) continue;
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

RawWs::RawWs(const std::string& host, uint16_t port, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd_ < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("raw ws: connect failed");
  send_bytes("GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t end = std::string::npos;
  // Asking for one byte more than is held takes in whatever arrives next, until the blank line is
  // there.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(in_.size() + 1, deadline)) throw std::runtime_error("raw ws: no upgrade answer");
  if (in_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("raw ws: " + in_.substr(0, end));
  // Frames may arrive together with the answer, so only the head and its four-byte blank line go.
  in_.erase(0, end + 4);
}

RawWs::~RawWs() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawWs::frame_header(bool fin, uint8_t opcode, uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // Up to 125 the length fits into the second byte; 126 and 127 announce a 16-bit or 64-bit
  // length, high byte first. 300 gives 0xFE 0x01 0x2C, where 0xFE is the mask bit 0x80 with 126.
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  h.append(4, '\0');  // mask key
  return h;
}

void RawWs::send_bytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes. Without MSG_NOSIGNAL, writing to a closed connection
    // would end the test process with SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed; what it said is still readable
    done += static_cast<size_t>(n);
  }
}

// False means time out, end of connection or error; the bytes received so far stay in in_. It may
// also read past n, into the next frame.
bool RawWs::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (in_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

std::optional<RawWs::Frame> RawWs::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  // char may be signed; without the cast a byte from 0x80 up would spread its sign into the sums
  // below.
  const auto b0 = static_cast<unsigned char>(in_[0]);
  const auto b1 = static_cast<unsigned char>(in_[1]);
  uint64_t len = b1 & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
    head = 4;
  } else if (len == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
    head = 10;
  }
  // A frame is removed only once it is whole, so after a timeout the next call starts again at its
  // header.
  if (!fill(head + len, deadline)) return std::nullopt;
  Frame f;
  f.opcode = b0 & 0x0F;
  f.payload = in_.substr(head, len);
  in_.erase(0, head + len);
  return f;
}

std::optional<uint16_t> RawWs::close_code(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    if (f->opcode != 8) continue;
    // A Close frame may carry no code; 0 tells that apart from no Close at all. A payload of 0x03
    // 0xE8 gives 1000.
    if (f->payload.size() < 2) return 0;
    return static_cast<uint16_t>((static_cast<unsigned char>(f->payload[0]) << 8) |
                                 static_cast<unsigned char>(f->payload[1]));
  }
}

}  // namespace kvtest
