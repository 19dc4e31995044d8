#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files.hpp"
#include "platform/statusline_tee.hpp"

extern char** environ;

namespace kv::platform {

std::string_view tee_script_file_name() { return "claude-statusline-tee.sh"; }

std::string shell_single_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

std::optional<std::string> shell_single_unquote(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      out.push_back('\'');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string tee_script_command(const fs::path& script) { return shell_single_quote(script.string()); }

std::string tee_script_text(const fs::path& program, const fs::path& capture_path,
                            const std::optional<std::string>& previous) {
  std::string s = "#!/bin/sh\nexec " + shell_single_quote(program.string()) + " --statusline-tee " +
                  shell_single_quote(capture_path.string());
  if (previous) s += " " + shell_single_quote(*previous);
  s += "\n";
  return s;
}

Status install_tee_script(const fs::path& path, std::string_view text) {
  const fs::path parent = path.parent_path();
  if (path.empty() || parent.empty() || path == path.root_path()) return Error("路径缺少父目录");
  if (auto s = create_dirs(parent, 0700); !s) return s;
  ReplaceOptions opts;
  opts.file_mode = 0700;
  opts.rename_error_prefix = "failed to persist temporary file: ";
  return atomic_replace(path, text, opts);
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Keeps SIGPIPE blocked on this thread while the child's input is written, so that a
// child that stops reading makes write() fail with EPIPE instead of ending this process;
// a SIGPIPE raised meanwhile is taken off the thread before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) ::sigtimedwait(&pipe_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

Result<int> run_shell_filter(const std::string& command, std::string_view input,
                             const std::function<void(std::string_view)>& on_output) {
  if (command.find('\0') != std::string::npos) return Error("a command contains a NUL character");
  Fd in_r, in_w, out_r, out_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w)) return Error(os_error_text(errno));

  posix_spawn_file_actions_t fa;
  if (::posix_spawn_file_actions_init(&fa) != 0) return Error(os_error_text(ENOMEM));
  ::posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);  // the filter starts with every signal at its default
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(os_error_text(rc));
  in_r.reset();
  out_w.reset();

  {
    SigpipeGuard guard;
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) in_w.reset();
    char buf[8192];
    while (out_r.fd >= 0 || in_w.fd >= 0) {
      pollfd fds[2];
      nfds_t n = 0;
      int out_slot = -1, in_slot = -1;
      if (out_r.fd >= 0) {
        fds[n] = {out_r.fd, POLLIN, 0};
        out_slot = static_cast<int>(n++);
      }
      if (in_w.fd >= 0) {
        fds[n] = {in_w.fd, POLLOUT, 0};
        in_slot = static_cast<int>(n++);
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        const ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0) {
        const ssize_t r = ::read(out_r.fd, buf, sizeof buf);
        if (r > 0) {
          on_output(std::string_view(buf, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          out_r.reset();
        }
      }
    }
  }

  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) == pid) break;
    if (errno != EINTR) return Error(os_error_text(errno));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

}  // namespace kv::platform
