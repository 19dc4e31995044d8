// libFuzzer target: the JSON bodies of the write routes. An input is the route on its
// first line ("PUT /api/layout") and the body after it. The body is parsed and read into
// the route's record as the router does it (repeated keys refused, integers strict), then
// checked by the route's validator where it has one. A record that was read writes out a
// text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/outside_url.hpp"
#include "custom/manage.hpp"
#include "custom/package.hpp"
#include "custom/source_url.hpp"
#include "deck/deck.hpp"
#include "dock/app_state.hpp"
#include "deck/icons.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "layout/layout.hpp"
#include "layout/screens.hpp"
#include "overhead/overhead.hpp"
#include "storage/defaults.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "todos/todos.hpp"

namespace {

using kv::fuzz::require;

const kv::deck::IconDictionary& icons() {
  static const std::shared_ptr<const kv::deck::IconDictionary> set = [] {
    auto loaded = kv::deck::load_builtin_icons();
    require(loaded.ok(), "the built-in icons do not load");
    return *loaded;
  }();
  return *set;
}

// Reads the body into T; when that works, runs the check and the write/read round trip.
template <class T>
void read_body(const kv::json::Value& body, const std::function<void(const T&)>& check = {}) {
  auto rec = kv::json::read_value<T>(body, kv::json::Mode::Request);
  if (!rec.ok()) {
    require(!rec.error().message.empty(), "a refused body without a message");
    return;
  }
  if (check) check(*rec);
  const std::string text = kv::json::to_json(*rec);
  auto again = kv::json::parse(text, kv::json::ParseOptions{kv::json::DuplicateKeys::Keep});
  require(again.ok(), "a written record does not parse");
  auto reread = kv::json::read_value<T>(*again, kv::json::Mode::Request);
  require(reread.ok(), "a written record does not read back");
  require(kv::json::to_json(*reread) == text, "a written record reads back changed");
}

using Route = std::pair<std::string_view, std::function<void(const kv::json::Value&)>>;

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"POST /api/todos",
       [](const kv::json::Value& v) {
         read_body<kv::todos::TodoCreate>(v, [](const auto& r) { (void)kv::todos::check_todo_title(r.title); });
       }},
      {"PATCH /api/todos/{id}",
       [](const kv::json::Value& v) {
         read_body<kv::todos::TodoPatch>(v, [](const auto& r) {
           if (r.title) (void)kv::todos::check_todo_title(*r.title);
         });
       }},
      {"POST /api/pomodoro/action", [](const kv::json::Value& v) { read_body<kv::timers::PomodoroActionInput>(v); }},
      {"PUT /api/settings/pomodoro",
       [](const kv::json::Value& v) {
         read_body<kv::timers::PomodoroSettingsPatch>(
             v, [](const auto& r) { (void)kv::timers::check_pomodoro_settings(r); });
       }},
      {"POST /api/countdown/action", [](const kv::json::Value& v) { read_body<kv::timers::CountdownActionInput>(v); }},
      {"PUT /api/settings/countdown",
       [](const kv::json::Value& v) {
         read_body<kv::CountdownConfig>(v, [](const auto& r) { (void)kv::timers::validate_countdown_config(r); });
       }},
      {"PUT /api/settings/retro-clock", [](const kv::json::Value& v) { read_body<kv::RetroClockConfig>(v); }},
      {"PUT /api/deck",
       [](const kv::json::Value& v) {
         read_body<kv::DeckState>(v, [](const auto& r) { (void)kv::deck::validate_deck(r, icons()); });
       }},
      {"PUT /api/layout",
       [](const kv::json::Value& v) {
         read_body<kv::LayoutConfig>(v, [](const auto& r) { (void)kv::layout::validate_layout(r); });
       }},
      {"PUT /api/screens",
       [](const kv::json::Value& v) {
         read_body<std::vector<kv::Screen>>(v, [](const auto& r) {
           static const std::set<std::string> installed{"clock", "weather"};
           (void)kv::layout::validate_screens(r, kv::default_layout_config(), 3, installed);
         });
       }},
      {"PUT /api/custom-screens/{id}/secrets",
       [](const kv::json::Value& v) {
         read_body<kv::custom::SecretsUpdate>(v, [](const auto& r) {
           static const std::vector<std::string> http_sources{"feed", "more"};
           auto refusal = kv::custom::check_secrets_update(r, http_sources);
           if (refusal) require(!refusal->empty(), "an empty refusal");
         });
       }},
      {"PUT /api/settings/overhead",
       [](const kv::json::Value& v) {
         read_body<kv::OverheadConfig>(v, [](const auto& r) { (void)kv::overhead::validate_overhead(r); });
       }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)icons();
  return 0;
}

// The install body is any bytes: size, JSON, the removal of Authorization headers, then
// the package check. What passes holds no Authorization header and checks again the same.
void install_body(std::string_view body) {
  // The program's table of source types, which the check reads a source's type against.
  static const auto kinds = kv::dock::make_source_views();
  auto read = kv::custom::read_package_json(body);
  if (auto* message = std::get_if<std::string>(&read)) {
    require(!message->empty(), "an install refusal without a message");
    return;
  }
  kv::json::Value value = std::get<kv::json::Value>(std::move(read));
  kv::custom::strip_source_headers(value);
  require(!kv::custom::strip_source_headers(value), "a second removal found more headers");
  auto checked = kv::custom::validate_screen_package(std::move(value), *kinds);
  if (!checked.ok()) {
    require(!checked.errors.empty() && checked.errors.size() <= 32, "install errors outside 1..32");
    return;
  }
  for (const auto& source : checked.package->sources)
    for (const auto& header : source.headers)
      require(!kv::ascii_iequals(header.first, "Authorization"), "an Authorization header was kept");
  require(kv::custom::validate_screen_package(checked.package->document, *kinds).ok(), "an installed package checks differently");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view route = input.substr(0, eol);
  const std::string_view body = input.substr(eol + 1);
  if (route == "POST /api/custom-screens") {
    install_body(body);
    return 0;
  }
  for (const auto& r : routes()) {
    if (r.first != route) continue;
    auto parsed = kv::json::parse(body, kv::json::ParseOptions{kv::json::DuplicateKeys::Keep});
    if (!parsed.ok()) {
      require(!parsed.error().message.empty(), "a parse failure without a message");
      return 0;
    }
    r.second(*parsed);
    return 0;
  }
  return 0;
}
