#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kv::shell {
namespace {

std::thread::id g_main_id = std::this_thread::get_id();
std::atomic<bool> g_open{false};

// Queued jobs, in order. The queue's own lock hands each job (and what it captured) from
// the posting thread to the main thread; GLib's idle source only wakes the main thread.
// Never destroyed: jobs still queued when the program ends are not run.
struct JobQueue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
};
JobQueue& job_queue() {
  static auto* queue = new JobQueue;
  return *queue;
}

// Each post adds one idle source, and each source runs the oldest queued job.
gboolean run_next_job(gpointer) {
  JobQueue& q = job_queue();
  std::function<void()> job;
  {
    std::lock_guard lock(q.m);
    if (q.jobs.empty()) return G_SOURCE_REMOVE;
    job = std::move(q.jobs.front());
    q.jobs.pop_front();
  }
  job();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

bool main_loop_open() { return g_open.load(); }

void set_main_loop_open(bool open) {
  if (open) g_main_id = std::this_thread::get_id();
  g_open.store(open);
}

bool post_to_main(std::function<void()> job) {
  if (!g_open.load()) return false;
  {
    JobQueue& q = job_queue();
    std::lock_guard lock(q.m);
    q.jobs.push_back(std::move(job));
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_next_job, nullptr, nullptr);
  return true;
}

bool run_on_main_and_wait(const std::function<void()>& job) {
  if (on_main_thread()) {
    job();
    return true;
  }
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  const bool posted = post_to_main([w, job] {
    {
      std::lock_guard lock(w->m);
      w->started = true;
    }
    job();
    {
      std::lock_guard lock(w->m);
      w->done = true;
    }
    w->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(w->m);
  // A job that has not started when the loop closes never runs.
  while (!w->done) {
    if (w->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return w->done; })) break;
    if (!w->started && !g_open.load()) return false;
  }
  return true;
}

}  // namespace kv::shell
