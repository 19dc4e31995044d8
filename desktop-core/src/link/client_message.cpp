/*
 * Turns a client's JSON into one ClientMessage. Both public readers end in read_value, which finds
 * the type name in the object or array form and passes the body to read_typed. That matches the
 * sessions' own names by position first and asks the table of area kinds only for the rest. The
 * position in kTypeNames is also the variant index, and the whole file relies on the two agreeing.
 */
#include "link/client_message.hpp"

#include <array>
#include <tuple>

#include "json/parse.hpp"
#include "json/record.hpp"

namespace kv::json {

template <>
struct EnumDef<kv::link::ClientKind> {
  static constexpr std::array<std::string_view, 2> names{"glasses-aiui", "desktop-sim"};
};

// The sessions' own kinds: the table below plus the generic reader.
#define KV_LINK_RECORD(T, ...)                                   \
  template <>                                                    \
  struct RecordDef<T> {                                          \
    static constexpr std::string_view name = #T;                 \
    static T init() { return {}; }                               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

using namespace kv::link;

// The order of the fields matters as well as their names: in the array form the values after the
// type are taken in this order, so ["pair.join", "123456", "Den"] gives code "123456" and
// deviceName "Den".
KV_LINK_RECORD(Hello, required("client", &Hello::client), required("version", &Hello::version),
               map_default("deviceToken", &Hello::deviceToken))
KV_LINK_RECORD(PairRequest, required("deviceName", &PairRequest::deviceName))
KV_LINK_RECORD(PairJoin, required("code", &PairJoin::code), required("deviceName", &PairJoin::deviceName))
KV_LINK_RECORD(Ping, required("ts", &Ping::ts))
KV_LINK_RECORD(DeckInvoke, required("slotId", &DeckInvoke::slotId))

#undef KV_LINK_RECORD

}  // namespace kv::json

namespace kv::link {

namespace {

// The sessions' own kinds, in the order of ClientMessage.
constexpr size_t kOwnKinds = std::variant_size_v<ClientMessage> - 1;
// Entry i must name alternative i of ClientMessage. AreaMessage stays the last alternative, since
// kOwnKinds counts everything before it.
constexpr std::array<std::string_view, kOwnKinds> kTypeNames{"hello", "pair.request", "pair.join", "ping",
                                                             "deck.invoke"};

// Reads `body` (the object itself, or the array of member values) as own kind I.
template <size_t I>
bool read_kind(const json::Value& body, json::Mode mode, ClientMessage& out) {
  using T = std::variant_alternative_t<I, ClientMessage>;
  json::ReadCtx ctx{mode, {}};
  // Read into a local first, so a failed read leaves `out` as it was.
  T value{};
  if (!json::read_record<T>(body, value, ctx)) return false;
  out.emplace<I>(std::move(value));
  return true;
}

bool read_by_index(size_t index, const json::Value& body, json::Mode mode, ClientMessage& out) {
  bool ok = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (ok = read_kind<I>(body, mode, out), true) : false) || ...);
  }(std::make_index_sequence<kOwnKinds>{});
  return ok;
}

// Reads the body as the kind named by `type`: one of the sessions' own, else one an area
// added.
bool read_typed(const server::ClientMessages& kinds, const json::Value& type, const json::Value& body,
                json::Mode mode, ClientMessage& out) {
  if (!type.is_string()) return false;
  const std::string& name = type.as_string();
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == name) return read_by_index(i, body, mode, out);
  // Reached only when no own name matched, so an area cannot replace a kind such as "ping".
  const server::ClientMessages::Kind* kind = kinds.find(name);
  if (kind == nullptr) return false;
  std::optional<std::any> read = kind->read(body, mode);
  if (!read) return false;
  // The message keeps a pointer to the table's entry, so the table must outlive it.
  out = server::AreaMessage{kind, std::move(*read)};
  return true;
}

std::optional<ClientMessage> read_value(const server::ClientMessages& kinds, const json::Value& v, json::Mode mode) {
  ClientMessage out;
  if (v.is_object()) {
    // The text reader keeps repeated keys, so an object with two "type" members counts 2 here and
    // is refused before find could pick one of them.
    if (v.count("type") != 1) return std::nullopt;
    // "type" is not a listed member of any kind, so the record reader passes over it.
    if (!read_typed(kinds, *v.find("type"), v, mode, out)) return std::nullopt;
    return out;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.empty()) return std::nullopt;
    // The rest holds the member values alone: ["ping", 5] is read as kind "ping" with the body
    // [5].
    json::Value rest{json::Array(a.begin() + 1, a.end())};
    if (!read_typed(kinds, a[0], rest, mode, out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view client_message_type(const ClientMessage& m) {
  // An area's message must be caught first: its index is one past the end of kTypeNames.
  if (const auto* area = std::get_if<server::AreaMessage>(&m)) return area->kind->type;
  return kTypeNames[m.index()];
}

std::optional<ClientMessage> read_client_message(const server::ClientMessages& kinds, std::string_view text) {
  // Repeated keys are kept rather than folded, so that they can still be seen and refused further
  // on.
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::Keep});
  if (!parsed.ok()) return std::nullopt;
  return read_value(kinds, *parsed, json::Mode::Request);
}

std::optional<ClientMessage> read_client_message_value(const server::ClientMessages& kinds, const json::Value& value) {
  return read_value(kinds, value, json::Mode::State);
}

}  // namespace kv::link
