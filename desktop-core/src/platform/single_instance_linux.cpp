/*
 * Decides between first and later instance with a non-blocking file lock, then moves one message
 * over a Unix stream socket. A later start encodes its message, frames it with a length and waits
 * for one acknowledgement byte; the first instance reads and decodes it on a listener thread and
 * passes it to the handler. Impl holds the descriptors, paths and thread that acquire,
 * publish_info and release share. Release stops the thread first and closes the lock descriptor
 * last, so the files are removed while the lock still covers them.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/single_instance.hpp"

namespace kv::platform {

namespace {

// Largest payload the listener accepts, 1 MiB, and also the size limit given when the published
// information is read.
constexpr size_t kMaxPayload = 1 << 20;
// With the pause below, 40 tries add up to about one second of waiting for a first instance that
// is still starting.
constexpr int kConnectTries = 40;
constexpr auto kTryPause = std::chrono::milliseconds(25);
constexpr int kIoTimeoutMs = 2000;
constexpr char kAck = 0x06;

Error os_error(int err) { return Error(os_error_text(err)); }

// Most significant byte first: 258 is written as 00 00 01 02.
void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint32_t get_u32(const char* p) {
  // Goes through unsigned char because plain char may be signed: a byte 0x80 would otherwise widen
  // to 0xFFFFFF80 and spoil the higher bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on every turn, so a poll interrupted by a signal does not extend the deadline.
    // Less than one whole millisecond left truncates to 0 and counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up on the descriptor also ends the wait here; the send or recv that follows
    // then reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. MSG_DONTWAIT leaves all waiting to wait_ready, which knows the deadline.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int fd, char* buf, size_t len, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < len) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buf + off, len - off, MSG_DONTWAIT);
    // The peer closed before all the bytes came; a partial message counts as a failure.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

Result<fs::path> runtime_folder(const std::string& name, const fs::path& given) {
  if (!given.empty()) {
    if (auto s = create_dirs(given, 0700); !s) return s.error();
    return given;
  }
  return user_runtime_dir(name);
}

bool fill_address(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating null must fit too: with the 108 bytes Linux gives sun_path, the longest path
  // is 107 bytes. A longer one is refused rather than cut, since a cut path would name another
  // file.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// NoListener means that no connection came about, so trying again is reasonable. Refused means
// that something accepted the connection but no valid acknowledgement came back in time.
enum class Offer { Delivered, Refused, NoListener };

// Connects to a running instance and hands it the message; `connected` runs once it
// answered, before anything is sent.
Offer offer_message(const fs::path& sock, const std::string& payload, const std::function<void()>& connected) {
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return Offer::NoListener;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Offer::NoListener;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Offer::NoListener;
  }
  if (connected) connected();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  std::string frame;
  // The frame is the payload's length and then the payload; receive reads the same four bytes
  // first to learn how much follows.
  put_u32(frame, static_cast<uint32_t>(payload.size()));
  frame += payload;
  char ack = 0;
  bool ok = send_all(fd, frame, deadline) && recv_all(fd, &ack, 1, deadline) && ack == kAck;
  ::close(fd);
  return ok ? Offer::Delivered : Offer::Refused;
}

}  // namespace

Result<fs::path> user_runtime_dir(const std::string& name) {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return fs::path(x);
  // A folder of our own in the temporary folder: it must be ours and closed to everyone
  // else, or another user could stand in for this one.
  fs::path dir = temp_dir() / (name + "-" + std::to_string(::getuid()));
  // An existing folder is fine at this point, because the checks below apply to it just as to a
  // new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this path fails the directory test
  // instead of being judged by its destination. A mode such as 0750 fails as well, since 0750 &
  // 077 is 050.
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Error("the folder " + dir.string() + " is not private to this user");
  return dir;
}

struct SingleInstance::Impl {
  std::string name;
  fs::path given_dir;
  fs::path sock_path;
  fs::path info_path;
  // Atomic because remove_socket_file reaches it without taking release_m; the exchange in
  // remove_info lets just one caller delete the file.
  std::atomic<bool> published{false};
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_fd = -1;
  ino_t sock_ino = 0;
  bool acquired = false;
  Handler handler;
  std::thread listener;
  std::mutex release_m;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop request wins over connections still waiting. The
      // eventfd is never read and therefore stays signalled.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      auto msg = receive(conn);
      ::close(conn);
      if (msg && handler) {
        try {
          handler(std::move(*msg));
        } catch (...) {
          // A failing handler must not end the listener.
        }
      }
    }
  }

  std::optional<InstanceMessage> receive(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the sender cannot choose it. Another user's
    // connection is dropped before any of its bytes are read.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
      return std::nullopt;
    // One deadline covers the whole exchange, so a silent client holds up the single listener
    // thread for about two seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    char head[4];
    if (!recv_all(conn, head, 4, deadline)) return std::nullopt;
    uint32_t n = get_u32(head);
    // Checked before the string is allocated, because the length comes from the other side.
    if (n > kMaxPayload) return std::nullopt;
    std::string payload(n, '\0');
    if (!recv_all(conn, payload.data(), n, deadline)) return std::nullopt;
    auto msg = decode_instance_message(payload);
    if (!msg) return std::nullopt;
    // Acknowledges a message that was decoded, before the handler has run: "delivered" says
    // nothing about the handler's outcome. The message is handled even if this send fails.
    send_all(conn, std::string_view(&kAck, 1), deadline);
    return std::move(*msg);
  }

  Status listen_on_socket() {
    sockaddr_un addr{};
    if (!fill_address(sock_path, addr)) return Error("the socket path is too long: " + sock_path.string());
    ::unlink(sock_path.c_str());  // left behind by an instance that is gone
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return os_error(errno);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error(errno);
    ::chmod(sock_path.c_str(), 0600);
    struct stat st {};
    // Remembers which file was bound, so that cleanup can tell it from a socket that another
    // instance later creates at the same path.
    if (::stat(sock_path.c_str(), &st) == 0) sock_ino = st.st_ino;
    if (::listen(listen_fd, 16) != 0) return os_error(errno);
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return os_error(errno);
    // Started last, because serve reads listen_fd and stop_fd without locking.
    listener = std::thread([this] { serve(); });
    return Status();
  }

  void remove_socket_file() {
    struct stat st {};
    if (listen_fd >= 0 && sock_ino != 0 && ::stat(sock_path.c_str(), &st) == 0 && st.st_ino == sock_ino)
      ::unlink(sock_path.c_str());
    // Keeps a later release from deleting anything at this path again.
    sock_ino = 0;
    remove_info();
  }

  // Only while this instance holds the lock: the file is then its own.
  void remove_info() {
    if (published.exchange(false) && lock_fd >= 0) ::unlink(info_path.c_str());
  }

  void release() {
    std::lock_guard lock(release_m);
    // The thread must be gone before its descriptors are closed, or it could poll a number that
    // has been reused. On a second call nothing is joinable and each descriptor is -1, so nothing
    // happens.
    if (listener.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      listener.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      // Remove the socket file only while it is still the one bound here.
      struct stat st {};
      if (sock_ino != 0 && ::stat(sock_path.c_str(), &st) == 0 && st.st_ino == sock_ino)
        ::unlink(sock_path.c_str());
      listen_fd = -1;
    }
    if (stop_fd >= 0) ::close(stop_fd);
    stop_fd = -1;
    remove_info();
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
    lock_fd = -1;
  }
};

SingleInstance::SingleInstance(std::string name, fs::path runtime_dir) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->given_dir = std::move(runtime_dir);
}

SingleInstance::~SingleInstance() { impl_->release(); }

void SingleInstance::release() { impl_->release(); }

fs::path SingleInstance::socket_path() const { return impl_->sock_path; }

void SingleInstance::remove_socket_file() { impl_->remove_socket_file(); }

Result<InstanceResult> SingleInstance::acquire(const InstanceMessage& message, Handler on_message,
                                               BeforeHandOff before_hand_off) {
  Impl& m = *impl_;
  if (m.acquired) return Error("the single-instance lock was already asked for");
  if (m.name.empty() || m.name.find('/') != std::string::npos || m.name.front() == '.')
    return Error("invalid single-instance name");
  // Set before anything can fail on the system side and never cleared, so neither a failed attempt
  // nor a release allows a second acquire on this object.
  m.acquired = true;
  auto dir = runtime_folder(m.name, m.given_dir);
  if (!dir) return dir.error();
  m.sock_path = *dir / (m.name + ".sock");
  m.info_path = *dir / (m.name + ".info");
  const fs::path lock_path = *dir / (m.name + ".lock");
  const std::string payload = encode_instance_message(message);
  // What the running instance published, told once, before the message goes to it.
  bool told = false;
  const std::function<void()> connected = [&] {
    if (told || !before_hand_off) return;
    told = true;
    std::optional<std::string> info;
    ReadFileResult r = read_file(m.info_path, kMaxPayload);
    if (r.status == ReadStatus::Ok) info = std::move(r.bytes);
    before_hand_off(info);
  };

  m.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m.lock_fd < 0) return os_error(errno);
  bool locked = false;
  for (;;) {
    // The kernel drops a flock when its last descriptor closes, even after a crash, so a leftover
    // lock file alone does not block a start.
    if (::flock(m.lock_fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // Saved first, because the close calls in release may change errno.
      int err = errno;
      m.release();
      return os_error(err);
    }
    break;
  }

  if (locked) {
    // The lock file may have been removed under a running instance: one that still
    // listens is the first instance all the same.
    if (offer_message(m.sock_path, payload, connected) == Offer::Delivered) {
      m.release();
      return InstanceResult{InstanceRole::Secondary, true};
    }
    // Left by an instance that is gone.
    ::unlink(m.info_path.c_str());
    // Must be in place before listen_on_socket starts the thread that calls it.
    m.handler = std::move(on_message);
    if (auto s = m.listen_on_socket(); !s) {
      m.release();
      return s.error();
    }
    return InstanceResult{InstanceRole::Primary, false};
  }

  // Another instance holds the lock; it may still be setting up its socket.
  m.release();
  // Release above closed only a descriptor that never got the lock, so the other instance keeps
  // its own.
  for (int i = 0; i < kConnectTries; ++i) {
    Offer o = offer_message(m.sock_path, payload, connected);
    if (o == Offer::Delivered) return InstanceResult{InstanceRole::Secondary, true};
    // Not tried again: the message may have been taken with only the acknowledgement lost, and a
    // second try could deliver it twice.
    if (o == Offer::Refused) break;
    std::this_thread::sleep_for(kTryPause);
  }
  return InstanceResult{InstanceRole::Secondary, false};
}

Status SingleInstance::publish_info(std::string_view info) {
  Impl& m = *impl_;
  // A release on another thread (the restart into an update) may run meanwhile: the file is
  // written only while the lock is still held, and a release after it removes it.
  std::lock_guard lock(m.release_m);
  if (m.listen_fd < 0 || m.lock_fd < 0) return Error("only the first instance publishes");
  if (auto s = atomic_replace(m.info_path, info); !s) return s.error();
  m.published = true;
  return Status();
}

std::string encode_instance_message(const InstanceMessage& m) {
  std::string out;
  // The count includes the working folder but not the token. Folder "/x" with the argument "a"
  // gives count 2 and 4 + (4 + 2) + (4 + 1) = 15 bytes; a token "t" adds 5.
  put_u32(out, static_cast<uint32_t>(m.args.size() + 1));
  put_u32(out, static_cast<uint32_t>(m.cwd.size()));
  out += m.cwd;
  for (const auto& a : m.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  if (!m.activation_token.empty()) {
    put_u32(out, static_cast<uint32_t>(m.activation_token.size()));
    out += m.activation_token;
  }
  return out;
}

Result<InstanceMessage> decode_instance_message(std::string_view p) {
  auto bad = [] { return Error("malformed instance message"); };
  if (p.size() < 4) return bad();
  uint32_t count = get_u32(p.data());
  p.remove_prefix(4);
  // Each text needs at least its four length bytes, which bounds the count before the loop. In the
  // 15-byte example 11 bytes remain, so at most 2 texts pass.
  if (count == 0 || count > p.size() / 4) return bad();
  InstanceMessage m;
  for (uint32_t i = 0; i < count; ++i) {
    if (p.size() < 4) return bad();
    uint32_t len = get_u32(p.data());
    p.remove_prefix(4);
    if (len > p.size()) return bad();
    std::string text(p.substr(0, len));
    p.remove_prefix(len);
    if (i == 0) m.cwd = std::move(text);
    else m.args.push_back(std::move(text));
  }
  if (p.empty()) return m;
  // The activation token: one more text, which must fill the rest exactly.
  if (p.size() < 4) return bad();
  uint32_t len = get_u32(p.data());
  p.remove_prefix(4);
  // An empty token is malformed here because the encoder leaves it out altogether.
  if (len == 0 || len != p.size()) return bad();
  m.activation_token = std::string(p);
  return m;
}

}  // namespace kv::platform
