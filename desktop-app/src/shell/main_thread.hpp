// Work handed to the GTK main thread from any thread.
#pragma once

#include <functional>

namespace kv::shell {

// Whether the calling thread is the one that runs the GTK main loop.
bool on_main_thread();
// Whether the main loop is still taking jobs (true from start until it ends).
bool main_loop_open();
void set_main_loop_open(bool open);

// Queues the job for the main thread; false when the loop no longer takes jobs.
bool post_to_main(std::function<void()> job);
// Runs the job on the main thread and waits for it (at once when already there); false
// when the loop ended before the job ran.
bool run_on_main_and_wait(const std::function<void()>& job);

}  // namespace kv::shell
