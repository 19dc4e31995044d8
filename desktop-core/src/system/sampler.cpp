#include "system/sampler.hpp"

#include "base/clock.hpp"

namespace kv {

struct SystemSampler::Impl {
  std::filesystem::path root;
};

SystemSampler::SystemSampler(std::filesystem::path root) : impl_(std::make_unique<Impl>(Impl{std::move(root)})) {}
SystemSampler::~SystemSampler() = default;
SystemSampler::SystemSampler(SystemSampler&&) noexcept = default;
SystemSampler& SystemSampler::operator=(SystemSampler&&) noexcept = default;

SystemStats sample_system_stats(SystemSampler&, std::optional<BatteryStatus> battery) {
  SystemStats s;
  s.sampledAt = now_ms();
  s.battery = battery;
  return s;
}

}  // namespace kv
