/*
 * Starts child processes on Linux in two ways. ChildProcess::spawn uses posix_spawn and returns an
 * object that owns the child's process group and pipes, while detach_spawn forks twice and leaves
 * behind a program this process never has to reap. Both pass through checked_program and
 * ExecVectors first, so bad names, arguments and variables are refused before any process exists.
 * An ended child is first noticed without being reaped and is then reaped under the state's lock,
 * which keeps its process group id valid for kill_group. run_process builds on this to collect
 * both output streams until the child has ended and the streams are closed, or the deadline
 * passes.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kv::platform {

// Everything one child owns. The mutex covers reaped and status, since one thread may wait while
// another kills; the descriptors are used without it. A descriptor of -1 means that the stream was
// not piped or has been taken.
struct ChildProcess::State {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;

  ~State() {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
};

namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

// An exit with code 3 gives exited and code 3; a death by SIGKILL leaves exited unset and gives
// signal 9.
ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Resetting to -1 makes a second call do nothing, so cleanup code can run after some of the ends
// were already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the child has ended, without reaping it (its pid, and so its process group id,
// stays reserved until it is reaped).
Result<bool> has_ended(pid_t pid, bool block) {
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has ended yet. The zeroed si_pid is what
    // tells the two cases apart.
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

// Reaps the ended child under the state's lock so that kill_group never signals a
// process group whose id may have been handed out again.
Result<ExitStatus> reap(ChildProcess::State& s) {
  std::lock_guard lock(s.mu);
  if (s.reaped) return s.status;
  int st = 0;
  for (;;) {
    // Callers come here after has_ended said yes, so this wait returns promptly although the lock
    // is held.
    pid_t r = ::waitpid(s.pid, &st, 0);
    if (r == s.pid) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    s.reaped = true;  // nothing left to reap (ECHILD): the child is gone
    return os_error(err);
  }
  s.reaped = true;
  s.status = decode_wait_status(st);
  return s.status;
}

// A result of 0 means end of stream: every write end of the pipe has been closed.
Result<size_t> read_fd(int fd, std::span<char> buf) {
  if (fd < 0) return Error("the stream is not readable");
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

// A descriptor that becomes readable when the process ends, where the kernel has them.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  // Callers take -1 as "not available" and have to find out about the exit in another way.
  return -1;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// This process's environment with the command's variables on top. With LANG=C inherited and
// LANG=de in extra_env, the inherited entry is dropped and LANG=de is appended, so the child does
// not see the name twice on account of the override.
std::vector<std::string> build_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(cmd.extra_env.begin(), cmd.extra_env.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.extra_env) env.push_back(name + "=" + value);
  return env;
}

// The argument and environment vectors of an exec, with the strings they point into.
struct ExecVectors {
  std::vector<std::string> env;
  std::vector<std::string> args;
  std::vector<char*> envp;
  std::vector<char*> argv;

  explicit ExecVectors(const Command& cmd) : env(build_environment(cmd)) {
    args.reserve(cmd.args.size() + 1);
    // The program sees the name as the caller gave it in argv[0], not the path found for it.
    args.push_back(cmd.program);
    for (const auto& a : cmd.args) args.push_back(a);
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    // exec finds the end of both vectors by their null pointer.
    envp.push_back(nullptr);
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
};

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The child held so far is killed and reaped before the new one is taken over; otherwise it would
// run on with no owner.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (s_) {
      kill_group();
      (void)wait();
    }
    s_ = std::move(other.s_);
  }
  return *this;
}

// Destroying the object ends the child's whole process group and blocks until the child is reaped.
// A moved-from object has no state and does nothing.
ChildProcess::~ChildProcess() {
  if (!s_) return;
  kill_group();
  (void)wait();
}

namespace {

// The checks every start makes, and the program file that it runs.
Result<std::string> checked_program(const Command& cmd) {
  // exec reads its strings up to the first NUL, so an embedded one would silently cut the text
  // short. An '=' in a variable's name would likewise shift the border between name and value.
  if (cmd.program.empty() || has_nul(cmd.program)) return Error("invalid program name");
  for (const auto& a : cmd.args)
    if (has_nul(a)) return Error("an argument contains a NUL character");
  for (const auto& [name, value] : cmd.extra_env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return Error("invalid environment variable");
  if (cmd.cwd && has_nul(cmd.cwd->string())) return Error("invalid working folder");
  std::string exe = cmd.program;
  // A name without a slash is looked up in this process's own search path; a PATH set in extra_env
  // does not affect the lookup. A name with a slash is used as it is.
  if (exe.find('/') == std::string::npos) {
    auto found = find_in_path(exe);
    if (!found) return os_error(ENOENT);
    exe = found->string();
  }
  return exe;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const Command& cmd) {
  auto checked = checked_program(cmd);
  if (!checked) return checked.error();
  const std::string exe = std::move(*checked);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };
  // Close-on-exec keeps these ends out of other programs that another thread may start meanwhile.
  // The child still gets its end, since dup2 onto 1 or 2 yields a descriptor without that flag.
  if (cmd.stdout_mode == OutputMode::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  if (cmd.stderr_mode == OutputMode::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the close calls may overwrite errno.
    int err = errno;
    close_pipes();
    return os_error(err);
  }

  SpawnActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    close_pipes();
    return os_error(ENOMEM);
  }
  // The posix_spawn functions return the error number instead of setting errno, so rc carries the
  // first failure through the whole chain. The actions run in the child in the order they are
  // added, which is why the standard streams are set up before everything from 3 upwards is
  // closed.
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = cmd.stdout_mode == OutputMode::Pipe
             ? ::posix_spawn_file_actions_adddup2(fa.get(), out_pipe[1], 1)
             : ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = cmd.stderr_mode == OutputMode::Pipe
             ? ::posix_spawn_file_actions_adddup2(fa.get(), err_pipe[1], 2)
             : ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever this process has open without close-on-exec stays out of the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  // This happens before the exec, so a relative program path with a slash is resolved from the new
  // folder.
  if (rc == 0 && cmd.cwd) rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), cmd.cwd->c_str());

  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // Group 0 makes the child the leader of a new group whose id equals its pid; kill_group depends
  // on that when it signals -pid.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  // Blocked and ignored signals survive an exec. Without the empty mask and the defaults, the
  // child would inherit whatever this process had blocked or ignored.
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all_signals);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    close_pipes();
    return os_error(rc);
  }

  ExecVectors vec(cmd);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, exe.c_str(), fa.get(), attr.get(), vec.argv.data(), vec.envp.data());
  // The parent has to give up its write ends. While it held one, reading the other end would never
  // reach end of stream.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return os_error(rc);
  }
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  return ChildProcess(std::move(state));
}

int64_t ChildProcess::pid() const { return s_ ? s_->pid : -1; }

Result<size_t> ChildProcess::read_stdout(std::span<char> buf) { return read_fd(s_ ? s_->out_fd : -1, buf); }
Result<size_t> ChildProcess::read_stderr(std::span<char> buf) { return read_fd(s_ ? s_->err_fd : -1, buf); }

// Ownership of the descriptor passes to the caller, who has to close it. Afterwards read_stdout
// reports that the stream is not readable.
PipeHandle ChildProcess::take_stdout() { return s_ ? std::exchange(s_->out_fd, -1) : kNoPipe; }
PipeHandle ChildProcess::take_stderr() { return s_ ? std::exchange(s_->err_fd, -1) : kNoPipe; }

// The lock and the reaped check belong together: until the child is reaped its group id cannot be
// given to another group. The signal also reaches descendants that stayed in the group, even when
// the child itself has already ended.
void ChildProcess::kill_group() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) ::kill(-s_->pid, SIGKILL);
}

Result<ExitStatus> ChildProcess::wait() {
  if (!s_) return Error("no child process");
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return s_->status;
  }
  // The blocking wait runs without the lock, so another thread can call kill_group meanwhile and
  // so bring this wait to an end.
  auto ended = has_ended(s_->pid, true);
  if (!ended) {
    std::lock_guard lock(s_->mu);
    // Another thread may have reaped the child during the wait, which makes waitid fail although
    // the status is known.
    if (s_->reaped) return s_->status;
    return ended.error();
  }
  return reap(*s_);
}

// An empty optional means that the child is still running. Once it has ended, this call reaps it,
// unlike has_exited.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!s_) return Error("no child process");
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return std::optional<ExitStatus>(s_->status);
  }
  auto ended = has_ended(s_->pid, false);
  if (!ended) return ended.error();
  if (!*ended) return std::optional<ExitStatus>();
  auto st = reap(*s_);
  if (!st) return st.error();
  return std::optional<ExitStatus>(*st);
}

Result<bool> ChildProcess::has_exited() {
  if (!s_) return Error("no child process");
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return true;
  }
  return has_ended(s_->pid, false);
}

// The lock keeps the child from being reaped between the check and the open, when its pid could
// already belong to another process. The caller owns the returned descriptor.
PipeHandle ChildProcess::exit_handle() {
  if (!s_) return kNoPipe;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return kNoPipe;
  return open_pidfd(s_->pid);
}

Result<size_t> read_pipe(PipeHandle fd, std::span<char> buf) { return read_fd(fd, buf); }

// Runs a command to its end and keeps at most max_output_bytes of each stream. Early error returns
// rely on the destructor of child to kill the group and reap it. The deadline is fixed before the
// start, so the time spent spawning counts too.
Result<RunOutcome> run_process(const Command& cmd, const RunLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.timeout;
  auto spawned = ChildProcess::spawn(cmd);
  if (!spawned) return spawned.error();
  ChildProcess child = std::move(*spawned);

  struct Stream {
    int fd;
    std::string* kept;
  };
  RunOutcome outcome;
  Stream streams[2] = {{child.take_stdout(), &outcome.out}, {child.take_stderr(), &outcome.err}};
  int pidfd = open_pidfd(static_cast<pid_t>(child.pid()));
  auto close_all = [&] {
    close_fd(streams[0].fd);
    close_fd(streams[1].fd);
    close_fd(pidfd);
  };
  bool ended = false;
  char buf[4096];
  for (;;) {
    if (!ended) {
      // The child is noticed but not reaped here, so its group can still be killed at the deadline
      // if descendants hold the pipes open after the child's exit.
      auto e = has_ended(static_cast<pid_t>(child.pid()), false);
      if (!e) {
        close_all();
        return e.error();
      }
      ended = *e;
    }
    // An ended child is not enough: output may still wait in the pipes, so both streams have to
    // reach their end as well.
    if (ended && streams[0].fd < 0 && streams[1].fd < 0) break;

    auto now = Clock::now();
    if (now >= deadline) {
      close_all();
      child.kill_group();
      (void)child.wait();
      // On a timeout the output collected so far is returned, and status is not filled in.
      outcome.timed_out = true;
      return outcome;
    }
    // Rounding up gives at least 1 ms. Rounding down would turn the last fraction of a millisecond
    // into a zero timeout and a busy loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfds[3];
    int nfds = 0;
    for (const auto& s : streams)
      if (s.fd >= 0) pfds[nfds++] = pollfd{s.fd, POLLIN, 0};
    // A process descriptor stays readable once the process has ended, so polling it further would
    // make every poll return at once.
    if (!ended && pidfd >= 0) pfds[nfds++] = pollfd{pidfd, POLLIN, 0};
    // Without a process descriptor the exit is looked for every 10 ms.
    long wait_ms = (!ended && pidfd < 0) ? std::min<long>(left, 10) : static_cast<long>(left);
    // The cap of one minute keeps a long timeout within the range of int; the loop simply polls
    // again until the deadline.
    int pr = ::poll(pfds, static_cast<nfds_t>(nfds), static_cast<int>(std::min<long>(wait_ms, 60000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close_all();
      return os_error(err);
    }
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      const pollfd* p = std::find_if(pfds, pfds + nfds, [&](const pollfd& q) { return q.fd == s.fd; });
      // Any event leads to a read, not just POLLIN: a closed pipe may report a hang-up alone, and
      // the read then returns 0 and closes the stream.
      if (p == pfds + nfds || p->revents == 0) continue;
      auto n = read_fd(s.fd, buf);
      if (!n) {
        close_all();
        return n.error();
      }
      if (*n == 0) {
        close_fd(s.fd);
        continue;
      }
      // Output past the limit is still read but dropped, since a child facing a full pipe would
      // block. With a limit of 10 and 8 bytes kept, room is 2 and the rest of the block is lost;
      // the inner min keeps the subtraction from wrapping.
      size_t room = limits.max_output_bytes - std::min(limits.max_output_bytes, s.kept->size());
      s.kept->append(buf, std::min(room, *n));
    }
  }
  close_all();
  auto st = child.wait();
  if (!st) return st.error();
  outcome.status = *st;
  return outcome;
}

namespace {

// In a child of a forked (multi-threaded) process only async-signal-safe calls are
// allowed: everything below works on data prepared before the fork.
[[noreturn]] void report_and_exit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// Starts a program that outlives this process's interest in it. Success means that the exec
// worked; how the program ends is not reported.
Status detach_spawn(const Command& cmd) {
  auto checked = checked_program(cmd);
  if (!checked) return checked.error();
  const std::string exe = std::move(*checked);
  // Built before the fork because making a string may allocate, which is not allowed in the child.
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  ExecVectors vec(cmd);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return os_error(errno);
  // The start's failure (an errno) comes back through this pipe; a successful exec
  // closes it unwritten.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return os_error(err);
  }
  struct rlimit lim {};
  // Used where close_range fails: the child then closes descriptors one by one, and the cap of
  // 65536 bounds that loop.
  int max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(null_fd);
    close_fd(report[0]);
    close_fd(report[1]);
    return os_error(err);
  }
  if (middle == 0) {
    // The middle process exits at once and is reaped below. The program is thereby no child of
    // this process and cannot remain as its zombie.
    pid_t program = ::fork();
    if (program < 0) report_and_exit(report[1], errno);
    if (program > 0) ::_exit(0);
    // The program: a process group of its own, default signal handling, no inherited
    // descriptors besides the three standard ones (the null device).
    ::setpgid(0, 0);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) report_and_exit(report[1], errno);
    int rfd = report[1];
    // Moving the report pipe to 3 leaves one unbroken range from 4 upwards to close. dup2 clears
    // close-on-exec on the copy, so the flag has to be set again, or a successful exec would leave
    // the pipe open.
    if (rfd != 3) {
      if (::dup2(rfd, 3) < 0) report_and_exit(rfd, errno);
      rfd = 3;
    }
    ::fcntl(rfd, F_SETFD, FD_CLOEXEC);
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < max_fd; ++fd) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) report_and_exit(rfd, errno);
    ::execve(exe.c_str(), vec.argv.data(), vec.envp.data());
    report_and_exit(rfd, errno);
  }
  ::close(null_fd);
  // Without this the read below would never see end of stream after a successful exec.
  close_fd(report[1]);
  int st = 0;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  // Zero bytes read means that the exec closed the pipe; a whole errno means that a step in a
  // child failed.
  if (n == static_cast<ssize_t>(sizeof err) && err != 0) return os_error(err);
  return Status();
}

Status open_with_desktop(const std::string& target) {
  Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {target};
  auto s = detach_spawn(cmd);
  if (!s) return Error("xdg-open", s.error());
  return Status();
}

std::string program_search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  std::string path_list;
  // confstr counts the closing NUL in its size, so the text is one character shorter than n.
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n > 0) {
    path_list.resize(n);
    ::confstr(_CS_PATH, path_list.data(), n);
    path_list.resize(n - 1);
  }
  return path_list;
}

std::optional<fs::path> find_in_path(const std::string& name) { return find_in_path(name, program_search_path()); }

// Tries the folders in order and returns the first regular file that may be executed. An empty
// entry stands for the current folder: ":/bin" with the name "ls" tries "./ls" and then "/bin/ls".
// A name with a slash is checked as it is, without the list.
std::optional<fs::path> find_in_path(const std::string& name, const std::string& path_list) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  auto runnable = [](const std::string& p) {
    struct stat st {};
    // Folders usually carry the execute bit too, hence the test for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return fs::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return fs::path(candidate);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace kv::platform
