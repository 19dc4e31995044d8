#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kv::shell {
namespace {

std::thread::id g_main_id = std::this_thread::get_id();
std::atomic<bool> g_open{false};

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

bool main_loop_open() { return g_open.load(); }

void set_main_loop_open(bool open) {
  if (open) g_main_id = std::this_thread::get_id();
  g_open.store(open);
}

bool post_to_main(std::function<void()> job) {
  if (!g_open.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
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
