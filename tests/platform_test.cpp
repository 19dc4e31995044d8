// The platform layer: child processes, system readings, secrets at rest, desktop entries,
// launch at login and the single-instance lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/autostart.hpp"
#include "platform/desktop_apps.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/legacy_text.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/process_async.hpp"
#include "platform/secrets.hpp"
#include "platform/single_instance.hpp"
#include "platform/statusline_tee.hpp"
#include "platform/system_info.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kv::platform;
using kv::Error;
using kv::Result;
using namespace std::chrono_literals;
using kvtest::read_text;
using kvtest::TempDir;
using kvtest::write_text;

namespace {

// Sets just the program and its arguments, so cwd, extra_env and the stream modes keep their
// defaults. The arguments do not repeat the program name: for printf the first element is already
// the format.
Command program(std::string name, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.program = std::move(name);
  cmd.args = std::move(args);
  return cmd;
}

// The script is one argument after -c, so the shell parses it and "$$" in it is the shell's own
// process id. Many tests print that id, or "$!" for a background job, to find the process again
// under /proc.
Command sh(const std::string& script) { return program("sh", {"-c", script}); }

// Leaves activation_token at its default, which the encoding tests rely on for a message that
// carries no token.
InstanceMessage message(std::vector<std::string> args, std::string cwd = {}) {
  InstanceMessage m;
  m.args = std::move(args);
  m.cwd = std::move(cwd);
  return m;
}

// Whether the process is gone (or only a zombie left for someone else to reap).
bool process_gone(long pid) {
  // A reaped process has no /proc entry any more, and an empty text is taken to mean that.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold blanks or a ")", so the search runs
  // from the end. In "123 (sleep) Z 1" the last ")" is at index 10 and the state letter at 12.
  size_t paren = stat.rfind(')');
  // The length check comes before the index, so a text that is cut short answers false and a
  // polling caller looks again.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls every 10 ms on the steady clock, which a change of the wall clock does not move. The
// condition may be called many times, so it has to start afresh on each call, as the one that
// refills "launched" does.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit: a condition that became true during the final sleep still
  // counts, and with a limit of zero it is still asked once.
  return cond();
}

// Makes the missing parent folders first, so a fixture such as proc/net/dev can be written into an
// empty root with one call.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_text(p, text);
}

// Follows links and returns the permission bits with setuid, setgid and sticky, without the file
// type. EXPECT is used because ASSERT needs a function that returns void; after a failed stat the
// zeroed structure gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Changes one environment variable for the length of a scope; a null value removes it. Two objects
// for the same variable may be nested, since they are destroyed in reverse order and each puts
// back what it found. The environment belongs to the whole process, so no other thread should be
// reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty means the variable did not exist, which the destructor restores with unsetenv. That
  // differs from a variable that existed with an empty value.
  std::optional<std::string> old_;
};

}  // namespace

// ---------------------------------------------------------------- processes

TEST(Process, ReportsExitCodeSignalAndArgumentsVerbatim) {
  auto r = run_process(sh("exit 3"));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->exited);
  EXPECT_EQ(r->status->code, 3);
  EXPECT_FALSE(r->timed_out);

  // The shell signals itself, so there is no exit code: "exited" is false and "signal" carries the
  // number instead.
  r = run_process(sh("kill -TERM $$"));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->status);
  EXPECT_FALSE(r->status->exited);
  EXPECT_EQ(r->status->signal, SIGTERM);

  // No shell stands between the caller and the program: quotes, blanks and "$" arrive as written.
  r = run_process(program("printf", {"%s|", "a b", "$HOME", "\"q\"", "; ls", ""}));
  ASSERT_TRUE(r) << r.error().full();
  // printf applies the one-blank format again for each remaining argument, so five arguments give
  // five pieces ending in "|". The last argument is empty and shows up as the second of the two
  // closing bars; had it been dropped, there would be just one.
  EXPECT_EQ(r->out, "a b|$HOME|\"q\"|; ls||");
  EXPECT_TRUE(r->status->success());
}

TEST(Process, WorkingFolderEnvironmentAndOwnProcessGroup) {
  TempDir dir;
  ::setenv("KORVANE_TEST_INHERITED", "kept", 1);
  // Prints four lines that are read back in this order: folder, variables, process group, process
  // id. Field 5 of the stat line is the process group; cutting at blanks works as long as the
  // shell's own command name holds none.
  Command cmd = sh("pwd; echo \"$KV_EXTRA $KORVANE_TEST_INHERITED $HOME\"; cut -d' ' -f5 /proc/$$/stat; echo $$");
  cmd.cwd = dir.path();
  // One name is new and one replaces an inherited value. Together with the variable set above, the
  // expected "extra kept /nowhere" shows that extra_env is laid over the inherited environment
  // instead of replacing it.
  cmd.extra_env = {{"KV_EXTRA", "extra"}, {"HOME", "/nowhere"}};
  auto r = run_process(cmd);
  ::unsetenv("KORVANE_TEST_INHERITED");
  ASSERT_TRUE(r) << r.error().full();
  std::istringstream lines(r->out);
  std::string cwd, env, pgid, pid;
  std::getline(lines, cwd);
  std::getline(lines, env);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link, which pwd could report in another form.
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.path()));
  EXPECT_EQ(env, "extra kept /nowhere");
  EXPECT_EQ(pgid, pid);  // the child leads a group of its own
  // Being in a group apart from the caller's is what lets a kill of the whole group spare this
  // process.
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST(Process, StandardInputIsEmptyAndClosed) {
  // cat ends at once: its input is the null device, not this process's terminal or pipe.
  auto t0 = std::chrono::steady_clock::now();
  // If the child inherited an open terminal or pipe, cat would sit there until the limit of 5
  // seconds. The readlink then names what the shell passed on as descriptor 0.
  auto r = run_process(sh("cat; readlink /proc/self/fd/0"), RunLimits{.timeout = 5000ms});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "/dev/null\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // Deliberately without close-on-exec, as a library might leave one behind.
  int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD gives the lowest free descriptor from 50 up, and the copy does not carry over the
  // close-on-exec flag that the original was opened with. An ordinary exec would therefore hand it
  // to the child.
  int leaky = ::fcntl(base, F_DUPFD, 50);
  ::close(base);
  ASSERT_GE(leaky, 50);
  // ls runs in the shell's process and lists the shell's descriptors, not its own.
  auto r = run_process(sh("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error().full();
  // Nothing but the three standard streams may remain, so both the duplicated descriptor and the
  // pipe ends used for the run itself have to be absent.
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep is a grandchild of this process. The shell prints its id and then blocks
  // in wait, so the run can end early only through the limit; killing just the shell would leave
  // the sleep running.
  auto r = run_process(sh("sleep 30 & echo $!; wait"), RunLimits{.timeout = 400ms});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->timed_out);
  // A run that hits its limit reports no exit status, even though the output read until then is
  // kept. Callers have to look at timed_out before they use the status.
  EXPECT_FALSE(r->status);
  // The lower bound leaves 50 ms of slack under the limit of 400 ms; the upper one is far below
  // the 30 seconds of the sleep, so it fails if the run waited for the grandchild.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  long grandchild = std::atol(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  // Polled because the kill and the reaping by the adopting process take a moment. A zombie counts
  // as gone, since its reaping is not this process's to do.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); })) << "the grandchild survived";
}

TEST(Process, TimeOutCoversOutputHeldOpenAfterExit) {
  // The shell exits at once, but its background child keeps the output pipe open.
  auto r = run_process(sh("sleep 30 & echo started"), RunLimits{.timeout = 300ms});
  ASSERT_TRUE(r) << r.error().full();
  // A run lasts until its output pipes reach end of file, not merely until the program exits. The
  // limit has to cover that second phase too, or a forgotten background child could hold the
  // caller for 30 seconds.
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
}

TEST(Process, OutputIsCappedAndTheRestDrained) {
  // Far more than a pipe holds on both streams: the child must not block on a full pipe.
  auto r = run_process(sh("head -c 2000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; echo end >&2"),
                       RunLimits{.timeout = 10000ms, .max_output_bytes = 512});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(r->timed_out);
  ASSERT_TRUE(r->status);
  // The script's last command runs only after both large writes have finished, so a success status
  // within the limit shows that output beyond the cap was read and thrown away instead of being
  // left in the pipe.
  EXPECT_TRUE(r->status->success());
  // The cap of 512 bytes applies to each stream by itself, and it is the beginning of the output
  // that is kept.
  EXPECT_EQ(r->out, std::string(512, 'a'));
  EXPECT_EQ(r->err, std::string(512, 'b'));

  // With a cap of 3, "12345" comes back as "123". Nothing is added to the text to mark the cut.
  r = run_process(sh("printf 12345"), RunLimits{.max_output_bytes = 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "123");
}

TEST(Process, DiscardedStreamsAndStartFailures) {
  Command cmd = sh("echo out; echo err >&2");
  // The mode is set per stream: standard output is dropped and reads back as empty, while standard
  // error is still captured.
  cmd.stdout_mode = OutputMode::Discard;
  auto r = run_process(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "err\n");

  // A name looked up in PATH, an absolute path and an empty name must each fail as an error, not
  // as a status of a child. The first two carry ENOENT, which is error 2; the empty name just has
  // to fail.
  for (std::string name : {"korvane-no-such-program", "/nonexistent/program", ""}) {
    auto bad = run_process(program(name));
    ASSERT_FALSE(bad) << name;
    if (!name.empty()) {
      EXPECT_NE(bad.error().full().find("os error 2"), std::string::npos) << bad.error().full();
    }
  }
  // The explicit length keeps the zero byte in the string. Arguments reach a program as C strings,
  // so this one would arrive as "a"; the start is refused instead of passing on a shortened
  // argument.
  auto nul = run_process(program("echo", {std::string("a\0b", 3)}));
  EXPECT_FALSE(nul);
}

TEST(Process, ChildCanBeReadIncrementallyAndKilled) {
  // The exec turns the shell itself into the sleep, so the process that is waited for below is the
  // one that holds the streams open.
  auto child = ChildProcess::spawn(sh("echo one; echo two >&2; exec sleep 30"));
  ASSERT_TRUE(child) << child.error().full();
  char buf[64];
  // The read returns what has arrived instead of waiting for a full buffer or end of file; with
  // the sleep still holding the stream, either wait would block here for 30 seconds.
  auto n = child->read_stdout(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "one\n");
  n = child->read_stderr(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "two\n");
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // Two layers: the outer result says whether the question could be asked, the inner optional is
  // empty while the child still runs.
  EXPECT_FALSE(running->has_value());

  // A kill from another thread ends a blocking wait.
  std::thread killer([&] {
    // The short delay gives the main thread time to enter wait(), so that the kill meets a wait
    // that is already blocking.
    std::this_thread::sleep_for(50ms);
    child->kill_group();
  });
  auto st = child->wait();
  killer.join();
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
  n = child->read_stdout(buf);
  ASSERT_TRUE(n);
  // Zero bytes mean end of file, which comes once the last holder of the write end is gone. Output
  // can thus still be read after the child has been reaped.
  EXPECT_EQ(*n, 0u);
  child->kill_group();  // after the reap: nothing happens
  // A process can be reaped just once, so a second wait has to answer from the remembered status,
  // not from the system.
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(Process, AbandonedChildIsKilledWithItsGroup) {
  TempDir dir;
  long grandchild = 0;
  {
    auto child = ChildProcess::spawn(sh("sleep 30 & echo $! > " + (dir / "pid").string() + "; wait"));
    ASSERT_TRUE(child);
    // The redirection creates the file before echo writes to it, so the wait is for content and
    // not for existence. Leaving the scope earlier could kill the shell before the grandchild's id
    // was known.
    ASSERT_TRUE(wait_until([&] { return !read_text(dir / "pid").empty(); }));
    grandchild = std::atol(read_text(dir / "pid").c_str());
  }
  // The child object went out of scope just above without a wait or a kill; its destruction is
  // what has to end the whole group.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

TEST(Process, DetachedChildIsReaped) {
  TempDir dir;
  fs::path pid_file = dir / "pid";
  // The id goes to a temporary name that is then moved into place. A rename shows the file
  // complete or not at all, so the wait for its existence is enough to read a whole number.
  ASSERT_TRUE(detach_spawn(sh("echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                              pid_file.string())));
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
  long pid = std::atol(read_text(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // Never a zombie of ours: it was never this process's child, so once it has ended it is
  // gone or waits for the process that adopted it.
  EXPECT_TRUE(wait_until([&] {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // Skipping to two characters after the last ")" leaves "Z 1 ...", so the first two fields are
    // the state and the parent's id.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    // A zombie is accepted if its parent is another process. One whose parent is this process
    // would mean that the detached start left a child here to be reaped.
    return state == "Z" && ppid != static_cast<long>(::getpid());
  })) << "left as a zombie of this process";
  EXPECT_FALSE(detach_spawn(program("korvane-no-such-program")));
}

TEST(Process, DetachedChildIsNotOursAndHoldsNoThread) {
  TempDir dir;
  const fs::path pids = dir / "pids";
  // /proc/self/task holds one folder per thread of this process, so counting the entries counts
  // the threads.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  // The five programs are still sleeping when the threads are counted again, so a helper thread
  // waiting for one of them would show. Each shell appends its line with ">>", which keeps the
  // five ids from overwriting one another.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(detach_spawn(sh("echo $$ >> " + pids.string() + "; exec sleep 30")));
  EXPECT_EQ(threads(), before);
  std::vector<long> launched;
  ASSERT_TRUE(wait_until([&] {
    // Polling calls this again and again; without the clear, the ids read by an earlier call would
    // be counted twice.
    launched.clear();
    std::istringstream in(read_text(pids));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) launched.push_back(std::atol(l.c_str()));
    return launched.size() == 5;
  }));
  for (long pid : launched) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    // After the command name come the state, the parent's id and the process group, in that order.
    fields >> state >> ppid >> pgrp;
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    EXPECT_EQ(pgrp, pid);  // a process group of its own
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // Its standard streams are the null device and nothing else of ours is open in it.
  const fs::path fds = dir / "fds";
  // Counts the descriptors that point to a path containing "null", then lists all the descriptor
  // numbers, and moves the finished file into place so it is never read half written.
  ASSERT_TRUE(detach_spawn(sh("ls -l /proc/$$/fd | grep -c null > " + fds.string() + ".tmp; ls /proc/$$/fd | tr '\\n' ' ' >> " +
                              fds.string() + ".tmp; mv " + fds.string() + ".tmp " + fds.string())));
  ASSERT_TRUE(wait_until([&] { return fs::exists(fds); }));
  // Three matches, then the numbers with each line break turned into a blank, which explains the
  // trailing one. A further open descriptor would add a fourth number.
  EXPECT_EQ(read_text(fds), "3\n0 1 2 ");
  // Start failures are reported, not left to the background.
  write_file(dir / "plain", "data");
  // The file exists but has no execute permission, and it must not be run in some other way, such
  // as through a shell.
  EXPECT_FALSE(detach_spawn(program((dir / "plain").string())));
  Command bad_cwd = program("true");
  // The program itself exists here, so the reported "No such file or directory" comes from the
  // folder. Even a failure at that stage has to reach the caller before detach_spawn returns.
  bad_cwd.cwd = dir / "missing";
  auto failed = detach_spawn(bad_cwd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "No such file or directory (os error 2)");
}

namespace {

// Runs one asynchronous run on an event loop of its own, until it has answered.
Result<RunOutcome> run_async(Command cmd, AsyncRunOptions opts, boost::asio::io_context* shared = nullptr) {
  boost::asio::io_context own;
  boost::asio::io_context& io = shared ? *shared : own;
  // Stays empty if the loop ends before the task has stored its answer; run_async then returns an
  // error instead of reading a missing value.
  std::optional<Result<RunOutcome>> out;
  // The task refers to the command, the options and the result by reference, and the coroutine
  // reaches them through this lambda object. All of them live in this frame, which does not return
  // before io.run() does, so the lambda must not be turned into a temporary.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = run_process_async(io.get_executor(), std::move(cmd), std::move(opts));
    out.emplace(co_await std::move(op));
    // Ends io.run() even if other work is still queued, for instance a timer on a shared loop. A
    // shared loop is therefore left in the stopped state after this call.
    io.stop();
  };
  boost::asio::co_spawn(io, task(), boost::asio::detached);
  io.run();
  if (!out) return Error("no result");
  return std::move(*out);
}

// The deadline is a point in time fixed by this call, not a length counted from the start of the
// child, so time spent between building the options and running them is used up as well.
AsyncRunOptions within(std::chrono::milliseconds limit) {
  AsyncRunOptions o;
  o.deadline = std::chrono::steady_clock::now() + limit;
  return o;
}

}  // namespace

TEST(AsyncProcess, OutputsExitAndLimits) {
  auto r = run_async(sh("printf out; printf err >&2; exit 4"), within(5s));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->status);
  EXPECT_EQ(r->status->code, 4);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");

  AsyncRunOptions small = within(5s);
  small.max_output_bytes = 3;
  // The chunk of 7 bytes is larger than the cap of 3, so the kept text has to be cut in the middle
  // of a chunk, and reading has to go on in small steps until 300000 bytes are drained.
  small.read_chunk_bytes = 7;
  r = run_async(sh("head -c 300000 /dev/zero; printf 12345 >&2"), small);
  ASSERT_TRUE(r) << r.error().full();
  // Three zero bytes, built with a count because a plain string literal would compare as empty.
  EXPECT_EQ(r->out, std::string(3, '\0'));
  EXPECT_EQ(r->err, "123");

  auto missing = run_async(program("korvane-no-such-program"), within(5s));
  ASSERT_FALSE(missing);
  // The full text is compared, so the asynchronous start has to report a missing program with
  // exactly the system's message and number, with no prefix.
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

TEST(AsyncProcess, DeadlineKillsTheGroup) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // The shell's wait never ends in time, so the deadline has to end the run. The grandchild's id
  // goes to a file, independent of how the streams are read.
  auto r = run_async(sh("sleep 30 & echo $! > " + (dir / "pid").string() + "; wait"), within(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  long grandchild = std::atol(read_text(dir / "pid").c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

TEST(AsyncProcess, StopAtExitLeavesTheStreamsToTheLoop) {
  TempDir dir;
  AsyncRunOptions o = within(5s);
  // The background sleep inherits standard output and keeps the pipe open. With this option the
  // run ends when the shell itself exits; otherwise it would go on to its deadline, and the bound
  // of 2 seconds below would fail.
  o.stop_at_exit = true;
  auto start = std::chrono::steady_clock::now();
  auto r = run_async(sh("echo started; sleep 30 & echo $! > " + (dir / "pid").string()), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->success());
  // Text written before the exit still has to be collected, although the pipe has not reached end
  // of file.
  EXPECT_EQ(r->out, "started\n");
  ::kill(static_cast<pid_t>(std::atol(read_text(dir / "pid").c_str())), SIGKILL);
}

TEST(AsyncProcess, WaitingHoldsNoThreadOfTheLoop) {
  // One loop on this thread: a timer of the same loop fires while the child runs.
  boost::asio::io_context io;
  std::optional<std::chrono::steady_clock::duration> fired;
  const auto start = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](const boost::system::error_code&) { fired = std::chrono::steady_clock::now() - start; });
  auto r = run_async(sh("sleep 0.5"), within(5s), &io);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(fired);
  // The child sleeps for 500 ms. A loop blocked by waiting for it could run the timer only
  // afterwards, so a firing time under 300 ms shows that the loop stayed free.
  EXPECT_LT(*fired, 300ms);
}

TEST(AsyncProcess, ClosedRegistryEndsRunsAndStartsNone) {
  TempDir dir;
  auto registry = std::make_shared<ChildRegistry>();
  boost::asio::io_context io;
  AsyncRunOptions o = within(10s);
  o.registry = registry;
  std::optional<Result<RunOutcome>> first;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = run_process_async(io.get_executor(), sh("sleep 30"), o);
    first.emplace(co_await std::move(op));
  };
  boost::asio::co_spawn(io, task(), boost::asio::detached);
  // The loop runs on a second thread because this one has to close the registry while the run is
  // in progress.
  std::thread loop([&] { io.run(); });
  // Closing before the child is registered would refuse the run instead of ending it, and the test
  // would then check the wrong case.
  ASSERT_TRUE(wait_until([&] { return registry->size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  registry->close_and_end_all();
  // The join comes before "first" is read: it makes the loop thread's write visible here without a
  // lock. The loop returns by itself once the run has answered and no work is left.
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error().full();
  ASSERT_TRUE((*first)->status);
  // A run ended through the registry is a success with a status, whose signal is SIGKILL, unlike a
  // run past its deadline, which has no status at all.
  EXPECT_EQ((*first)->status->signal, SIGKILL);
  EXPECT_EQ(registry->size(), 0u);

  AsyncRunOptions later = within(5s);
  later.registry = registry;
  auto refused = run_async(sh("touch " + (dir / "ran").string()), later);
  // A closed registry stays closed: a run that names it is refused with an error, so nothing can
  // be started after the others have been ended.
  EXPECT_FALSE(refused);
  // Gives a program that was started after all the time to create its file; without the pause the
  // check below could pass merely by being too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The program takes SIGXFSZ and SIGPIPE for itself (a write past the file-size limit or
// into a closed pipe fails instead) and may ignore other signals; whatever it starts,
// piped, asynchronous, detached or as a filter, begins with every signal at its default.
TEST(Process, ChildrenStartWithNoSignalIgnored) {
  // Saves the dispositions of the three signals on construction and puts them back on destruction,
  // also when an ASSERT leaves the test early. It has to exist before ignore_write_signals() runs,
  // or it would save the changed state.
  struct Restore {
    struct sigaction xfsz {}, pipe {}, usr2 {};
    Restore() {
      ::sigaction(SIGXFSZ, nullptr, &xfsz);
      ::sigaction(SIGPIPE, nullptr, &pipe);
      ::sigaction(SIGUSR2, nullptr, &usr2);
    }
    ~Restore() {
      ::sigaction(SIGXFSZ, &xfsz, nullptr);
      ::sigaction(SIGPIPE, &pipe, nullptr);
      ::sigaction(SIGUSR2, &usr2, nullptr);
    }
  } restore;
  ignore_write_signals();
  struct sigaction ign {};
  // SIGUSR2 stands for a signal that is truly ignored. An ignored signal stays ignored across
  // exec, so it reaches a child unless the start resets it.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, nullptr), 0);

  // The ignored signals a child reports, less glibc's own reserved signals (between 32 and
  // SIGRTMIN): posix_spawn leaves those ignored in the child, and no program may use them.
  auto ignored = [](const std::string& line) -> std::string {
    const std::string key = "SigIgn:\t";
    // An unexpected line gives a text that is not empty, so the comparisons with "" fail and show
    // the line instead of passing by accident.
    if (line.rfind(key, 0) != 0) return "unreadable: " + line;
    // The mask is hexadecimal with signal n at bit n-1. For example 0000000000000800 has bit 11
    // set and gives "12 ".
    uint64_t mask = std::stoull(line.substr(key.size()), nullptr, 16);
    for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(uint64_t{1} << (sig - 1));
    std::string out;
    for (int sig = 1; sig <= 64; ++sig)
      if (mask & (uint64_t{1} << (sig - 1))) out += std::to_string(sig) + " ";
    return out;
  };
  const std::string probe = "grep SigIgn /proc/self/status";
  auto piped = run_process(sh(probe));
  ASSERT_TRUE(piped) << piped.error().full();
  EXPECT_EQ(ignored(piped->out), "");

  auto async = run_async(sh(probe), within(5s));
  ASSERT_TRUE(async) << async.error().full();
  EXPECT_EQ(ignored(async->out), "");

  TempDir dir;
  const fs::path out = dir / "sigign";
  ASSERT_TRUE(detach_spawn(sh(probe + " > " + out.string() + ".tmp; mv " + out.string() + ".tmp " + out.string())));
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
  EXPECT_EQ(read_text(out), "SigIgn:\t0000000000000000\n");  // the detached start resets every signal

  std::string filtered;
  // The filter hands over its output in pieces, so they are joined before the line is examined.
  // The input is empty because the probe reads nothing.
  auto filter = run_shell_filter(probe, "", [&](std::string_view chunk) { filtered += chunk; });
  ASSERT_TRUE(filter) << filter.error().full();
  EXPECT_EQ(ignored(filtered), "");

  // A program started the plain way, as a library would (popen keeps every disposition):
  // the ignored SIGUSR2 goes along, the write signals do not, being caught, not ignored.
  std::string plain;
  if (FILE* p = ::popen(probe.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) plain.append(buf, n);
    ::pclose(p);
  }
  // (Only these three are looked at: the test's own starter may have ignored others.)
  const std::string plain_ignored = " " + ignored(plain);
  auto listed = [&](int sig) { return plain_ignored.find(" " + std::to_string(sig) + " ") != std::string::npos; };
  // This checks the setup itself: if SIGUSR2 did not reach a plainly started program, the empty
  // lists above would prove nothing about resetting signals. A caught signal goes back to its
  // default on exec, hence the two opposite results below.
  EXPECT_TRUE(listed(SIGUSR2)) << plain;
  EXPECT_FALSE(listed(SIGPIPE)) << plain;
  EXPECT_FALSE(listed(SIGXFSZ)) << plain;
}

TEST(Process, FindInPath) {
  auto found = find_in_path("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_FALSE(find_in_path("korvane-no-such-program"));
  EXPECT_FALSE(find_in_path(""));
  // A full path is looked up as it stands and comes back unchanged, without a search in the
  // folders of PATH.
  EXPECT_EQ(find_in_path(found->string()), found);

  TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\n");
  write_file(dir / "plain", "data");
  ::chmod((dir / "tool").c_str(), 0755);
  fs::create_directories(dir / "sub");
  // The folder that lacks the tool comes first, so the search has to go on to the second entry to
  // find it.
  std::string path_list = (dir / "sub").string() + ":" + dir.path().string();
  ScopedEnv path("PATH", path_list.c_str());
  EXPECT_EQ(find_in_path("tool"), dir / "tool");
  EXPECT_FALSE(find_in_path("plain"));  // not executable
  EXPECT_FALSE(find_in_path("sub"));    // a folder
}

// ---------------------------------------------------------------- system readings

namespace {

// The first line sums up all processors and is the one to be read; cpu0 has its own, smaller
// numbers. The columns start with user, nice, system, idle, iowait, irq, softirq and steal.
const char* kProcStat =
    "cpu  4705 150 1120 16250 520 30 45 7 0 0\n"
    "cpu0 2352 75 560 8125 260 15 22 3 0 0\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [... 50 more items]\n"
    "ctxt 1990473\n";

const char* kMeminfo =
    "MemTotal:       16318544 kB\n"
    "MemFree:         1090524 kB\n"
    "MemAvailable:    9170204 kB\n"
    "Buffers:          617368 kB\n"
    "Cached:          7457812 kB\n"
    "SwapCached:        12345 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        1572860 kB\n"
    "CommitLimit:    10256420 kB\n"
    "Committed_AS:   18000000 kB\n"
    "HugePages_Total:       0\n";

// Two header lines come first. In the wlan0 line the first number follows the colon with no blank
// between, so a reader that splits at blanks alone would take "wlan0:500" for the name.
const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 9000000    1000    0    0    0     0          0         0  9000000    1000    0    0    0     0       0          0\n"
    "  eth0: 1500000    2000    0    0    0     0          0         0   250000    1500    0    0    0     0       0          0\n"
    "wlan0:500 5 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n";

}  // namespace

TEST(SystemInfo, ProcessorCounters) {
  auto t = parse_proc_stat(kProcStat);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, 4705u);
  EXPECT_EQ(t->idle, 16250u);
  EXPECT_EQ(t->steal, 7u);
  // The eight columns up to steal add up to 22827. Idle time counts both idle and iowait, here
  // 16250 + 520 = 16770.
  EXPECT_EQ(t->total(), 4705u + 150 + 1120 + 16250 + 520 + 30 + 45 + 7);
  EXPECT_EQ(t->idle_total(), 16250u + 520);
  // A line for a single processor does not stand in for the sum line, and one unreadable number
  // makes the whole line invalid instead of counting as zero.
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4\n"));
  EXPECT_FALSE(parse_proc_stat(""));
  // Older kernels list only four columns.
  auto old = parse_proc_stat("cpu 10 0 10 80\n");
  ASSERT_TRUE(old);
  // Columns that are not there count as zero: 10 + 0 + 10 + 80 = 100.
  EXPECT_EQ(old->total(), 100u);

  CpuTimes a{.user = 100, .idle = 900};
  CpuTimes b{.user = 150, .system = 25, .idle = 1000, .iowait = 25};
  auto busy = cpu_busy_percent(a, b);
  ASSERT_TRUE(busy);
  // The totals are 1000 and 1200, so 200 ticks passed. Idle plus iowait grew from 900 to 1025, by
  // 125, which leaves 75 busy ticks, or 37.5 percent.
  EXPECT_DOUBLE_EQ(*busy, 100.0 * 75 / 200);
  EXPECT_FALSE(cpu_busy_percent(a, a));  // no time passed
  // Without a positive span there is no percentage to give; a plain unsigned subtraction would
  // wrap to a huge number here.
  EXPECT_FALSE(cpu_busy_percent(b, a));  // counters went backwards
}

TEST(SystemInfo, MemoryAndSwap) {
  MemInfo m = parse_meminfo(kMeminfo);
  EXPECT_EQ(m.mem_total, 16318544ull * 1024);
  EXPECT_EQ(m.mem_available, 9170204ull * 1024);
  EXPECT_EQ(m.mem_free, 1090524ull * 1024);
  EXPECT_EQ(m.swap_total, 2097148ull * 1024);
  EXPECT_EQ(m.swap_free, 1572860ull * 1024);
  EXPECT_EQ(m.committed, 18000000ull * 1024);
  EXPECT_EQ(m.commit_limit, 10256420ull * 1024);
  // "SwapCached" also ends in "Cached", so the name has to match as a whole; the smaller 12345
  // must not end up here.
  EXPECT_EQ(m.cached, 7457812ull * 1024);

  // Each line stands alone: the broken one and the one without a number are skipped, and fields
  // that were not read stay empty, which differs from a reported zero.
  MemInfo partial = parse_meminfo("MemTotal: 2048 kB\nbroken line\nSwapTotal: nope kB\n");
  EXPECT_EQ(partial.mem_total, 2048u * 1024);
  EXPECT_FALSE(partial.mem_available);
  EXPECT_FALSE(partial.swap_total);
  // Saturates instead of wrapping.
  EXPECT_EQ(parse_meminfo("MemTotal: 18446744073709551615 kB\n").mem_total, UINT64_MAX);
}

TEST(SystemInfo, LoadUptimeAndNetwork) {
  auto l = parse_loadavg("0.52 1.25 2.00 3/912 48211\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->one, 0.52);
  EXPECT_DOUBLE_EQ(l->five, 1.25);
  EXPECT_DOUBLE_EQ(l->fifteen, 2.0);
  EXPECT_FALSE(parse_loadavg("0.5 x 1\n"));

  // The text is in seconds and the result in milliseconds: "0.99" gives 990 and "7" gives 7000.
  // Digits beyond the third do not scale the value, so "3.1234" gives 3123. A point with no digit
  // after it is refused.
  struct { const char* text; std::optional<uint64_t> ms; } uptimes[] = {
      {"12345.67 54321.00\n", 12345670}, {"0.99 0.5\n", 990}, {"1.00 0\n", 1000},
      {"7 1\n", 7000}, {"3.1234 0\n", 3123}, {"x 1\n", std::nullopt}, {"", std::nullopt}, {"1. 0", std::nullopt}};
  for (const auto& u : uptimes) EXPECT_EQ(parse_uptime_ms(u.text), u.ms) << u.text;

  auto ifs = parse_net_dev(kNetDev);
  ASSERT_EQ(ifs.size(), 3u);
  EXPECT_EQ(ifs[0].name, "lo");
  EXPECT_EQ(ifs[1].name, "eth0");
  EXPECT_EQ(ifs[1].rx_bytes, 1500000u);
  EXPECT_EQ(ifs[1].tx_bytes, 250000u);
  EXPECT_EQ(ifs[2].name, "wlan0");
  EXPECT_EQ(ifs[2].tx_bytes, 700u);
  NetCounters sum = sum_net_counters(ifs);
  // Received 1500000 + 500 and sent 250000 + 700. Leaving out "lo" keeps its 9000000 bytes of
  // traffic inside the machine from swamping the sum.
  EXPECT_EQ(sum.rx_bytes, 1500500u);  // loopback left out
  EXPECT_EQ(sum.tx_bytes, 250700u);
}

TEST(SystemInfo, BatteryCpuAndOsRelease) {
  // The text members hold what the supply's files of those names would contain, with an empty text
  // for no content. "listed" says whether a battery is to be reported; percent and charging matter
  // just when it is.
  struct Case {
    const char *type, *capacity, *status, *scope, *present;
    bool listed;
    uint8_t percent;
    bool charging;
  } cases[] = {
      {"Battery", "85", "Charging", "", "", true, 85, true},
      {"Battery", "100", "Full", "System", "1", true, 100, false},
      {"Battery", "7", "Discharging", "", "", true, 7, false},
      {"Battery", "40", "Not charging", "", "", true, 40, false},
      {"Battery", "101", "Charging", "", "", false, 0, false},
      {"Battery", "", "Charging", "", "", false, 0, false},
      {"Battery", "-1", "Charging", "", "", false, 0, false},
      {"Battery", "50", "Discharging", "Device", "", false, 0, false},  // a mouse, not the machine
      {"Battery", "50", "Discharging", "", "0", false, 0, false},
      {"Mains", "100", "", "", "", false, 0, false},
  };
  for (const auto& c : cases) {
    auto b = parse_power_supply("BAT0", c.type, c.capacity, c.status, c.scope, c.present);
    ASSERT_EQ(b.has_value(), c.listed) << c.type << " " << c.capacity << " " << c.scope;
    if (!b) continue;
    // The charge is accepted from 0 to 100 as tested by "101" and "-1". Charging is true for the
    // status "Charging" alone: neither "Full" nor "Not charging" counts, although both go with a
    // plugged-in machine.
    EXPECT_EQ(b->percent, c.percent);
    EXPECT_EQ(b->charging, c.charging);
    EXPECT_EQ(b->status, c.status);
  }

  CpuInfo ci = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n\n"
      "processor\t: 1\nmodel name\t: other\n\nprocessor\t: 2\n\nprocessor\t: 3\n");
  // The first model name wins over the later "other", while the count comes from the "processor"
  // lines, two of which have no model name here.
  EXPECT_EQ(ci.model_name, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(ci.logical_count, 4u);
  // Some ARM systems give no model name, so the Hardware line takes its place.
  EXPECT_EQ(parse_cpuinfo("processor : 0\nHardware : BCM2835\n").model_name, "BCM2835");

  OsRelease os = parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION='12 (bookworm)'\n# comment\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n");
  EXPECT_EQ(os.id, "debian");
  EXPECT_EQ(os.name, "Debian GNU/Linux");
  EXPECT_EQ(os.version_id, "12");
  EXPECT_EQ(os.version, "12 (bookworm)");
  EXPECT_EQ(os.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  OsRelease bare = parse_os_release("NAME=\"Say \\\"hi\\\"\"\n");
  // In the file the value reads "Say \"hi\"" with its outer quotes; these are removed and the
  // escaped ones inside are unescaped.
  EXPECT_EQ(bare.name, "Say \"hi\"");
  EXPECT_EQ(bare.id, "linux");
  // A file that lacks fields still gives usable values: the id becomes "linux", the long name
  // repeats the name, and with nothing to read the name is "Linux".
  EXPECT_EQ(bare.pretty_name, bare.name);
  EXPECT_EQ(parse_os_release("").name, "Linux");
}

TEST(SystemInfo, ReadersTakeAFixtureTree) {
  // The readers take a root folder that is put in front of their usual paths, so the results do
  // not depend on the machine. Called without one, they read the real system, as the next test
  // does.
  TempDir root;
  write_file(root / "proc/stat", kProcStat);
  write_file(root / "proc/meminfo", kMeminfo);
  write_file(root / "proc/loadavg", "1.50 1.00 0.50 1/100 42\n");
  write_file(root / "proc/uptime", "999.5 100\n");
  write_file(root / "proc/net/dev", kNetDev);
  write_file(root / "sys/class/net/wlan0/type", "772\n");  // a loopback device under another name
  write_file(root / "sys/class/net/eth0/type", "1\n");
  write_file(root / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\nprocessor : 1\n");
  write_file(root / "proc/sys/kernel/hostname", "desk-1\n");
  write_file(root / "usr/lib/os-release", "NAME=Fixture\nVERSION_ID=1\n");
  // BAT1 is written before BAT0, yet BAT0 is expected first, so the order has to come from the
  // names and not from how the folder happens to be listed.
  write_file(root / "sys/class/power_supply/BAT1/type", "Battery\n");
  write_file(root / "sys/class/power_supply/BAT1/capacity", "60\n");
  write_file(root / "sys/class/power_supply/BAT1/status", "Discharging\n");
  write_file(root / "sys/class/power_supply/BAT0/type", "Battery\n");
  write_file(root / "sys/class/power_supply/BAT0/capacity", "85\n");
  write_file(root / "sys/class/power_supply/BAT0/status", "Charging\n");
  write_file(root / "sys/class/power_supply/AC/type", "Mains\n");
  write_file(root / "sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  write_file(root / "sys/class/power_supply/hidpp_battery_0/capacity", "30\n");
  write_file(root / "sys/class/power_supply/hidpp_battery_0/scope", "Device\n");

  EXPECT_EQ(read_cpu_times(root.path())->user, 4705u);
  EXPECT_EQ(read_meminfo(root.path()).mem_total, 16318544ull * 1024);
  EXPECT_DOUBLE_EQ(read_loadavg(root.path())->one, 1.5);
  EXPECT_EQ(read_uptime_ms(root.path()), 999500u);
  auto net = read_net_counters(root.path());
  // The same text gave three interfaces when it was merely parsed. The reader also applies the
  // loopback filter, using the type files, and just eth0 is left.
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].name, "eth0");
  auto bats = read_batteries(root.path());
  // Two of four supplies remain: the mains adapter is no battery, and the one with scope "Device"
  // powers an accessory.
  ASSERT_EQ(bats.size(), 2u);
  EXPECT_EQ(bats[0].name, "BAT0");
  EXPECT_EQ(bats[0].percent, 85);
  EXPECT_TRUE(bats[0].charging);
  EXPECT_EQ(bats[1].name, "BAT1");
  EXPECT_FALSE(bats[1].charging);
  CpuInfo ci = read_cpuinfo(root.path());
  EXPECT_EQ(ci.model_name, "Test CPU");
  EXPECT_EQ(ci.logical_count, 2u);
  EXPECT_EQ(read_host_name(root.path()), "desk-1");
  EXPECT_EQ(read_os_release(root.path()).name, "Fixture");  // /etc/os-release missing: the fallback file

  // An empty root stands for a system where none of the files can be read. The readers answer with
  // empty values and zero counts and do not fail.
  TempDir empty;
  EXPECT_FALSE(read_cpu_times(empty.path()));
  EXPECT_FALSE(read_meminfo(empty.path()).mem_total);
  EXPECT_FALSE(read_uptime_ms(empty.path()));
  EXPECT_TRUE(read_net_counters(empty.path()).empty());
  EXPECT_TRUE(read_batteries(empty.path()).empty());
  EXPECT_EQ(read_cpuinfo(empty.path()).logical_count, 0u);
  EXPECT_EQ(read_host_name(empty.path()), "");
}

TEST(SystemInfo, ThisMachineCanBeRead) {
  auto t = read_cpu_times();
  ASSERT_TRUE(t);
  EXPECT_GT(t->total(), 0u);
  MemInfo m = read_meminfo();
  ASSERT_TRUE(m.mem_total);
  EXPECT_GT(*m.mem_total, 0u);
  EXPECT_TRUE(read_uptime_ms());
  EXPECT_GT(read_cpuinfo().logical_count, 0u);
  EXPECT_FALSE(read_host_name().empty());
  for (const auto& n : read_net_counters()) EXPECT_NE(n.name, "lo");
}

// ---------------------------------------------------------------- secrets

class Secrets : public ::testing::Test {
 protected:
  // Points the key at a folder of this test, so the user's own key is neither used nor changed.
  // The setting is shared by the whole process, which is why TearDown has to take it back.
  void SetUp() override { set_secret_key_file_for_testing(key_file()); }
  void TearDown() override { set_secret_key_file_for_testing(std::nullopt); }
  // The "keys" folder is not made here, so the first protect_secret has to create both the folder
  // and the file.
  fs::path key_file() const { return dir_ / "keys" / "secret.key"; }
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // folder and no key.
  TempDir dir_;
};

TEST_F(Secrets, RoundTripCreatesAPrivateKeyFile) {
  EXPECT_FALSE(fs::exists(key_file()));
  for (std::string plain : {std::string("Bearer abc.def"), std::string(), std::string("密钥 ✓ \"quoted\"\n"),
                            std::string(5000, 'x'), std::string("a\0b", 3)}) {
    auto p = protect_secret(plain);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->rfind(kProtectedSecretPrefix, 0), 0u);
    EXPECT_TRUE(is_protected_secret(*p));
    // An empty text is found in every string, and a very short one could turn up in the encoded
    // text by chance, so the search is made only from four bytes on.
    if (plain.size() >= 4) {
      EXPECT_EQ(p->find(plain), std::string::npos);
    }
    auto u = unprotect_secret(*p);
    ASSERT_TRUE(u) << u.error().full();
    EXPECT_EQ(*u, plain);
  }
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // No temporary file is left beside the key.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  // Each protection uses a fresh nonce.
  EXPECT_NE(*protect_secret("same"), *protect_secret("same"));
}

TEST_F(Secrets, TamperedOrForeignValuesFail) {
  auto p = protect_secret("token-123");
  ASSERT_TRUE(p);
  std::string body = p->substr(kProtectedSecretPrefix.size());
  // Change one Base64 character in the nonce, the ciphertext and the tag in turn.
  for (size_t pos : {size_t(2), size_t(18), body.size() - 6}) {
    std::string t = body;
    // Swaps in another letter of the Base64 alphabet, and never the same one. The value still
    // looks well formed, as the next assertion checks, so its refusal has to come from the
    // authentication and not from the decoding.
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    std::string text = std::string(kProtectedSecretPrefix) + t;
    ASSERT_TRUE(is_protected_secret(text));
    EXPECT_FALSE(unprotect_secret(text)) << pos;
  }
  // The prefix is bound to the value too: another version label does not unlock it.
  EXPECT_FALSE(unprotect_secret("kvsec2:" + body));

  // Under another key the value does not open.
  set_secret_key_file_for_testing(dir_ / "other" / "secret.key");
  ASSERT_TRUE(protect_secret("x"));
  // The value protected just above made a key at the new place. Without that step this call would
  // fail for lack of a key, not because the key is the wrong one.
  auto wrong = unprotect_secret(*p);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().full().find("does not match"), std::string::npos);
}

TEST_F(Secrets, PlainLegacyValuesAreToldApart) {
  // The prefix by itself does not make a protected value: what follows must be long enough and
  // valid Base64. The "!!!!" is outside the alphabet, and 37 letters with one "=" make 38
  // characters, which is no multiple of four.
  for (std::string plain : {std::string("Bearer abc"), std::string(), std::string("kvsec1:"),
                            std::string("kvsec1:short"), "kvsec1:!!!!" + std::string(40, 'A'),
                            std::string("AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA"), "kvsec1:" + std::string(37, 'A') + "="}) {
    EXPECT_FALSE(is_protected_secret(plain)) << plain;
    EXPECT_FALSE(unprotect_secret(plain)) << plain;
  }
}

TEST_F(Secrets, MissingOrDamagedKeyIsNeverReplacedSilently) {
  // Unprotecting does not make a key.
  EXPECT_FALSE(unprotect_secret("kvsec1:" + std::string(40, 'A')));
  EXPECT_FALSE(fs::exists(key_file()));

  fs::create_directories(key_file().parent_path());
  // A key of the wrong length is reported and left as it is. Writing a new one over it would make
  // every value protected with the old key unreadable for good.
  write_text(key_file(), "too short");
  auto p = protect_secret("x");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().full().find("damaged"), std::string::npos);
  EXPECT_EQ(read_text(key_file()), "too short");
}

TEST_F(Secrets, KeyLocation) {
  // Takes back the fixture's override, which would otherwise hide the lookup that is tested here.
  set_secret_key_file_for_testing(std::nullopt);
  {
    ScopedEnv env("KORVANE_SECRET_KEY_FILE", (dir_ / "env.key").c_str());
    EXPECT_EQ(secret_key_file(), dir_ / "env.key");
  }
  // With the direct setting absent, the key lies in a folder of its own under the configuration
  // folder. The variable set in the block above wins over that.
  ScopedEnv env("KORVANE_SECRET_KEY_FILE", nullptr);
  ScopedEnv cfg("XDG_CONFIG_HOME", (dir_ / "cfg").c_str());
  EXPECT_EQ(secret_key_file(), dir_ / "cfg" / "korvane-keys" / "secret.key");
}

TEST_F(Secrets, FirstUseFromManyThreadsAgreesOnOneKey) {
  // Sized in advance so that each thread writes its own element; no lock is needed, and nothing is
  // read before the joins.
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] {
      auto p = protect_secret("v" + std::to_string(i));
      if (p) out[i] = *p;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < out.size(); ++i) {
    // All eight values are opened with the one key that ended up in the file. Had two threads each
    // made a key, the values of the loser could not be opened; a failed protection shows here too,
    // as an empty text.
    auto u = unprotect_secret(out[i]);
    ASSERT_TRUE(u) << i;
    EXPECT_EQ(*u, "v" + std::to_string(i));
  }
}

// ---------------------------------------------------------------- files

TEST(Files, TemporaryNamesOfAtomicReplace) {
  // A match is ".tmp" followed by exactly six ASCII letters or digits, in that case and from the
  // start of the name: five or seven characters, a dash or a blank are refused.
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".tmpAbC123", true},  {".tmp000000", true},   {".tmpzzzzzz", true},  {".tmpAbC12", false},
      {".tmpAbC1234", false}, {".tmpAb-123", false}, {".tmpAb 123", false}, {".TMPAbC123", false},
      {"x.tmpAbC12", false},  {".tmp", false},       {"", false},           {"state.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_replace_temp_name(c.name), c.temp) << c.name;
  // The names the writer itself draws are recognised.
  TempDir dir;
  set_fail_renames_for_testing(true);
  // The forced failure comes at the last step, when the temporary file already exists. The count
  // of zero below shows that the failed call cleaned up after itself, as did the ten that
  // succeeded.
  EXPECT_FALSE(atomic_replace(dir / "f", "x"));
  set_fail_renames_for_testing(false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(atomic_replace(dir / "f", "x"));
  EXPECT_EQ(remove_stale_replace_temps(dir.path()), 0u);
}

TEST(Files, StaleTemporaryFilesAreRemovedAndNothingElse) {
  TempDir dir;
  write_text(dir / ".tmpAbC123", "a");
  write_text(dir / ".tmpXYZ789", "b");
  write_text(dir / ".tmpAbC12", "c");
  write_text(dir / "keep", "d");
  fs::create_directory(dir / ".tmpFolder");
  fs::create_symlink(dir / "keep", dir / ".tmpLink00");
  // Two of the six entries go. The folder and the link also have names that fit the pattern, with
  // six characters after ".tmp", but they are not regular files and have to stay.
  EXPECT_EQ(remove_stale_replace_temps(dir.path()), 2u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".tmpAbC12", "keep", ".tmpFolder", ".tmpLink00"}));
  // A folder that does not exist has nothing stale in it, so the answer is zero and not an error.
  EXPECT_EQ(remove_stale_replace_temps(dir / "missing"), 0u);
}

TEST(Files, NewFileNeverReplacesOne) {
  TempDir dir;
  // The result has three outcomes: true for a new file, false when the name was already taken, and
  // an error for other trouble such as a missing folder. Callers must check the value as well as
  // ok().
  auto made = create_new_file(dir / "copy", "first");
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_TRUE(*made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = create_new_file(dir / "copy", "second");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_text(dir / "copy"), "first");
  EXPECT_FALSE(create_new_file(dir / "missing" / "copy", "x").ok());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"copy"});
}

TEST(Files, RemoveAndRenameNameWhatFailed) {
  TempDir dir;
  // A second folder that the tree below links to. Its file has to survive each removal, which
  // would fail if a link were followed.
  TempDir outside;
  write_text(outside / "kept", "k");
  write_text(dir / "file", "f");
  fs::create_directories(dir / "tree" / "deep");
  write_text(dir / "tree" / "deep" / "leaf", "l");
  fs::create_symlink(outside.path(), dir / "tree" / "link");

  // One entry: a file, a link (not what it names), an empty folder; a missing one is done.
  ASSERT_TRUE(remove_path(dir / "file").ok());
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_TRUE(remove_path(dir / "file").ok());
  fs::create_symlink(outside / "kept", dir / "to-kept");
  ASSERT_TRUE(remove_path(dir / "to-kept").ok());
  EXPECT_EQ(read_text(outside / "kept"), "k");
  auto full = remove_path(dir / "tree");
  ASSERT_FALSE(full.ok());
  // remove_path takes one entry and does not descend, so a folder with content is refused. The
  // message names the path; 39 is ENOTEMPTY on Linux.
  EXPECT_EQ(full.error().full(),
            "无法删除 " + (dir / "tree").string() + ": Directory not empty (os error 39)");

  // A whole tree, links inside removed and never followed.
  ASSERT_TRUE(remove_tree(dir / "tree").ok());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_text(outside / "kept"), "k");
  // For both removals the goal is that the path is gone, so a path that is already missing counts
  // as done.
  EXPECT_TRUE(remove_tree(dir / "tree").ok());
  write_text(dir / "single", "s");
  ASSERT_TRUE(remove_tree(dir / "single").ok());
  EXPECT_FALSE(fs::exists(dir / "single"));

  // A rename replaces a file in one step; its failure is the system's text alone.
  write_text(dir / "a", "new");
  write_text(dir / "b", "old");
  ASSERT_TRUE(rename_path(dir / "a", dir / "b").ok());
  EXPECT_EQ(read_text(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  auto missing = rename_path(dir / "a", dir / "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "No such file or directory");
}

TEST(Files, ReadOnlyFileOpensReadsAndKnowsWhereItLies) {
  TempDir dir;
  write_text(dir / "page.html", "0123456789");
  fs::create_symlink(dir / "page.html", dir / "link.html");
  auto opened = open_read_only(dir / "link.html");
  ASSERT_EQ(opened.failure, ReadOnlyFile::Failure::None);
  auto stamp = opened.file->stamp();
  ASSERT_TRUE(stamp.ok());
  EXPECT_TRUE(stamp->regular);
  EXPECT_EQ(stamp->size, 10u);
  // The file was opened through the link, but the path reported is that of the target, so a caller
  // can judge where the content really lies.
  EXPECT_EQ(opened.file->real_path(), fs::canonical(dir / "page.html"));
  // The offset comes first, then the length: four bytes from offset 3 of "0123456789" are "3456".
  // An offset past the end gives an empty text, not an error.
  EXPECT_EQ(opened.file->read_at(3, 4), "3456");
  EXPECT_EQ(opened.file->read_at(8, 100), "89");  // cut at the end of the file
  EXPECT_EQ(opened.file->read_at(20, 4), "");

  // A folder opens, and is no regular file.
  auto folder = open_read_only(dir.path());
  ASSERT_EQ(folder.failure, ReadOnlyFile::Failure::None);
  // Opening a folder succeeds, so a caller that wants to serve content has to check "regular"
  // itself.
  EXPECT_FALSE(folder.file->stamp()->regular);

  struct Case {
    fs::path path;
    ReadOnlyFile::Failure failure;
    int error;
  };
  // ENOTDIR counts as missing, like ENOENT, since nothing can exist below a plain file. A path
  // with a zero byte cannot be passed on whole and is refused, and a name of 300 characters is
  // beyond the usual limit of 255.
  const Case cases[] = {
      {dir / "missing", ReadOnlyFile::Failure::Missing, ENOENT},
      {dir / "page.html" / "below", ReadOnlyFile::Failure::Missing, ENOTDIR},
      {fs::path(std::string("a\0b", 3)), ReadOnlyFile::Failure::Failed, EINVAL},
      {dir / std::string(300, 'n'), ReadOnlyFile::Failure::Failed, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    auto r = open_read_only(c.path);
    EXPECT_EQ(r.failure, c.failure) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_FALSE(r.file) << c.path;
  }
}

TEST(Files, StampsExecutablesAndPrivateAppends) {
  TempDir dir;
  write_text(dir / "tool", "#!/bin/sh\n");
  EXPECT_FALSE(is_executable(dir / "tool"));
  fs::permissions(dir / "tool", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(is_executable(dir / "tool"));
  EXPECT_FALSE(is_executable(dir / "missing"));
  auto stamp = stamp_of(dir / "tool");
  ASSERT_TRUE(stamp);
  // The size is in bytes: "#!/bin/sh" is nine and the line break makes ten.
  EXPECT_EQ(stamp->size, 10u);
  EXPECT_FALSE(stamp_of(dir / "missing"));
  EXPECT_FALSE(stamp_of(""));

  ASSERT_TRUE(append_to_private_file(dir / "log", "one\n").ok());
  ASSERT_TRUE(append_to_private_file(dir / "log", "two\n").ok());
  EXPECT_EQ(read_text(dir / "log"), "one\ntwo\n");
  EXPECT_EQ(fs::status(dir / "log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Never through a link in the last part of the path.
  fs::create_symlink(dir / "log", dir / "linked");
  EXPECT_FALSE(append_to_private_file(dir / "linked", "three\n").ok());
  EXPECT_EQ(read_text(dir / "log"), "one\ntwo\n");

  auto exe = program_path();
  ASSERT_TRUE(exe.ok()) << exe.error().full();
  // Ties this test to the name of its own executable; renaming the build target means changing
  // this line.
  EXPECT_EQ(exe->filename(), "platform_test");
}

TEST(Environment, SetEmptyAndUnset) {
  set_env_value("KORVANE_TEST_SETTING", "http://127.0.0.1:9/");
  EXPECT_EQ(env_value("KORVANE_TEST_SETTING"), "http://127.0.0.1:9/");
  EXPECT_EQ(env_or("KORVANE_TEST_SETTING", "fallback"), "http://127.0.0.1:9/");
  // Set to empty is not the same as unset: env_value still returns a value, the empty text, while
  // env_or treats both cases alike and gives the fallback.
  set_env_value("KORVANE_TEST_SETTING", "");
  EXPECT_EQ(env_value("KORVANE_TEST_SETTING"), "");
  EXPECT_EQ(env_or("KORVANE_TEST_SETTING", "fallback"), "fallback");
  ::unsetenv("KORVANE_TEST_SETTING");
  EXPECT_EQ(env_value("KORVANE_TEST_SETTING"), std::nullopt);
  EXPECT_EQ(env_or("KORVANE_TEST_SETTING", "fallback"), "fallback");
}

TEST(Network, PrimaryAddressIsAnInterfaceAddress) {
  auto primary = primary_ipv4_address();
  // A machine without a network has no primary address, which is a reason to skip and not a
  // failure.
  if (!primary) GTEST_SKIP() << "no default route";
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(*primary, ec);
  ASSERT_FALSE(ec) << *primary;
  bool listed = false;
  for (const auto& a : interface_addresses()) listed = listed || a == boost::asio::ip::address(addr);
  EXPECT_TRUE(listed) << *primary;
}

TEST(Files, FolderLockIsExclusiveWhileHeld) {
  TempDir dir;
  const fs::path file = dir / "x.lock";
  // The outer result carries errors such as a missing folder; the inner value is empty when
  // someone else holds the lock. The object inside keeps the lock for as long as it lives.
  auto first = try_lock_file(file);
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->held());
  // Another open of the same file, as a second program would make, is refused at once.
  auto second = try_lock_file(file);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  // A program this one starts does not inherit the lock.
  Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "ls -l /proc/self/fd/ | grep -c x.lock"};
  auto out = run_process(cmd);
  ASSERT_TRUE(out.ok());
  // Just the output is compared, not the exit status, because grep ends with 1 when it counts no
  // match, which is the wanted outcome.
  EXPECT_EQ(out->out, "0\n");
  // Released with its object.
  first->reset();
  auto third = try_lock_file(file);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  EXPECT_FALSE(try_lock_file(dir / "missing" / "x.lock").ok());
}

TEST(Files, WritePastTheFileSizeLimitFailsWithEfbig) {
  // In a child, so that the limit and the signal disposition stay there.
  TempDir dir;
  // The child leaves through _exit on every path, so neither the rest of the test run nor the
  // destructor of the temporary folder runs a second time in it. The codes 10 to 13 tell the
  // parent which step went wrong.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process at the first write past the limit. Once the signal is
    // taken care of, the write fails with EFBIG and atomic_replace can report it.
    ignore_write_signals();
    struct rlimit lim {};
    // The limit of 4096 bytes is far below the 100000 that are written, so the write has to fail
    // partway.
    lim.rlim_cur = lim.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    kv::Status s = atomic_replace(dir / "big", std::string(100000, 'x'));
    if (s.ok()) ::_exit(11);
    if (s.error().full() != "File too large (os error 27)") ::_exit(12);
    // After the failure neither the target nor a half-written temporary file may remain.
    if (remove_stale_replace_temps(dir.path()) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / "big"));
}

TEST(Files, WriteIntoAClosedPipeFailsWithEpipe) {
  // In a child, so that the signal disposition stays there.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ignore_write_signals();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(10);
    ::close(fds[0]);
    // With the read end closed nobody can receive the byte. SIGPIPE would end the child here by
    // default; instead the call has to return -1 with EPIPE.
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- desktop entries

TEST(DesktopApps, ParsesTheDesktopEntryGroup) {
  const char* text =
      "# comment\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Text Editor\n"
      "Name[de]=Texteditor\n"
      "Name[zh_CN]=文本编辑器\n"
      "Name[sr@latin]=Uređivač\n"
      "Name[sr_RS@latin]=Uređivač RS\n"
      "Exec=gedit %U\n"
      "TryExec=gedit\n"
      "Icon=org.gnome.gedit\n"
      "Comment=Edit\\stext\\\\files\n"
      "NoDisplay=false\n"
      "\n"
      "[Desktop Action new-window]\n"
      "Name=New Window\n"
      "Exec=gedit --new-window\n"
      "NoDisplay=true\n";
  // The encoding after the dot is ignored, and the lookup goes from the most exact name to the
  // language alone. "sr_ME@latin" has no entry and falls back to "sr@latin"; "zh_TW" does not
  // borrow the text for "zh_CN" and takes the plain name.
  struct { const char* locale; const char* name; } cases[] = {
      {"", "Text Editor"},           {"C", "Text Editor"},         {"de_DE.UTF-8", "Texteditor"},
      {"zh_CN.UTF-8", "文本编辑器"}, {"zh_TW", "Text Editor"},     {"sr_RS@latin", "Uređivač RS"},
      {"sr_ME@latin", "Uređivač"},   {"fr_FR", "Text Editor"},
  };
  for (const auto& c : cases) {
    auto e = parse_desktop_entry(text, c.locale);
    ASSERT_TRUE(e) << c.locale;
    EXPECT_EQ(e->name, c.name) << c.locale;
    EXPECT_EQ(e->type, "Application");
    EXPECT_EQ(e->exec, "gedit %U");  // the action group does not override the entry
    EXPECT_EQ(e->try_exec, "gedit");
    EXPECT_EQ(e->icon, "org.gnome.gedit");
    EXPECT_FALSE(e->no_display);
    EXPECT_TRUE(is_listed_application(*e));
  }

  // Parsing needs just the [Desktop Entry] group; being listed needs more: type Application, a
  // plain Name, an Exec, and neither NoDisplay nor Hidden. Line ends of the Windows kind and
  // blanks around "=" are accepted.
  struct { const char* text; bool parsed; bool listed; } table[] = {
      {"[Desktop Entry]\nType=Application\nName=A\nExec=a\n", true, true},
      {"[Desktop Entry]\r\nType = Application\r\nName = A\r\nExec = a\r\n", true, true},
      {"[Desktop Entry]\nType=Link\nName=A\nURL=https://x\n", true, false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=a\nNoDisplay=true\n", true, false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=a\nHidden=true\n", true, false},
      {"[Desktop Entry]\nType=Application\nName[de]=A\nExec=a\n", true, false},  // no plain Name
      {"[Desktop Entry]\nType=Application\nName=A\n", true, false},              // no Exec
      {"[Other]\nType=Application\nName=A\nExec=a\n", false, false},
      {"", false, false},
  };
  for (const auto& c : table) {
    auto e = parse_desktop_entry(c.text, "de_DE");
    ASSERT_EQ(e.has_value(), c.parsed) << c.text;
    if (e) {
      EXPECT_EQ(is_listed_application(*e), c.listed) << c.text;
    }
  }
  auto esc = parse_desktop_entry("[Desktop Entry]\nName=\\sTwo\\tParts\\\\\nExec=a\\sb\n");
  ASSERT_TRUE(esc);
  // The value in the file is \sTwo\tParts\\, which turns into a blank, a tab and one backslash.
  // The leading blank survives because it was written as an escape.
  EXPECT_EQ(esc->name, " Two\tParts\\");
  EXPECT_EQ(esc->exec, "a b");
}

TEST(DesktopApps, ScanHonoursPrecedenceDepthAndFilters) {
  TempDir dir;
  fs::path user = dir / "home/applications";
  fs::path sys = dir / "usr/applications";
  // Name, Exec and Icon are all derived from one text, so the results show which file an entry
  // came from.
  auto entry = [](const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + " %f\nIcon=" + name + "-icon\n" + extra;
  };
  write_file(user / "editor.desktop", entry("My Editor"));
  write_file(sys / "editor.desktop", entry("System Editor"));
  // An entry of the user with Hidden=true removes the program from the list: it takes the id, so
  // the system's "Shadowed" entry of the same name does not come through.
  write_file(user / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=X\nExec=x\nHidden=true\n");
  write_file(sys / "hidden.desktop", entry("Shadowed"));
  write_file(sys / "kde/konsole.desktop", entry("Konsole"));
  write_file(sys / "a/b/deep.desktop", entry("Deep"));  // two levels below: still walked
  // Three folders below the root, one deeper than the scan goes, so it is not listed.
  write_file(sys / "a/b/c/deeper.desktop", entry("Deeper"));
  write_file(sys / ".hidden/secret.desktop", entry("Dot Folder"));
  write_file(sys / "nodisplay.desktop", entry("No Display", "NoDisplay=true\n"));
  write_file(sys / "tryexec.desktop", entry("Missing Program", "TryExec=korvane-no-such-program\n"));
  write_file(sys / "tryexec-ok.desktop", entry("Present Program", "TryExec=sh\n"));
  write_file(sys / "notes.txt", entry("Not An Entry"));
  write_file(sys / "Zeta.desktop", entry("Zeta"));
  write_file(sys / "localized.desktop", entry("Calculator", "Name[zh_CN]=计算器\n"));
  // Linked folders are not walked. Otherwise Konsole would be listed a second time under an id
  // starting with "linked-dir-".
  fs::create_symlink(sys / "kde", sys / "linked-dir");

  // The order of the folders is their precedence: the first file with a given id wins. The missing
  // folder in the middle is passed over.
  auto apps = scan_desktop_apps({{user, "user"}, {dir / "missing", "system"}, {sys, "system"}}, "zh_CN.UTF-8");
  std::vector<std::string> ids, names;
  for (const auto& a : apps) {
    ids.push_back(a.id);
    names.push_back(a.name);
  }
  // The id is the path below the folder with "/" turned into "-", as in kde/konsole.desktop and
  // "kde-konsole.desktop". The user's entry comes first, then the system's in byte order of the
  // ids, where the capital Z sorts before the small letters.
  EXPECT_EQ(ids, (std::vector<std::string>{"editor.desktop", "Zeta.desktop", "a-b-deep.desktop", "kde-konsole.desktop",
                                           "localized.desktop", "tryexec-ok.desktop"}));
  EXPECT_EQ(names, (std::vector<std::string>{"My Editor", "Zeta", "Deep", "Konsole", "计算器", "Present Program"}));
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps[0].source, "user");
  EXPECT_EQ(apps[0].path, user / "editor.desktop");
  EXPECT_EQ(apps[0].exec, "My Editor %f");
  EXPECT_EQ(apps[0].icon, "My Editor-icon");
  EXPECT_EQ(apps[1].source, "system");
  EXPECT_EQ(apps[3].resolved_path, fs::canonical(sys / "kde/konsole.desktop"));

  // A linked entry file is listed; its resolved path is the target.
  write_file(dir / "elsewhere/real.desktop", entry("Linked"));
  fs::create_symlink(dir / "elsewhere/real.desktop", user / "link.desktop");
  apps = scan_desktop_apps({{user, "user"}});
  // The user's folder now holds three files, but the hidden one is still left out. Without a
  // locale argument the scan works as well.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1].id, "link.desktop");
  EXPECT_EQ(apps[1].path, user / "link.desktop");
  EXPECT_EQ(apps[1].resolved_path, fs::canonical(dir / "elsewhere/real.desktop"));
}

TEST(DesktopApps, DefaultFoldersAndLocale) {
  {
    ScopedEnv home("XDG_DATA_HOME", "/data/home");
    ScopedEnv dirs("XDG_DATA_DIRS", "/opt/share:relative:/usr/share");
    auto f = default_app_folders();
    // The relative path in the middle of the list is dropped; the user's folder and the two
    // absolute ones remain, in that order.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].dir, "/data/home/applications");
    EXPECT_EQ(f[0].source, "user");
    EXPECT_EQ(f[1].dir, "/opt/share/applications");
    EXPECT_EQ(f[1].source, "system");
    EXPECT_EQ(f[2].dir, "/usr/share/applications");
  }
  {
    ScopedEnv home("XDG_DATA_HOME", nullptr);
    ScopedEnv h("HOME", "/home/u");
    ScopedEnv dirs("XDG_DATA_DIRS", nullptr);
    auto f = default_app_folders();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].dir, "/home/u/.local/share/applications");
    EXPECT_EQ(f[1].dir, "/usr/local/share/applications");
    EXPECT_EQ(f[2].dir, "/usr/share/applications");
  }
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv msg("LC_MESSAGES", "zh_CN.UTF-8");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(message_locale(), "zh_CN.UTF-8");
  // A second object for a variable that is already being held: it goes first at the end of the
  // test and makes LC_ALL unset again, after which the earlier one restores the original value.
  ScopedEnv all2("LC_ALL", "C.UTF-8");
  // LC_ALL outranks LC_MESSAGES, which outranked LANG above. The C locale with any encoding means
  // no translation and is reported as empty.
  EXPECT_EQ(message_locale(), "");
}

// ---------------------------------------------------------------- launch at login

TEST(Autostart, ExecArgumentsAreQuotedForTheDesktopEntry) {
  // Two layers apply in turn: quoting for Exec, then escaping for the file. "$HOME" first becomes
  // "\$HOME" in quotes, then its backslash is doubled. A percent sign is doubled because a single
  // one starts a field code.
  struct { const char* arg; const char* written; } cases[] = {
      {"/usr/bin/korvane", "/usr/bin/korvane"},
      {"--minimized", "--minimized"},
      {"/opt/My App/korvane", "\"/opt/My App/korvane\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\\\"hi\\\\\"\""},  // \" inside quotes, then \\ for the file
      {"a\\b", "\"a\\\\\\\\b\""},              // a literal backslash takes four
      {"$HOME", "\"\\\\$HOME\""},
      {"100%", "100%%"},
      {"it's", "\"it's\""},
      {"line\nbreak", "\"line\\nbreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.arg), c.written) << c.arg;

  AutostartEntry autostart{.id = "com.tarnwick.korvane.panel", .display_name = "Korvane Panel",
                     .exe = "/opt/Korvane Panel/korvane-panel", .args = {"--hidden", "100%"}};
  EXPECT_EQ(build_autostart_entry(autostart),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvane Panel\n"
            "Exec=\"/opt/Korvane Panel/korvane-panel\" --hidden 100%%\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The written entry reads back as a listed application with the same Exec.
  auto e = parse_desktop_entry(build_autostart_entry(autostart));
  // Reading the text back with the parser checks the writer against the same rules that the
  // application list uses.
  ASSERT_TRUE(e);
  EXPECT_TRUE(is_listed_application(*e));
  EXPECT_EQ(e->name, "Korvane Panel");
}

// GLib, which starts the autostart entries of most desktops, must read the written
// entry back: it checks the first word of Exec before it expands "%%", so a "%" in the
// program path needs the shell in front. Launched for real through "gio launch".
TEST(Autostart, ProgramPathWithPercentIsStartedByGlib) {
  AutostartEntry odd{.id = "x", .display_name = "K", .exe = "/opt/100% Korvane/korvane-panel", .args = {"--a%b"}};
  // The shell runs exec "$0" "$@", with the program path as $0 and the arguments after it. The
  // first word of Exec is then /bin/sh, which holds no percent sign, and exec leaves no extra
  // shell behind.
  EXPECT_EQ(build_autostart_entry(odd),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=K\n"
            "Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" \"/opt/100%% Korvane/korvane-panel\" --a%%b\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  odd.icon = "com.tarnwick.korvane.panel";
  // The Icon line appears only when an icon is set; the text compared above has none.
  EXPECT_NE(build_autostart_entry(odd).find("\nIcon=com.tarnwick.korvane.panel\n"), std::string::npos);

  // The checks of the text above need no outside program and have already run; just the real
  // launch is skipped.
  if (!find_in_path("gio")) GTEST_SKIP() << "needs gio";
  TempDir root;
  const fs::path folder = root / "a 100%b";
  fs::create_directories(folder);
  const fs::path marker = root / "ran";
  const fs::path stub = folder / "korvane-panel";
  write_text(stub, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + marker.string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all);
  AutostartEntry entry{.id = "com.tarnwick.korvane.panel", .display_name = "Korvane Panel", .exe = stub,
                       .args = {"50%"}};
  ASSERT_TRUE(autostart_enable(entry, root.path()));
  auto r = run_process(program("gio", {"launch", (root / "autostart" / "com.tarnwick.korvane.panel.desktop").string()}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->status && r->status->success()) << r->err;
  // gio may return before the launched program has written anything, and the redirection creates
  // the file empty first, so the wait is for content.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !read_text(marker).empty(); }));
  EXPECT_EQ(read_text(marker), stub.string() + "|50%|");
}

TEST(Autostart, EnableQueryAndDisable) {
  TempDir cfg;
  AutostartEntry autostart{.id = "com.tarnwick.korvane.panel", .display_name = "Korvane Panel", .exe = "/usr/bin/korvane", .args = {}};
  auto path = autostart_entry_path(autostart.id, cfg.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, cfg / "autostart" / "com.tarnwick.korvane.panel.desktop");

  EXPECT_FALSE(*autostart_is_enabled(autostart.id, cfg.path()));
  ASSERT_TRUE(autostart_enable(autostart, cfg.path()));
  EXPECT_TRUE(*autostart_is_enabled(autostart.id, cfg.path()));
  EXPECT_EQ(read_text(*path), build_autostart_entry(autostart));
  ASSERT_TRUE(autostart_enable(autostart, cfg.path()));  // again: replaced, still one file
  EXPECT_TRUE(*autostart_is_enabled(autostart.id, cfg.path()));
  ASSERT_TRUE(autostart_disable(autostart.id, cfg.path()));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(*autostart_is_enabled(autostart.id, cfg.path()));
  EXPECT_TRUE(autostart_disable(autostart.id, cfg.path()));  // nothing to remove is fine

  // Entries switched off by the desktop's own settings count as disabled.
  write_text(*path, build_autostart_entry(autostart) + "Hidden=true\n");
  EXPECT_FALSE(*autostart_is_enabled(autostart.id, cfg.path()));
  write_text(*path, "[Desktop Entry]\nType=Application\nName=K\nExec=k\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(*autostart_is_enabled(autostart.id, cfg.path()));

  // The id becomes a file name, so an empty one, one with a path separator or one that starts with
  // a dot is refused, and no entry can land outside the autostart folder.
  for (std::string bad : {"", "../evil", "a/b", ".hidden"}) EXPECT_FALSE(autostart_entry_path(bad, cfg.path())) << bad;
  ScopedEnv xdg("XDG_CONFIG_HOME", (cfg / "xdg").c_str());
  EXPECT_EQ(autostart_entry_path("x"), cfg / "xdg" / "autostart" / "x.desktop");
}

// ---------------------------------------------------------------- single instance

namespace {

// Collects the messages a first instance receives. The handler runs while the test's own thread is
// waiting, so the list is guarded by the mutex. The handler keeps a pointer to this object, which
// therefore has to outlive the instance; the tests declare it first.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;
  SingleInstance::Handler handler() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Waits for the total number received so far, not for new arrivals, so a message that came
  // before the call counts. Gives up after 3 seconds and then returns false.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 3s, [&] { return messages.size() >= n; });
  }
};

constexpr const char* kName = "com.tarnwick.korvane.panel";

}  // namespace

TEST(SingleInstance, LaterStartHandsItsArgumentsToTheFirst) {
  TempDir run;
  Inbox inbox;
  SingleInstance first(kName, run.path());
  auto a = first.acquire(message({"/usr/bin/korvane"}, "/"), inbox.handler());
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->role, InstanceRole::Primary);
  EXPECT_EQ(first.socket_path(), run / "com.tarnwick.korvane.panel.sock");

  // The blank and the empty last argument would be lost if the arguments were joined into one
  // line; they have to arrive as separate texts.
  InstanceMessage msg = message({"/usr/bin/korvane", "korvane://open?route=deck", "with space", ""}, "/home/u");
  {
    SingleInstance second(kName, run.path());
    auto b = second.acquire(msg, [](InstanceMessage) { ADD_FAILURE() << "a later start never hears anything"; });
    ASSERT_TRUE(b) << b.error().full();
    EXPECT_EQ(b->role, InstanceRole::Secondary);
    EXPECT_TRUE(b->delivered);
  }
  // The later start returning does not mean the handler has already run, so the test waits before
  // it looks at the list.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].args, msg.args);
  EXPECT_EQ(inbox.messages[0].cwd, "/home/u");

  // Still the first after the later one is gone, and it hears the next start too.
  SingleInstance third(kName, run.path());
  auto c = third.acquire(message({"x"}, "/tmp"), nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->role, InstanceRole::Secondary);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[1].args, std::vector<std::string>{"x"});

  // A different name is a different lock.
  SingleInstance other("com.example.other", run.path());
  // The folder is the same and the first instance is still alive, so it is the name alone that
  // separates the two locks.
  auto d = other.acquire({}, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, InstanceRole::Primary);
}

TEST(SingleInstance, LockIsFreedWhenTheFirstEnds) {
  TempDir run;
  {
    SingleInstance first(kName, run.path());
    ASSERT_EQ(first.acquire({}, nullptr)->role, InstanceRole::Primary);
  }
  // The socket file disappears with the object. That is what sets this case apart from the next
  // test, where a file is left behind.
  EXPECT_FALSE(fs::exists(run / "com.tarnwick.korvane.panel.sock"));
  Inbox inbox;
  SingleInstance next(kName, run.path());
  auto r = next.acquire({}, inbox.handler());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, InstanceRole::Primary);
}

TEST(SingleInstance, StaleSocketFileIsTakenOver) {
  TempDir run;
  fs::path sock = run / "com.tarnwick.korvane.panel.sock";
  {
    // A socket file whose listener is gone, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path of a local socket has to fit into 108 bytes on Linux with its closing zero, so the
    // temporary folder must not have a long path.
    std::strcpy(addr.sun_path, sock.c_str());
    // bind creates the file, and closing the descriptor does not remove it. The file alone
    // therefore says nothing about a running instance, yet it would make a new bind fail.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(sock));
  Inbox inbox;
  SingleInstance first(kName, run.path());
  auto r = first.acquire({}, inbox.handler());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->role, InstanceRole::Primary);
  SingleInstance second(kName, run.path());
  auto s = second.acquire(message({"hello"}), nullptr);
  ASSERT_TRUE(s);
  // Delivery shows that the new first instance really listens at the old path, and did not merely
  // claim the role.
  EXPECT_TRUE(s->delivered);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, FallbackFolderMustBePrivate) {
  TempDir tmp;
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv t("TMPDIR", tmp.path().c_str());
  // Without a runtime folder, a folder named after the instance and the user id is used below
  // TMPDIR. The test makes it beforehand to control its permissions.
  fs::path dir = tmp / ("korvane.test-" + std::to_string(::getuid()));
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  {
    SingleInstance lock("korvane.test");
    // Other users could enter a folder with mode 0755, so the lock is refused with an error. With
    // 0700 the same folder is accepted just below.
    EXPECT_FALSE(lock.acquire({}, nullptr));
  }
  ::chmod(dir.c_str(), 0700);
  SingleInstance lock("korvane.test");
  auto r = lock.acquire({}, nullptr);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->role, InstanceRole::Primary);
  EXPECT_EQ(lock.socket_path(), dir / "korvane.test.sock");
}

TEST(SingleInstance, MessageEncoding) {
  InstanceMessage m = message({"a", "", std::string("\0x", 2), "korvane://deck"}, "/w");
  auto back = decode_instance_message(encode_instance_message(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->cwd, m.cwd);
  std::string good = encode_instance_message(m);
  // Each byte has to be accounted for: an empty message, one cut by a byte and one with a byte too
  // many are all refused, as are lone four-byte headers.
  for (std::string bad : {std::string(), good.substr(0, good.size() - 1), good + "x", std::string("\0\0\0\0", 4),
                          std::string("\xff\xff\xff\xff", 4)})
    EXPECT_FALSE(decode_instance_message(bad));
}

// The launcher's activation token rides after the texts; messages without one still
// read as before.
TEST(SingleInstance, ActivationTokenIsHandedOver) {
  InstanceMessage m = message({"korvane://deck"}, "/w");
  const std::string plain = encode_instance_message(m);
  m.activation_token = "launcher-7_TIME1234";
  const std::string with_token = encode_instance_message(m);
  // The token follows the unchanged plain message as a length of four bytes, highest first, and
  // then the text. Here 0x13 is 19, the length of "launcher-7_TIME1234".
  EXPECT_EQ(with_token, plain + std::string("\0\0\0\x13", 4) + "launcher-7_TIME1234");
  auto back = decode_instance_message(with_token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->activation_token, "launcher-7_TIME1234");
  EXPECT_EQ(decode_instance_message(plain)->activation_token, "");
  // The added part is either absent or complete. A length of zero, a length of 5 with three bytes
  // behind it, a byte after the token and half a length field are refused.
  for (std::string bad : {plain + std::string("\0\0\0\0", 4), plain + std::string("\0\0\0\x05", 4) + "abc",
                          with_token + "x", plain + std::string("\0\0", 2)})
    EXPECT_FALSE(decode_instance_message(bad)) << bad.size();

  TempDir run;
  Inbox inbox;
  SingleInstance first(kName, run.path());
  ASSERT_TRUE(first.acquire(message({}, "/"), inbox.handler()));
  SingleInstance second(kName, run.path());
  auto b = second.acquire(m, nullptr);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->delivered);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].activation_token, "launcher-7_TIME1234");

  // Removing the socket early leaves nothing behind for the next start to stumble on.
  first.remove_socket_file();
  EXPECT_FALSE(fs::exists(first.socket_path()));
}

// The first instance publishes a text beside its socket; a later start reads it once,
// after the first answered and before its message is sent. A file left by an instance
// that is gone is removed by the next first one, and the file goes with the lock.
TEST(SingleInstance, LaterStartLearnsWhatTheFirstPublished) {
  TempDir run;
  const fs::path info = run / "com.tarnwick.korvane.panel.info";
  kvtest::write_text(info, "left by an instance that is gone");
  Inbox inbox;
  SingleInstance first(kName, run.path());
  ASSERT_EQ(first.acquire(message({}, "/"), inbox.handler())->role, InstanceRole::Primary);
  // Taking the lock removes the old file, so a later start cannot mistake the text of a former
  // instance for that of the running one.
  EXPECT_FALSE(fs::exists(info));

  auto later_start = [&](std::vector<std::optional<std::string>>& told, size_t& messages_before) {
    SingleInstance later(kName, run.path());
    // Called with what the first instance published, or with nullopt if that is nothing. It also
    // notes how many messages have arrived by then; the lock is needed because the inbox is filled
    // from another thread.
    auto r = later.acquire(message({"x"}, "/"), nullptr, [&](const std::optional<std::string>& running) {
      told.push_back(running);
      std::lock_guard lock(inbox.mu);
      messages_before = inbox.messages.size();
    });
    EXPECT_TRUE(r && r->delivered);
    // Publishing is for the instance that holds the lock; a later start is refused, so it cannot
    // overwrite the running one's text.
    EXPECT_FALSE(later.publish_info("not the first"));
  };
  std::vector<std::optional<std::string>> told;
  // A starting value that the count cannot reach here, so the check for 0 below fails if the
  // callback never ran.
  size_t before = 99;
  later_start(told, before);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::nullopt);
  EXPECT_EQ(before, 0u);
  // The first message has to be in before the next start; otherwise the count of exactly 1 seen by
  // the second callback would be a matter of luck.
  ASSERT_TRUE(inbox.wait_for(1));

  ASSERT_TRUE(first.publish_info("port=1\ndataDir=/a"));
  // The second text replaces the first as a whole: the later start sees port 2 and nothing of the
  // earlier one.
  ASSERT_TRUE(first.publish_info("port=2\ndataDir=/b"));
  struct stat st {};
  ASSERT_EQ(::stat(info.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  told.clear();
  later_start(told, before);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::optional<std::string>("port=2\ndataDir=/b"));
  EXPECT_EQ(before, 1u);
  ASSERT_TRUE(inbox.wait_for(2));

  first.release();
  EXPECT_FALSE(fs::exists(info));
}

// Listeners ask for the system's longest queue of pending connections.
TEST(Network, ListenBacklogIsTheSystemMaximum) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int expected = SOMAXCONN;
  // A failed read of a number can set the variable to zero, so the fallback has to be assigned
  // again here.
  if (!(in >> expected)) expected = SOMAXCONN;
  EXPECT_EQ(kv::platform::listen_backlog(), expected);
  EXPECT_GE(kv::platform::listen_backlog(), 128);
}

TEST(LegacyText, NamedEncodingsToUtf8) {
  TextConverter koi("KOI8-R");
  ASSERT_TRUE(koi.available());
  EXPECT_EQ(koi.to_utf8("\xEE\xCF\xD7\xCF\xD3\xD4\xC9"), "Новости");
  // Longer than the converter's output buffer.
  const std::string many(40000, '\xEE');
  std::string want;
  for (int i = 0; i < 40000; ++i) want += "Н";
  // Each input byte becomes two bytes of UTF-8, so 40000 bytes give 80000. The result has to be
  // put together from several rounds of conversion, with none lost at the seams.
  EXPECT_EQ(koi.to_utf8(many), want);

  TextConverter sjis("cp932");
  ASSERT_TRUE(sjis.available());
  // A refused byte becomes U+FFFD and the next one is read; a cut-off sequence at the end
  // becomes one U+FFFD.
  EXPECT_EQ(sjis.to_utf8("\x82\xA0\xFF" "A\x82"), "あ\uFFFDA\uFFFD");
  EXPECT_EQ(sjis.to_utf8(""), "");

  // A stateful encoding ends in its initial state.
  TextConverter jis("ISO-2022-JP");
  ASSERT_TRUE(jis.available());
  // ESC $ B switches to a two-byte character set, in which the next two bytes are one character,
  // and ESC ( B goes back to ASCII for the "x". The switches themselves leave nothing in the
  // output.
  EXPECT_EQ(jis.to_utf8("\x1B$B$\"\x1B(Bx"), "あx");

  // Just a single plain encoding name is accepted. A suffix such as //IGNORE would change how
  // iconv treats bad bytes, so it is refused along with lists, empty names, unknown names and
  // overlong ones.
  for (const char* name : {"x-no-such-encoding", "UTF-8//IGNORE", "KOI8-R,UTF-8", "", "ISO-8859-1 with a name of more than forty characters"}) {
    TextConverter none(name);
    EXPECT_FALSE(none.available()) << name;
    // Without a usable encoding the answer is empty, even for plain ASCII, so callers have to ask
    // available() first to tell this from an empty input.
    EXPECT_EQ(none.to_utf8("abc"), "") << name;
  }
}
