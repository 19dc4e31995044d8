// Pairing by a six-digit code: the table of pending codes (in the link's part of the live
// record), generating and claiming a code, the new paired device with its token, the
// "pair.confirmed" message, and the control panel's claim that may go through the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/area.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "link/messages.hpp"
#include "storage/records.hpp"

namespace kv::link {

class PairingChannel;

using PairClock = std::chrono::steady_clock;
inline constexpr auto kPairCodeLifetime = std::chrono::seconds(300);
inline constexpr size_t kMaxPendingCodes = 1000000;
// Failed "pair.join" claims one session may make before it is closed.
inline constexpr uint32_t kSessionJoinAttempts = 5;
// Failed "pair.join" claims in all after which the codes waiting without a requester are void.
inline constexpr uint32_t kTotalJoinAttempts = 20;
inline constexpr const char* kTooManyPairAttempts = "配对尝试过多，请稍后再试";

using PendingCodes = std::map<std::string, PendingPairCode>;

struct PairRequester {
  std::string deviceName;
  std::shared_ptr<PairingChannel> sender;
  ConnectionId connectionId{};
};

struct GeneratedCode {
  std::string code;
  int64_t expiresAt = 0;
};

// Removes every code whose expiry is not later than `now`.
void purge_expired_pair_codes(PendingCodes& codes, PairClock::time_point now = PairClock::now());
// Removes every code requested by this connection.
void drop_pair_codes_of_connection(PendingCodes& codes, const ConnectionId& id);

std::variant<GeneratedCode, server::ApiError> generate_pairing_code(server::AppState& state,
                                                                    std::optional<PairRequester> requester,
                                                                    PairClock::time_point now = PairClock::now());

// `claimedByGlasses`: the claim is a "pair.join" (only codes without a requester fit);
// otherwise the control panel claims a code that a still running session asked for.
std::variant<PairedDevice, server::ApiError> claim_pairing_code(server::AppState& state, std::string_view code,
                                                                std::optional<std::string> deviceName,
                                                                bool claimedByGlasses,
                                                                PairClock::time_point now = PairClock::now());

// A new device: a random UUID as pairId, 64 lower-case hex digits as token, no relay.
PairedDevice new_paired_device(std::string name);
// The 64-digit token alone.
std::string new_device_token();

PairConfirmed build_pair_confirmed(const PairedDevice& device, std::vector<std::string> lanUrls);

// Exactly six ASCII digits.
bool is_pair_code(std::string_view code);
// The name as given when it holds a character that is not white space, else the default.
std::string choose_device_name(const std::optional<std::string>& given, std::string fallback);

// POST /api/pair/claim body.
struct Claim {
  std::string code;
  std::optional<std::string> deviceName;
};

struct ClaimAnswer {
  std::string pairId;
  std::string deviceToken;
  std::vector<std::string> lanUrls;
  bool viaRelay = false;
};

// The control panel's claim: a pending local code first, then the relay room request
// (awaited: it holds no thread while the relay answers).
boost::asio::awaitable<std::variant<ClaimAnswer, server::ApiError>> pair_claim(std::shared_ptr<server::AppState> state,
                                                                               Claim claim);

// The relay room request and its answer, as pair_claim uses them.
struct RelayRoom {
  std::string roomId;
  std::string token;
};
boost::asio::awaitable<std::variant<RelayRoom, server::ApiError>> request_relay_room(
    std::shared_ptr<server::AppState> state, std::string relayBase, std::string code, std::vector<std::string> lanUrls,
    std::string deviceToken);

}  // namespace kv::link

KV_JSON_DECLARE_CODEC(kv::link::Claim);
