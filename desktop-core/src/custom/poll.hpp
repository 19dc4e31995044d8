// The polling of the http sources of placed packages, each on its own interval.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "custom/fetch.hpp"

namespace kv::server {
class AppState;
}

namespace kv::custom {

// (package id, source name) -> the instant of the pass that last started its fetch.
using FetchSchedule = std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>;

struct PassPlan {
  std::vector<size_t> due;                     // indexes into the jobs, in job order
  std::chrono::steady_clock::duration wait{};  // until the earliest next due source
};

// One pass's decisions: a job is due when it was never started or its interval has
// passed; due jobs are stamped with `now`. The wait is the least time left of any job (at
// most a day). `second` is the length of one interval second.
PassPlan plan_http_pass(const std::vector<HttpSourceJob>& jobs, FetchSchedule& schedule,
                        std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration second);

// The http sources of every placed, installed package (placed ids ascending, sources in
// package order).
std::vector<HttpSourceJob> collect_http_jobs(const server::AppState& state);

// Fetches each due source as a task of its own, prunes the cached values of sources no
// longer placed, keeps the "http" feed active while there is a source; sleeps until the
// earliest due source or a change of the placed screens; ends when that signal closes.
boost::asio::awaitable<void> custom_data_loop(std::shared_ptr<server::AppState> state);

}  // namespace kv::custom
