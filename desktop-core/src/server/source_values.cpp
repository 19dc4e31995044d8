#include <algorithm>

#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/area_views.hpp"
#include "server/snapshot.hpp"

namespace kv::server {

namespace {

// Turns written text back into a Value, so a source has the same shape as the writer's JSON. Text
// that fails to parse gives a default Value.
json::Value reparse(const std::string& text) {
  auto v = json::parse(text);
  return v.ok() ? std::move(v).value() : json::Value();
}

}  // namespace

json::Value custom_source_value(AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view type, const DockSnapshot& snap) {
  if (type == "system") {
    std::string out;
    json::Writer w(out);
    write_system_stats(w, snap.system);
    return reparse(out);
  }
  if (type == "todos") {
    std::vector<TodoItem> todos = snap.todos;
    // Open items move ahead of done ones and each group keeps its order: done A, open B, done C,
    // open D becomes B, D, A, C.
    std::stable_sort(todos.begin(), todos.end(), [](const TodoItem& a, const TodoItem& b) { return !a.done && b.done; });
    return reparse(json::to_json(todos));
  }
  if (type == "codex") {
    std::string out;
    json::Writer w(out);
    write_codex_summary(w, snap.codex);
    return reparse(out);
  }
  if (type == "clock") return json::Value();
  if (type == "agents") return state.agents.get().value_or(json::Value());
  if (type == "weather") return weather_view(state);
  if (type == "stocks") return stocks_view(state);
  if (type == "pomodoro") return pomodoro_section_view(state);
  if (type == "countdown") return countdown_section_view(state);
  if (type == "retro_clock") return retro_clock_view(state.persisted().retroClock);
  if (type == "news") return news_view(state);
  if (type == "world_time") {
    // One instant serves both the offset and the view, so the two cannot disagree around an offset
    // change.
    const int64_t now = now_ms();
    const int32_t offset = local_time(now).offset_minutes;
    return world_time_view(state.persisted().worldTime, now, offset);
  }
  if (type == "http") {
    // The value is copied out inside the callback, so no reference into the map outlives it.
    return state.customData.with([&](const CustomDataMap& m) {
      auto it = m.find({package_id, source_id});
      return it == m.end() ? json::Value() : it->second;
    });
  }
  return json::Value();
}

}  // namespace kv::server
