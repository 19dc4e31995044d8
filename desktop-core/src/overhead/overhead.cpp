#include "overhead/overhead.hpp"

#include <cmath>

#include "base/clock.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"

namespace kv::overhead {

std::optional<std::string> validate_overhead(const OverheadConfig& c) {
  if (!std::isfinite(c.minPitchDeg) || c.minPitchDeg < 14.0 || c.minPitchDeg > 55.0)
    return "头顶内容仰角阈值必须在 14..=55 度之间";
  if (c.meteorDensity != "low" && c.meteorDensity != "normal" && c.meteorDensity != "shower")
    return "流星密度必须是 low、normal 或 shower";
  if (c.ufoBeamMode != "auto" && c.ufoBeamMode != "always" && c.ufoBeamMode != "hover")
    return "UFO 光束模式必须是 auto、always 或 hover";
  if (c.ufoAbductTarget != "cow" && c.ufoAbductTarget != "pine" && c.ufoAbductTarget != "orb" &&
      c.ufoAbductTarget != "random")
    return "UFO 吸附目标必须是 cow、pine、orb 或 random";
  if (c.beamTriggerAt < 0) return "吸附触发时间戳不能为负数";
  return std::nullopt;
}

std::optional<server::ApiError> apply_overhead_update(server::AppState& state, const OverheadConfig& config) {
  if (auto message = validate_overhead(config)) return server::ApiError{400, std::move(*message)};
  return server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    draft.overhead = config;
    return std::monostate{};
  }));
}

std::variant<OverheadConfig, server::ApiError> trigger_ufo_beam(server::AppState& state) {
  return state.change<OverheadConfig>(
      {}, [&](PersistentState& draft) -> std::variant<OverheadConfig, server::ApiError> {
        draft.overhead.enabled = true;
        draft.overhead.ufo = true;
        draft.overhead.beamTriggerAt = now_ms();
        return draft.overhead;
      });
}

}  // namespace kv::overhead
