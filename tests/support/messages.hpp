// Checks of the server's messages shared by the tests: published snapshots and toasts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kv::server {
class BroadcastReceiver;
}

namespace kvtest {

// Takes every message published since the receiver subscribed (or last drained) and
// counts the snapshots among them.
size_t drain_snapshots(kv::server::BroadcastReceiver& rx);

// The frame is a "dock.toast" with this level and text, shown for 2400 ms.
void expect_toast(const std::optional<std::string>& frame, const std::string& level, const std::string& text);

}  // namespace kvtest
