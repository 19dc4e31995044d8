// Carrying out the plan of the last check: download the changed UI files and the patch,
// verify every byte, build and stage the new program, commit the new UI overlay.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ota/ota_state.hpp"
#include "server/api_error.hpp"
#include "server/async_sync.hpp"
#include "server/runtime.hpp"

namespace kv::ota {

using ApplyAnswer = std::variant<OtaStatus, server::ApiError>;

// Decides at once whether an update can start; when it can, moves the status to
// "downloading", starts the apply task on the runtime and answers the status.
ApplyAnswer start_ota_apply(server::Runtime& rt, const std::shared_ptr<OtaState>& s);

// The background task; it owns its plan copy and the permit, and ends in "ready" or "error".
boost::asio::awaitable<void> ota_apply_task(server::Runtime& rt, std::shared_ptr<OtaState> s, UpdatePlan plan,
                                            server::AsyncSemaphore::Permit permit);

}  // namespace kv::ota
