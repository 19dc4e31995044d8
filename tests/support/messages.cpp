/*
 * Empties a broadcast receiver while counting one kind of message in it, and checks a toast frame
 * field by field.
 */
#include "support/messages.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "server/broadcast.hpp"
#include "support/json_access.hpp"

namespace kvtest {

size_t drain_snapshots(kv::server::BroadcastReceiver& rx) {
  size_t n = 0;
  while (auto item = rx.try_recv()) {
    if (auto* m = std::get_if<kv::server::MessagePtr>(&*item); m && (*m)->type == "dock.snapshot") ++n;
  }
  return n;
}

void expect_toast(const std::optional<std::string>& frame, const std::string& level, const std::string& text) {
  // A failed ASSERT leaves this function only: the dereference below is skipped, but the calling
  // test goes on.
  ASSERT_TRUE(frame) << "no toast " << text;
  auto v = parse(*frame);
  EXPECT_EQ(str(v, "type"), "dock.toast") << *frame;
  EXPECT_EQ(str(v, "level"), level) << *frame;
  EXPECT_EQ(str(v, "text"), text) << *frame;
  EXPECT_EQ(at(v, "durationMs").as_uint(), 2400u) << *frame;
}

}  // namespace kvtest
