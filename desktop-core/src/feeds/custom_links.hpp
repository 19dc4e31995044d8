// TEMPORARY: stand-ins for the custom area's shared feed helpers until they land there;
// this header then only includes "custom/publish.hpp" and "custom/fetch.hpp".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "json/value.hpp"
#include "server/http_client.hpp"

namespace kv::server {
class AppState;
}

namespace kv::custom {

void publish_custom_source_data(server::AppState& state, std::string_view source_type, const json::Value& value);
bool custom_source_in_use(const server::AppState& state, std::string_view source_type);
void set_feed_active(const server::AppState& state, const std::string& feed, bool active);
bool feed_needed(const server::AppState& state, const std::string& builtin_id, std::string_view source_type);
// Seconds left until the next attempt is due, never negative; zero when there has been no attempt
// yet.
std::chrono::seconds feed_wait(std::optional<int64_t> last_attempt_s, int64_t now_s, int64_t period_s);

// Why a wait ended: its time ran out, the screens version moved past the caller's, or the stop
// flag was set.
enum class WaitEnd { Elapsed, ScreensChanged, Shutdown };
// `seen` is the caller's last known screens version, kept between calls and updated on
// ScreensChanged. Both references and `stop` must outlive the wait. A null `stop` means it cannot
// end in Shutdown.
boost::asio::awaitable<WaitEnd> wait_or_screens_changed(server::AppState& state, uint64_t& seen,
                                                        std::chrono::steady_clock::duration wait,
                                                        const std::atomic<bool>* stop);
boost::asio::awaitable<WaitEnd> wait_screens_changed(server::AppState& state, uint64_t& seen,
                                                     const std::atomic<bool>* stop);

// Returns the body only for status 200 to 299; other statuses and transport failures become short
// fixed texts, without the client's own message.
Result<std::string> read_response_limited(const server::HttpClient& client, server::HttpFetchRequest request,
                                          uint64_t cap);

}  // namespace kv::custom
