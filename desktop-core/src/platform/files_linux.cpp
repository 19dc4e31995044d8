#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kv::platform {
namespace {

std::atomic<bool> g_fail_renames{false};

Error os_error(int err) { return Error(os_error_text(err)); }

bool write_all(int fd, std::string_view bytes) {
  // Written in pieces of at most 8 KiB, the buffer size of the state files.
  size_t off = 0;
  while (off < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - off, 8192);
    ssize_t n = ::write(fd, bytes.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return Status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return os_error(EEXIST);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto s = create_dirs(parent, mode);
    if (!s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  return Status();
}

Status restrict_dir_mode(const fs::path& dir, mode_t mode) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return errno == ENOENT ? Status() : os_error(errno);
  if (S_ISLNK(link.st_mode)) return Status();
  // Opened without following a link, so that one put in its place meanwhile is not changed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else {
    const mode_t now = st.st_mode & 07777;
    if ((now & ~mode) != 0 && ::fchmod(fd, now & mode) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) return os_error(err);
  return Status();
}

namespace {

void sync_dir(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Creates a fresh temporary file in `dir`, writes `bytes` to it and flushes it to disk.
// On failure nothing is left behind.
Result<fs::path> write_temp_file(const fs::path& dir, std::string_view bytes, mode_t mode, uint32_t max_attempts) {
  fs::path tmp;
  int fd = -1;
  for (uint32_t attempt = 0;; ++attempt) {
    if (attempt >= max_attempts) return Error("too many temporary files exist");
    tmp = dir / (".tmp" + random_alnum(6));
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return os_error(errno);
  }
  auto fail = [&](int err) -> Result<fs::path> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(os_error_text(err));
  };
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  return tmp;
}

}  // namespace

Status atomic_replace(const fs::path& path, std::string_view bytes, const ReplaceOptions& opts) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = write_temp_file(dir, bytes, opts.file_mode, opts.max_attempts);
  if (!tmp) return std::move(tmp).error();
  auto fail = [&](int err) -> Status {
    ::unlink(tmp->c_str());
    return Error(opts.rename_error_prefix + os_error_text(err));
  };
  if (g_fail_renames.load()) return fail(EIO);
  if (::rename(tmp->c_str(), path.c_str()) != 0) return fail(errno);
  // Flush the folder too, so that the new name survives a crash.
  sync_dir(dir);
  return Status();
}

Result<bool> create_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = write_temp_file(dir, bytes, mode, 65536);
  if (!tmp) return std::move(tmp).error();
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: a rename that refuses to replace.
    rc = ::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return Error(os_error_text(err));
  }
  sync_dir(dir);
  return true;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  FileLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return os_error(errno);
  }
}

bool is_replace_temp_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 4) != ".tmp") return false;
  for (char c : name.substr(4)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

size_t remove_stale_replace_temps(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    if (is_replace_temp_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : names) {
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {
void on_write_signal(int) {}
}  // namespace

void ignore_write_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_write_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGXFSZ, &sa, nullptr);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

ReadFileResult read_file(const fs::path& path, size_t max_bytes) {
  ReadFileResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.status = errno == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
    r.error = os_error_text(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.error = os_error_text(EISDIR);
    return r;
  }
  r.opened = true;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = os_error_text(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    if (r.bytes.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      r.bytes.clear();
      r.error = "file too large";
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.status = ReadStatus::Ok;
  return r;
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config";
  return std::nullopt;
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::path("/tmp");
}

Result<fs::path> program_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Error(os_error_text(errno));
  if (static_cast<size_t>(n) >= sizeof buf) return Error(os_error_text(ENAMETOOLONG));
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

fs::path current_exe() {
  auto p = program_path();
  return p.ok() ? *p : fs::path();
}

namespace {

FileStamp stamp_from(const struct stat& st) {
  FileStamp s;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (path.empty() || holds_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

bool is_executable(const fs::path& path) { return !holds_nul(path) && ::access(path.c_str(), X_OK) == 0; }

ReadOnlyFile::Opened open_read_only(const fs::path& path) {
  using Failure = ReadOnlyFile::Failure;
  ReadOnlyFile::Opened r;
  if (holds_nul(path)) {
    r.failure = Failure::Failed;
    r.error = EINVAL;
    return r;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    r.failure = (e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM) ? Failure::Missing : Failure::Failed;
    r.error = e;
    return r;
  }
  r.file.reset(new ReadOnlyFile(fd));
  return r;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileStamp> ReadOnlyFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error(os_error_text(errno));
  return stamp_from(st);
}

std::optional<fs::path> ReadOnlyFile::real_path() const {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec) return std::nullopt;
  return real;
}

std::string ReadOnlyFile::read_at(uint64_t offset, size_t length) const {
  return platform::read_at(fd_, offset, length);
}

std::string read_at(FileHandle fd, uint64_t offset, size_t length) {
  std::string buf(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Status append_to_private_file(const fs::path& path, std::string_view bytes) {
  if (holds_nul(path)) return Error(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return Status();
}

void set_fail_renames_for_testing(bool fail) { g_fail_renames.store(fail); }

Result<std::unique_ptr<NewFile>> NewFile::create(const fs::path& path) {
  if (holds_nul(path)) return Error(os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(os_error_text(errno));
  return std::unique_ptr<NewFile>(new NewFile(fd));
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status NewFile::write(std::string_view bytes) {
  if (!write_all(fd_, bytes)) return Error(os_error_text(errno));
  return Status();
}

Status sync_file(const fs::path& path) {
  if (holds_nul(path)) return Error(os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error(os_error_text(err));
  return Status();
}

Status remove_path(const fs::path& path) {
  // remove(3): unlink, or rmdir for a folder.
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return Status();
  return Error("无法删除 " + path.string(), os_error(errno));
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error("无法删除 " + path.string(), os_error(ec.value()));
  return Status();
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(std::generic_category().message(errno));
  return Status();
}

}  // namespace kv::platform
