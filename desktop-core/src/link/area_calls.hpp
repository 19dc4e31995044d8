// The operations of other areas that the glasses link calls, in one place. Where the area
// is part of the build these forward to it; the stand-ins are marked and answer as the
// area's contract asks until the area lands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace kv::link {

// "codex.dispatch" (source "glasses_voice", no model). Stand-in until the Codex bridge lands.
std::optional<server::ApiError> dispatch_codex_from_glasses(const std::shared_ptr<server::AppState>& state,
                                                            const std::string& prompt,
                                                            const std::optional<std::string>& cwd);
// "codex.cancel". Stand-in until the Codex bridge lands.
std::optional<server::ApiError> cancel_codex_from_glasses(server::AppState& state, const std::string& taskId);

}  // namespace kv::link
