// Running a child process from an event loop: the child's exit and both of its output
// streams are awaited as readable descriptors (a process descriptor for the exit), so a
// run occupies no thread however long the child takes. A registry of the running
// children lets a stopping program end them all and refuse to start any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace kv::platform {

// The children started by asynchronous runs that have not been reaped yet.
class ChildRegistry {
 public:
  ChildRegistry() = default;
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Records a started child; false once the registry is closed (the child is then the
  // caller's to end).
  bool add(uint64_t key, ChildProcess* child);
  void remove(uint64_t key);
  uint64_t next_key();

  // Refuses every later add and kills the process group of every recorded child. The
  // runs themselves see their child end and finish as usual.
  void close_and_end_all();
  // Waits (blocking) until no child is recorded, at most `limit`; whether none is.
  bool wait_until_empty(std::chrono::milliseconds limit);
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  bool closed_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, ChildProcess*> children_;
};

struct AsyncRunOptions {
  // Starting, running and draining the output all end by this instant.
  std::chrono::steady_clock::time_point deadline;
  // Bytes kept of each stream; the rest is read and dropped.
  size_t max_output_bytes = 512;
  // Bytes asked for by one read.
  size_t read_chunk_bytes = 4096;
  // The run is complete at the child's exit, whatever still holds its output streams
  // (an opener hands them down to the application it launches). What has arrived by
  // the exit is kept; the rest is read and dropped by the event loop until the streams
  // end, without a thread of its own.
  bool stop_at_exit = false;
  // Where the child is recorded while it runs; may be null.
  std::shared_ptr<ChildRegistry> registry;
};

// Starts the command (both streams piped, whatever its modes say) and waits, without
// blocking the caller's thread, until the child has exited and both streams have ended
// (or only the exit, with stop_at_exit). When the deadline passes first, the child's
// whole process group is killed and reaped and the outcome reports timed_out. Errors are
// failures to start the program (also: the registry is closed) or to wait or read; a
// failure ends the child's group too. The work runs on a strand of `ex`; the caller is
// resumed on its own executor.
boost::asio::awaitable<Result<RunOutcome>> run_process_async(boost::asio::any_io_executor ex, Command cmd,
                                                            AsyncRunOptions options);


// A started child whose two output streams and whose exit are awaited one step at a time
// on an event loop, for callers that follow a long run as it goes. Every member is used
// on the executor the child was started with (a strand or a single-threaded context),
// and each stream has at most one read pending. Destroying the object before the child
// was reaped kills the child's process group and reaps it.
class AsyncChild {
 public:
  enum class Stream { Out, Err };

  // Starts the command with both output streams piped (whatever its modes say) and
  // records it in `registry` (may be null) until it is reaped. An error when it cannot be
  // started or the registry is closed.
  static Result<std::shared_ptr<AsyncChild>> start(const boost::asio::any_io_executor& ex, Command cmd,
                                                   std::shared_ptr<ChildRegistry> registry);
  ~AsyncChild();
  AsyncChild(const AsyncChild&) = delete;
  AsyncChild& operator=(const AsyncChild&) = delete;

  int64_t pid() const;
  // The next bytes of a stream, at most `max`; an empty text at the end of the stream (and
  // for every read after close_streams). An error for a failed read.
  boost::asio::awaitable<Result<std::string>> read(Stream stream, size_t max);
  // Waits until the child has ended and reaps it.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Ends the child and every process of its group at once (SIGKILL).
  void kill_group();
  // Closes both streams; a pending read completes as the end of its stream.
  void close_streams();

  struct Impl;

 private:
  explicit AsyncChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform
