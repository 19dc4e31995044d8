// The overhead sky scene settings: their rules, the replacement of the whole record
// (PUT /api/settings/overhead and "overhead.update") and the manual UFO-beam trigger.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::json {
class Writer;
}
namespace kv::server {
class AppState;
}

namespace kv::overhead {

// The message of the first failing rule, or nothing. Order: elevation threshold, meteor
// density, beam mode, abduction target, trigger time.
std::optional<std::string> validate_overhead(const OverheadConfig& config);

// Checks the record (400, before any lock), replaces the stored one whole, saves and
// publishes one snapshot (500 on a failed save). The caller holds no lock.
std::optional<server::ApiError> apply_overhead_update(server::AppState& state, const OverheadConfig& config);

// Switches the scene and the UFO on and stamps `beamTriggerAt` with the current time;
// saves and publishes one snapshot. The stored record, or the save failure.
std::variant<OverheadConfig, server::ApiError> trigger_ufo_beam(server::AppState& state);

}  // namespace kv::overhead
