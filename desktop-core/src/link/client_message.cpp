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

template <>
struct Codec<kv::link::DispatchSource> {
  static bool read(const Value& v, kv::link::DispatchSource& out, ReadCtx& ctx) {
    static constexpr std::array<std::string_view, 1> accepted{"glasses_voice"};
    size_t index = 0;
    if (!read_enum_index(v, accepted, index, ctx)) return false;
    out.value = CodexTaskSource::glasses_voice;
    return true;
  }
  static void write(Writer& w, const kv::link::DispatchSource& s) {
    w.string(s.value == CodexTaskSource::glasses_voice ? "glasses_voice" : "desktop");
  }
};

// Every message record: the table below plus the generic reader.
#define KV_LINK_RECORD(T, ...)                                                     \
  template <>                                                                      \
  struct RecordDef<T> {                                                            \
    static constexpr std::string_view name = #T;                                   \
    static T init() { return {}; }                                                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);                   \
  };                                                                               \
  template <>                                                                      \
  struct Codec<T> {                                                                \
    static bool read(const Value& v, T& out, ReadCtx& ctx) { return read_record<T>(v, out, ctx); } \
    static void write(Writer& w, const T& rec) { write_record<T>(w, rec); }       \
  };

using namespace kv::link;

KV_LINK_RECORD(Hello, required("client", &Hello::client), required("version", &Hello::version),
               map_default("deviceToken", &Hello::deviceToken))
KV_LINK_RECORD(PairRequest, required("deviceName", &PairRequest::deviceName))
KV_LINK_RECORD(PairJoin, required("code", &PairJoin::code), required("deviceName", &PairJoin::deviceName))
KV_LINK_RECORD(Ping, required("ts", &Ping::ts))
KV_LINK_RECORD(TodoToggle, required("id", &TodoToggle::id), map_default("done", &TodoToggle::done))
KV_LINK_RECORD(TodoCreateMsg, required("title", &TodoCreateMsg::title),
               map_default("priority", &TodoCreateMsg::priority))
KV_LINK_RECORD(DeckInvoke, required("slotId", &DeckInvoke::slotId))
KV_LINK_RECORD(DeckPageMsg, required("pageIndex", &DeckPageMsg::pageIndex))
KV_LINK_RECORD(CodexDispatch, required("prompt", &CodexDispatch::prompt), map_default("cwd", &CodexDispatch::cwd),
               defaulted("source", &CodexDispatch::source))
KV_LINK_RECORD(CodexCancel, required("taskId", &CodexCancel::taskId))
KV_LINK_RECORD(LayoutUpdate, required("patch", &LayoutUpdate::patch))
KV_LINK_RECORD(IconsRequest, map_default("version", &IconsRequest::version))
KV_LINK_RECORD(PomodoroActionMsg, required("action", &PomodoroActionMsg::action))
KV_LINK_RECORD(CountdownActionMsg, required("action", &CountdownActionMsg::action),
               map_default("id", &CountdownActionMsg::id))
KV_LINK_RECORD(OverheadUpdate, required("overhead", &OverheadUpdate::overhead))

#undef KV_LINK_RECORD

}  // namespace kv::json

namespace kv::link {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<ClientMessage>> kTypeNames{
    "hello",           "pair.request",   "pair.join",     "ping",           "todo.toggle",
    "todo.create",     "deck.invoke",    "deck.page",     "codex.dispatch", "codex.cancel",
    "layout.update",   "icons.request",  "pomodoro.action", "countdown.action", "overhead.update"};

// Reads `body` (the object itself, or the array of member values) as kind I.
template <size_t I>
bool read_kind(const json::Value& body, json::Mode mode, ClientMessage& out) {
  using T = std::variant_alternative_t<I, ClientMessage>;
  json::ReadCtx ctx{mode, {}};
  T value{};
  if (!json::Codec<T>::read(body, value, ctx)) return false;
  out.emplace<I>(std::move(value));
  return true;
}

bool read_by_index(size_t index, const json::Value& body, json::Mode mode, ClientMessage& out) {
  bool ok = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (ok = read_kind<I>(body, mode, out), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<ClientMessage>>{});
  return ok;
}

std::optional<size_t> type_index(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == v.as_string()) return i;
  return std::nullopt;
}

std::optional<ClientMessage> read_value(const json::Value& v, json::Mode mode) {
  ClientMessage out;
  if (v.is_object()) {
    if (v.count("type") != 1) return std::nullopt;
    auto index = type_index(*v.find("type"));
    if (!index) return std::nullopt;
    // "type" is not a listed member of any kind, so the record reader passes over it.
    if (!read_by_index(*index, v, mode, out)) return std::nullopt;
    return out;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.empty()) return std::nullopt;
    auto index = type_index(a[0]);
    if (!index) return std::nullopt;
    json::Value rest{json::Array(a.begin() + 1, a.end())};
    if (!read_by_index(*index, rest, mode, out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view client_message_type(const ClientMessage& m) { return kTypeNames[m.index()]; }

std::optional<ClientMessage> read_client_message(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::Keep});
  if (!parsed.ok()) return std::nullopt;
  return read_value(*parsed, json::Mode::Request);
}

std::optional<ClientMessage> read_client_message_value(const json::Value& value) {
  return read_value(value, json::Mode::State);
}

}  // namespace kv::link
