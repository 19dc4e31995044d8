// The agents status kept in the server state: its refresh on the blocking pool, the
// 60-second loop, and the Claude Code status-line changes that answer with it.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace kv::agents {

// Reads both agents' quota files on the blocking pool (both members null when that job
// fails), stores the object and, when it differs from the one held before, sends it to
// the custom screens that show it. Gives the new object.
boost::asio::awaitable<json::Value> refresh_agents(std::shared_ptr<server::AppState> state);

// The stored object, or a fresh refresh while none is stored.
boost::asio::awaitable<json::Value> agents_status_json(std::shared_ptr<server::AppState> state);

// Connects (true) or disconnects the Claude Code status line on the blocking pool, one
// change at a time, then refreshes: the new status, 400 with the failure's message chain,
// or 500 "无法保存或读取本地数据" when the job itself failed.
boost::asio::awaitable<std::variant<json::Value, server::ApiError>> run_claude_statusline_change(
    std::shared_ptr<server::AppState> state, bool connect);

}  // namespace kv::agents
