// Carries out one state-changing client message for a session (local or relay). Success
// sends nothing back (the change reaches every client as the next snapshot); a refusal is
// an ApiError whose message the session sends to its own client as an error toast.
#pragma once

#include <memory>
#include <optional>

#include "link/client_message.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace kv::link {

inline constexpr const char* kUnsupported = "不支持的操作";

std::optional<server::ApiError> apply_client_message(const std::shared_ptr<server::AppState>& state,
                                                     ClientMessage message);

}  // namespace kv::link
