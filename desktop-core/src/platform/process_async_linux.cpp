/*
 * Runs child processes on an asio event loop in two ways: a complete run with a deadline, and a
 * child that its caller follows step by step. A complete run spawns the child, then starts two
 * stream readers and an exit watcher on one strand; they share a RunState without locks and wake
 * the run through a timer. In both ways the exit is first observed without reaping, then the child
 * is reaped, and only then does it leave the registry. That order lets a stop from another thread
 * reach each recorded child until it is gone.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "platform/files.hpp"
#include "platform/process_async.hpp"

namespace kv::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- the registry ----------------------------------------------------------------------------

bool ChildRegistry::add(uint64_t key, ChildProcess* child) {
  std::lock_guard lock(mu_);
  // Tested under the lock that close_and_end_all holds, so a child is either recorded in time to
  // be killed there or refused here.
  if (closed_) return false;
  // The map does not own the child: the caller must remove the key before the child is destroyed
  // or moved.
  children_[key] = child;
  return true;
}

void ChildRegistry::remove(uint64_t key) {
  std::lock_guard lock(mu_);
  children_.erase(key);
  if (children_.empty()) emptied_.notify_all();
}

bool ChildRegistry::wait_until_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested first, so an empty registry returns true at once; after the limit the
  // result is whatever the predicate then says.
  return emptied_.wait_for(lock, limit, [this] { return children_.empty(); });
}

uint64_t ChildRegistry::next_key() {
  std::lock_guard lock(mu_);
  return next_++;
}

void ChildRegistry::close_and_end_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // kill_group is safe against a concurrent reap; removal waits for this lock, so no
  // child is destroyed meanwhile.
  for (auto& entry : children_) entry.second->kill_group();
}

bool ChildRegistry::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ChildRegistry::size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

// ---- one run ---------------------------------------------------------------------------------

namespace {

// Shared by the run and its three parts (two stream readers and the exit watcher), all
// on one strand. The readers of an opener's streams may go on after the run returned.
struct RunState {
  RunState(const asio::any_io_executor& ex, const AsyncRunOptions& o)
      : out(ex), err(ex), exit_fd(ex), wake(ex), exit_poll(ex), max_bytes(o.max_output_bytes),
        chunk(std::max<size_t>(1, o.read_chunk_bytes)), stop_at_exit(o.stop_at_exit) {}

  // Filled before the three parts start; abandon and watch_exit dereference it without a test.
  std::optional<ChildProcess> child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exit_fd;
  asio::steady_timer wake;       // the run waits on it: the deadline, or cancelled when ready
  asio::steady_timer exit_poll;  // without a process descriptor: looks for the exit in turn
  size_t max_bytes;
  size_t chunk;
  bool stop_at_exit;
  std::string out_kept;
  std::string err_kept;
  // One count for each reader and one for the exit watcher; each part calls part_done exactly
  // once, as its last step.
  int pending = 3;
  bool exited = false;
  bool abandoned = false;  // the deadline passed or a part failed: the group was killed
  std::optional<Error> failure;

  // An abandoned run waits for all three parts even with stop_at_exit, so its readers have let go
  // of the streams before it returns.
  bool ready() const { return (stop_at_exit && !abandoned) ? exited : pending == 0; }
  void part_done() {
    --pending;
    if (ready()) wake.cancel();
  }
  void keep(std::string& kept, const char* data, size_t n) const {
    // With a limit of 512 and 500 bytes kept, a read of 100 adds 12. The readers go on past the
    // limit, as a child would block on a full pipe.
    if (kept.size() < max_bytes) kept.append(data, std::min(n, max_bytes - kept.size()));
  }
  // Kills the group and cancels the pending reads, but leaves the exit watcher running: it has to
  // see the killed child end before the run can finish. Later calls do nothing.
  void abandon() {
    if (abandoned) return;
    abandoned = true;
    child->kill_group();
    boost::system::error_code ec;
    out.cancel(ec);
    err.cancel(ec);
    if (ready()) wake.cancel();
  }
  void fail(Error e) {
    // The first failure is the one reported; errors that follow from the abandoning do not replace
    // it.
    if (!failure) failure = std::move(e);
    abandon();
  }
};

Error error_of(const boost::system::error_code& ec) {
  // Only system errors carry an errno value; asio's own categories number their errors differently
  // and bring their own text.
  if (ec.category() == boost::system::system_category()) return Error(os_error_text(ec.value()));
  return Error(ec.message());
}

// The coroutine is detached, and d and kept refer into *s; holding the shared pointer by value
// keeps both alive, also after the run has returned.
asio::awaitable<void> read_stream(std::shared_ptr<RunState> s, asio::posix::stream_descriptor& d, std::string& kept) {
  std::vector<char> buf(s->chunk);
  while (d.is_open()) {
    boost::system::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    s->keep(kept, buf.data(), n);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && !s->abandoned) s->fail(error_of(ec));
      break;
    }
    // cancel only reaches a read that is still pending. One that had already completed arrives
    // here without an error and must not start another.
    if (s->abandoned) break;
  }
  boost::system::error_code ignored;
  d.close(ignored);
  s->part_done();
}

// Waits for the exit without reaping the child, so that its process group can still be signalled
// until the run itself calls wait().
asio::awaitable<void> watch_exit(std::shared_ptr<RunState> s) {
  boost::system::error_code ec;
  if (s->exit_fd.is_open()) {
    co_await s->exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    s->exit_fd.close(ec);
  }
  // Without a process descriptor (or should its wait fail) the exit is looked for every
  // 10 ms, without reaping.
  for (;;) {
    auto ended = s->child->has_exited();
    if (!ended) {
      s->fail(ended.error());
      break;
    }
    if (*ended) break;
    s->exit_poll.expires_after(std::chrono::milliseconds(10));
    co_await s->exit_poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s->exited = true;
  s->part_done();
}

// Reads what a stream holds already, without waiting.
void take_available(RunState& s, asio::posix::stream_descriptor& d, std::string& kept) {
  if (!d.is_open()) return;
  boost::system::error_code ec;
  // In this mode read_some returns an error when the pipe is empty, which ends the loop below
  // instead of blocking the event loop.
  d.non_blocking(true, ec);
  std::vector<char> buf(s.chunk);
  // The bound stops a process that keeps writing from holding the strand: with chunks of 4096
  // bytes at most 262144 are read.
  for (int round = 0; round < 64 && !ec; ++round) {
    size_t n = d.read_some(asio::buffer(buf), ec);
    s.keep(kept, buf.data(), n);
  }
}

// Keeps the child in the registry for as long as the run has not reaped it.
class Registration {
 public:
  Registration(std::shared_ptr<ChildRegistry> r, ChildProcess* child) : r_(std::move(r)) {
    if (r_) {
      key_ = r_->next_key();
      ok_ = r_->add(key_, child);
    }
  }
  ~Registration() { release(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool ok() const { return !r_ || ok_; }
  void release() {
    // Clearing ok_ makes release repeatable: the destructor calls it again after an explicit call.
    if (r_ && ok_) r_->remove(key_);
    ok_ = false;
  }

 private:
  std::shared_ptr<ChildRegistry> r_;
  uint64_t key_ = 0;
  bool ok_ = false;
};

// (An optional: the result of a spawned coroutine must be default-constructible.)
asio::awaitable<std::optional<Result<RunOutcome>>> run_on_strand(Command cmd, AsyncRunOptions o) {
  auto ex = co_await asio::this_coro::executor;
  if (o.registry && o.registry->closed()) co_return Error("the program is stopping");
  cmd.stdout_mode = OutputMode::Pipe;
  cmd.stderr_mode = OutputMode::Pipe;
  auto spawned = ChildProcess::spawn(cmd);
  if (!spawned) co_return spawned.error();

  auto s = std::make_shared<RunState>(ex, o);
  s->child.emplace(std::move(*spawned));
  // Declared after s, so on an early return the key is removed before this function lets go of the
  // child.
  Registration registration(o.registry, &*s->child);
  // A stop came between the check above and the start: the child goes at once (its
  // destructor kills the group and reaps it).
  if (!registration.ok()) co_return Error("the program is stopping");

  boost::system::error_code ec;
  s->out.assign(s->child->take_stdout(), ec);
  if (!ec) s->err.assign(s->child->take_stderr(), ec);
  if (ec) co_return error_of(ec);
  if (PipeHandle h = s->child->exit_handle(); h != kNoPipe) {
    s->exit_fd.assign(h, ec);
    ec.clear();
  }
  asio::co_spawn(ex, read_stream(s, s->out, s->out_kept), asio::detached);
  asio::co_spawn(ex, read_stream(s, s->err, s->err_kept), asio::detached);
  asio::co_spawn(ex, watch_exit(s), asio::detached);

  bool timed_out = false;
  // Nothing suspends between this test and the start of the wait, and the parts run on the same
  // strand, so no cancel of the timer can be missed.
  while (!s->ready()) {
    // Once the group is killed the deadline no longer counts; only the last part's cancel ends the
    // wait.
    s->wake.expires_at(s->abandoned ? Clock::time_point::max() : o.deadline);
    boost::system::error_code wait_ec;
    co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    // A wait without an error means that the timer expired. If a failure has already abandoned the
    // run, this is not counted as a timeout.
    if (!wait_ec && !s->abandoned && !s->ready()) {
      timed_out = true;
      s->abandon();
    }
  }
  if (s->stop_at_exit && !s->abandoned) {
    take_available(*s, s->out, s->out_kept);
    take_available(*s, s->err, s->err_kept);
  }
  // The child has ended by now (its exit was seen), so this returns at once.
  auto status = s->child->wait();
  // Released only after the reaping, so that close_and_end_all can still reach the child until
  // then.
  registration.release();
  if (s->failure) co_return *s->failure;
  RunOutcome outcome;
  // Output read before the deadline is not handed out: out and err stay empty.
  if (timed_out) {
    outcome.timed_out = true;
    co_return outcome;
  }
  if (!status) co_return status.error();
  outcome.status = *status;
  // Copied, because with stop_at_exit a reader may still be using the kept text.
  outcome.out = s->out_kept;
  outcome.err = s->err_kept;
  co_return outcome;
}

}  // namespace


// ---- a child followed step by step -----------------------------------------------------------

struct AsyncChild::Impl {
  // The registry is given the address of the child member, so an Impl must stay where it was
  // built; it is held by unique_ptr and never moved.
  Impl(const asio::any_io_executor& ex, ChildProcess c, std::shared_ptr<ChildRegistry> r)
      : child(std::move(c)), out(ex), err(ex), exit_fd(ex), exit_poll(ex), registration(std::move(r), &child) {}

  ChildProcess child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exit_fd;
  asio::steady_timer exit_poll;
  // Declared last, so it is destroyed first and the registry drops its pointer before the child
  // goes.
  Registration registration;
};

AsyncChild::AsyncChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks the calling thread while a killed child that was not reaped before is waited for.
AsyncChild::~AsyncChild() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->out.close(ec);
  impl_->err.close(ec);
  impl_->exit_fd.close(ec);
  // The child's own destructor kills the group and reaps it when that has not happened.
  impl_->child.kill_group();
  (void)impl_->child.wait();
  impl_->registration.release();
}

Result<std::shared_ptr<AsyncChild>> AsyncChild::start(const asio::any_io_executor& ex, Command cmd,
                                                      std::shared_ptr<ChildRegistry> registry) {
  if (registry && registry->closed()) return Error("the program is stopping");
  cmd.stdout_mode = OutputMode::Pipe;
  cmd.stderr_mode = OutputMode::Pipe;
  auto spawned = ChildProcess::spawn(cmd);
  if (!spawned) return spawned.error();
  auto impl = std::make_unique<Impl>(ex, std::move(*spawned), std::move(registry));
  if (!impl->registration.ok()) return Error("the program is stopping");  // the child goes with impl
  boost::system::error_code ec;
  impl->out.assign(impl->child.take_stdout(), ec);
  if (!ec) impl->err.assign(impl->child.take_stderr(), ec);
  if (ec) return error_of(ec);
  if (PipeHandle h = impl->child.exit_handle(); h != kNoPipe) {
    impl->exit_fd.assign(h, ec);
    // A failed assign does not take the descriptor over, so it is closed here; exit_fd stays
    // closed and wait() falls back to polling.
    if (ec) ::close(h);
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<AsyncChild>(new AsyncChild(std::move(impl)));
}

int64_t AsyncChild::pid() const { return impl_->child.pid(); }

asio::awaitable<Result<std::string>> AsyncChild::read(Stream stream, size_t max) {
  asio::posix::stream_descriptor& d = stream == Stream::Out ? impl_->out : impl_->err;
  if (!d.is_open()) co_return std::string();
  // At least one byte is asked for: a read of 0 bytes would return an empty text, which callers
  // take for the end of the stream.
  std::string buf(std::max<size_t>(1, max), '\0');
  boost::system::error_code ec;
  size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec && n == 0) {
    // A read cut short by close_streams counts as the end of the stream, not as a failure.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !d.is_open()) {
      boost::system::error_code ignored;
      d.close(ignored);
      co_return std::string();
    }
    co_return error_of(ec);
  }
  buf.resize(n);
  co_return buf;
}

asio::awaitable<Result<ExitStatus>> AsyncChild::wait() {
  boost::system::error_code ec;
  if (impl_->exit_fd.is_open()) {
    co_await impl_->exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
    impl_->exit_fd.close(ec);
  }
  // Without a process descriptor the exit is looked for every 10 ms, without reaping.
  for (;;) {
    auto ended = impl_->child.has_exited();
    if (!ended) co_return ended.error();
    if (*ended) break;
    impl_->exit_poll.expires_after(std::chrono::milliseconds(10));
    co_await impl_->exit_poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  auto status = impl_->child.wait();
  // From here on a closing registry no longer sees this child, and wait_until_empty can finish.
  impl_->registration.release();
  co_return status;
}

void AsyncChild::kill_group() { impl_->child.kill_group(); }

void AsyncChild::close_streams() {
  boost::system::error_code ec;
  impl_->out.close(ec);
  impl_->err.close(ec);
}

asio::awaitable<Result<RunOutcome>> run_process_async(asio::any_io_executor ex, Command cmd, AsyncRunOptions options) {
  // Each run gets a strand of its own, so its parts never run at the same time even when several
  // threads serve ex.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto op = asio::co_spawn(strand, run_on_strand(std::move(cmd), std::move(options)), asio::use_awaitable);
  std::optional<Result<RunOutcome>> r = co_await std::move(op);
  if (!r) co_return Error("the run ended without a result");
  co_return std::move(*r);
}

}  // namespace kv::platform
