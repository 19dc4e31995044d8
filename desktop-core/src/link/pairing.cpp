/*
 * Makes pairing codes, claims them and records the paired devices. Codes wait in the live state,
 * and each change to them runs inside AppState::change, so looking up a code and removing it are
 * one step. A code made for a session is claimed from the control panel and confirmed through that
 * session's channel; a code without a requester is claimed by glasses. pair_claim tries the local
 * codes first and asks the relay for a room only if that gives no device. Devices are saved before
 * anyone is told of them.
 */
#include "link/pairing.hpp"

#include <cstdio>

#include "base/clock.hpp"
#include "base/http_get.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "json/record.hpp"
#include "link/channels.hpp"
#include "platform/random.hpp"
#include "link/relay.hpp"
#include "server/lan_address.hpp"

namespace kv::link {
namespace {
// The room request to the relay.
struct RelayCreate {
  std::string code;
  std::string role = "desktop";
  std::vector<std::string> lanUrls;
  std::string deviceToken;
};
}  // namespace
}  // namespace kv::link

namespace kv::json {
template <>
struct RecordDef<kv::link::RelayCreate> {
  using R = kv::link::RelayCreate;
  static constexpr auto fields = std::make_tuple(required("code", &R::code), required("role", &R::role),
                                                 required("lanUrls", &R::lanUrls),
                                                 required("deviceToken", &R::deviceToken));
};
// A claim must name a code but may leave out the device name, in which case choose_device_name
// supplies one.
template <>
struct RecordDef<kv::link::Claim> {
  static constexpr std::string_view name = "Claim";
  static kv::link::Claim init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("code", &kv::link::Claim::code),
                                                 defaulted("deviceName", &kv::link::Claim::deviceName));
};
}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::link::Claim)
KV_JSON_WRITER(kv::link::RelayCreate);

namespace kv::link {

using server::ApiError;
using server::AppState;

namespace {

constexpr const char* kCodeFormat = "配对码必须是 6 位数字";
constexpr const char* kCodeInvalid = "配对码无效或已过期";
constexpr const char* kDefaultGlassesName = "Smart Glasses";

// Two lowercase digits per byte, high half first: 0xaf becomes "af", so 16 bytes always give 32
// characters.
std::string hex32(const std::array<unsigned char, 16>& b) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// A failed "pair.join": counted towards the limit after which the codes made by the control
// panel are void (a guessing client cannot outlast them). Called under the live lock.
void count_failed_join(LinkLive& live) {
  // Calls below the limit only count. The one that reaches it starts the count again at zero and
  // voids the panel's codes.
  if (++live.failedPairJoins < kTotalJoinAttempts) return;
  live.failedPairJoins = 0;
  for (auto it = live.pairingCodes.begin(); it != live.pairingCodes.end();) {
    // Codes with a requester stay, because claim_pairing_code does not let glasses claim those, so
    // guessing cannot hit them.
    if (!it->second.requesterConnection) it = live.pairingCodes.erase(it);
    else ++it;
  }
}

}  // namespace

void purge_expired_pair_codes(PendingCodes& codes, PairClock::time_point now) {
  for (auto it = codes.begin(); it != codes.end();) {
    // A code is void at the very moment of its expiry, not just after it. erase returns the next
    // entry, so the iterator advances only when nothing was removed.
    if (it->second.expiry <= now) it = codes.erase(it);
    else ++it;
  }
}

void drop_pair_codes_of_connection(PendingCodes& codes, const ConnectionId& id) {
  for (auto it = codes.begin(); it != codes.end();) {
    // Codes made by the control panel have no requester and are never dropped here.
    if (it->second.requesterConnection && *it->second.requesterConnection == id) it = codes.erase(it);
    else ++it;
  }
}

// Exactly six ASCII digits; leading zeros count, so "000042" is valid and "42" is not.
bool is_pair_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string choose_device_name(const std::optional<std::string>& given, std::string fallback) {
  // Trimming only decides whether a name was given: a blank one yields the fallback, while any
  // other is returned with its outer blanks.
  if (given && !text::trim(*given).empty()) return *given;
  return fallback;
}

// Two random UUIDs of 16 bytes each, written as 64 hex digits.
std::string new_device_token() {
  return hex32(platform::uuid_v4_bytes()) + hex32(platform::uuid_v4_bytes());
}

PairedDevice new_paired_device(std::string name) {
  PairedDevice d;
  d.pairId = platform::uuid_v4();
  d.deviceToken = new_device_token();
  d.deviceName = std::move(name);
  return d;
}

PairConfirmed build_pair_confirmed(const PairedDevice& device, std::vector<std::string> lanUrls) {
  return PairConfirmed{device.pairId, device.deviceToken, std::move(lanUrls)};
}

std::variant<GeneratedCode, ApiError> generate_pairing_code(AppState& state, std::optional<PairRequester> requester,
                                                            PairClock::time_point now) {
  // The live state only: nothing is saved and no snapshot goes out.
  return state.change<GeneratedCode>(
      {.publish = false}, [&](server::LiveState& live) -> std::variant<GeneratedCode, ApiError> {
        auto& codes = live.edit<LinkLive>().pairingCodes;
        // Expired codes go first, so that they neither count towards the limit nor block a number
        // from being used again.
        purge_expired_pair_codes(codes, now);
        // A connection has at most one pending code, and a new request voids its earlier one.
        // Doing this before the size check lets a connection renew its code even when the table
        // was full.
        if (requester) drop_pair_codes_of_connection(codes, requester->connectionId);
        if (codes.size() >= kMaxPendingCodes) return ApiError{503, "暂时无法生成配对码"};

        std::string code;
        do {
          char buf[8];
          // Pads with zeros to the six digits that is_pair_code demands: 42 becomes "000042". The
          // buffer has room for them and the terminator.
          std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(platform::random_below(1000000)));
          code = buf;
        } while (codes.count(code) != 0);

        PendingPairCode entry;
        // Two forms of the end: expiresAt is the number handed out to clients, while expiry, on
        // PairClock, is what the purge compares.
        entry.expiresAt = sat_add(now_ms(), 300000);
        entry.expiry = now + kPairCodeLifetime;
        if (requester) {
          entry.deviceName = std::move(requester->deviceName);
          entry.requesterConnection = requester->connectionId;
          // The channel stays with the code, so that a later claim can reach the session that
          // asked for it.
          entry.requesterChannel = std::move(requester->sender);
        }
        const int64_t expiresAt = entry.expiresAt;
        codes.emplace(code, std::move(entry));
        return GeneratedCode{code, expiresAt};
      });
}

// Claims a code held here. The two sides may claim different codes: glasses those without a
// requester, the control panel those of a session whose channel is still open. On success the
// device is saved and the code is gone, so a code works once.
std::variant<PairedDevice, ApiError> claim_pairing_code(AppState& state, std::string_view code,
                                                        std::optional<std::string> deviceName, bool claimedByGlasses,
                                                        PairClock::time_point now) {
  using Claimed = std::variant<PairedDevice, ApiError>;
  if (!is_pair_code(code)) {
    // A malformed code from glasses counts as a failed join like a wrong one; one from the control
    // panel does not.
    if (claimedByGlasses) {
      (void)state.change<std::monostate>({.publish = false}, [](server::LiveState& live) -> server::Done {
        count_failed_join(live.edit<LinkLive>());
        return std::monostate{};
      });
    }
    return ApiError{400, kCodeFormat};
  }
  // The claimed code's entry, taken out of the live state once the device was saved.
  PendingPairCode entry;
  // The result has two layers: an outer ApiError means the change itself failed, while a refused
  // claim is an ApiError inside Claimed.
  auto r = state.change<Claimed>(
      {.publish = false},
      [&](PersistentState& draft, server::LiveState& record, server::ChangeOptions& o) -> std::variant<Claimed, ApiError> {
        LinkLive& live = record.edit<LinkLive>();
        auto& codes = live.pairingCodes;
        purge_expired_pair_codes(codes, now);

        auto it = codes.find(std::string(code));
        bool claimable = false;
        if (it != codes.end()) {
          const auto& pending = it->second;
          if (claimedByGlasses) claimable = !pending.requesterConnection.has_value();
          else claimable = pending.requesterConnection && pending.requesterChannel && pending.requesterChannel->is_open();
        }
        if (!claimable) {
          // The count is kept; nothing is saved.
          if (claimedByGlasses) count_failed_join(live);
          // A refusal is returned as a normal result rather than as an error of the change, with
          // saving turned off because the draft is untouched.
          o.save = false;
          return Claimed(ApiError{400, kCodeInvalid});
        }

        const std::string fallback = claimedByGlasses ? std::string(kDefaultGlassesName) : it->second.deviceName;
        PairedDevice device = new_paired_device(choose_device_name(deviceName, fallback));
        draft.devices.push_back(device);
        // The entry is moved out before the erase, since its channel is needed after the change to
        // send the confirmation.
        entry = std::move(it->second);
        codes.erase(it);
        return Claimed(std::move(device));
      });
  if (auto* err = std::get_if<ApiError>(&r)) return *err;
  Claimed claimed = std::get<Claimed>(std::move(r));
  if (auto* device = std::get_if<PairedDevice>(&claimed)) {
    if (entry.requesterConnection && entry.requesterChannel) {
      // Sent after the change has returned, so the confirmation speaks of a stored device. If the
      // session has closed its channel by then, the send is refused and the device remains paired.
      entry.requesterChannel->send(build_pair_confirmed(*device, server::local_lan_address(state.options.port)));
    }
    entry.requesterChannel.reset();
    // The change was made with publish off, so the snapshot with the new device goes out here, and
    // only on success.
    state.publish_snapshot();
  }
  return claimed;
}

// Asks the relay to open a room for the code. A refused code (400 or 404) and too many attempts
// (429) keep their meaning for the caller; every other failure, from the connection to an unusable
// reply, becomes a 502 with its detail.
boost::asio::awaitable<std::variant<RelayRoom, ApiError>> request_relay_room(std::shared_ptr<AppState> state,
                                                                             std::string relayBase, std::string code,
                                                                             std::vector<std::string> lanUrls,
                                                                             std::string deviceToken) {
  using Answer = std::variant<RelayRoom, ApiError>;
  auto unreachable = [](const std::string& detail) { return ApiError{502, "无法连接中继服务器：" + detail}; };

  std::string body = json::to_json(RelayCreate{code, "desktop", lanUrls, deviceToken});
  server::HttpFetchRequest req;
  req.method = "POST";
  req.url = relayBase + "/pair/create";
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);

  if (!state->http) co_return Answer(unreachable("HTTP client unavailable"));
  auto fetch = state->http->fetch(std::move(req));
  Result<server::HttpFetchResponse> res = co_await std::move(fetch);
  if (!res.ok()) co_return Answer(unreachable(res.error().full()));
  const long status = res->status;
  if (status == 400 || status == 404) co_return Answer(ApiError{400, kCodeInvalid});
  if (status == 429) co_return Answer(ApiError{429, kTooManyPairAttempts});
  const std::optional<std::string> bad_status = status_failure(status);
  if (bad_status) co_return Answer(unreachable(*bad_status));

  auto parsed = json::parse(res->body, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed.ok()) co_return Answer(unreachable(parsed.error().full()));
  const json::Value& reply = *parsed;

  // Reads a text member under either of two names. The second name counts only when the first is
  // absent: a first that is blank or not a string gives nullopt without trying the second.
  auto pick = [&](std::string_view first, std::string_view second) -> std::optional<std::string> {
    if (!reply.is_object()) return std::nullopt;
    const json::Value* v = reply.find(first);
    if (v == nullptr) v = reply.find(second);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string_view trimmed = text::trim(v->as_string());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto roomId = pick("roomId", "pairId");
  if (!roomId) co_return Answer(unreachable("中继响应缺少 roomId"));
  auto token = pick("relayToken", "token");
  if (!token) co_return Answer(unreachable("中继响应缺少 token"));
  co_return Answer(RelayRoom{std::move(*roomId), std::move(*token)});
}

boost::asio::awaitable<std::variant<ClaimAnswer, ApiError>> pair_claim(std::shared_ptr<AppState> state, Claim claim) {
  using Answer = std::variant<ClaimAnswer, ApiError>;
  const std::string code(text::trim(claim.code));
  if (!is_pair_code(code)) co_return Answer(ApiError{400, kCodeFormat});

  auto local = claim_pairing_code(*state, code, claim.deviceName, /*claimedByGlasses=*/false);
  if (auto* device = std::get_if<PairedDevice>(&local)) {
    co_return Answer(
        ClaimAnswer{device->pairId, device->deviceToken, server::local_lan_address(state->options.port), false});
  }
  // Without a relay there is nobody else to ask, so the code is reported as invalid.
  if (!state->options.relayUrl) co_return Answer(ApiError{400, kCodeInvalid});

  std::vector<std::string> lanUrls = server::local_lan_address(state->options.port);
  const std::string name = choose_device_name(claim.deviceName, kDefaultGlassesName);
  // Only the token is used: the device's pairId will be the relay's room id, which is not known
  // yet. The token is made now because the relay receives it with the room request.
  const std::string deviceToken = new_paired_device(name).deviceToken;
  std::string base = *state->options.relayUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // The base has lost its trailing slashes by now, as the request appends a path that begins with
  // one.
  auto request = request_relay_room(state, base, code, lanUrls, deviceToken);
  std::variant<RelayRoom, ApiError> room = co_await std::move(request);
  if (auto* err = std::get_if<ApiError>(&room)) co_return Answer(*err);
  auto& r = std::get<RelayRoom>(room);

  RelayBinding binding{base, r.roomId, r.token};
  // The binding is stored with the device, so the saved record holds the relay's base, room and
  // token.
  PairedDevice device{r.roomId, deviceToken, name, binding};
  if (auto err = server::error_of(
          state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
            draft.devices.push_back(device);
            return std::monostate{};
          }))) {
    co_return Answer(*err);
  }
  // Started only after the save succeeded; a failed save returns above, and no client runs for a
  // device that was not stored.
  relay::start_relay_client(state, binding);
  state->publish_snapshot();
  co_return Answer(ClaimAnswer{r.roomId, deviceToken, std::move(lanUrls), true});
}

}  // namespace kv::link
