#include "agents/statusline_capture.hpp"

#include <istream>
#include <iterator>
#include <ostream>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/statusline_tee.hpp"

namespace kv::agents {

// The capture object: what the status-line tee keeps of Claude Code's status.
struct CaptureModel {
  json::Value id;
};

struct Capture {
  json::Value rate_limits;
  CaptureModel model;
  json::Value version;
};

}  // namespace kv::agents

namespace kv::json {
using kv::agents::Capture;
using kv::agents::CaptureModel;
template <>
struct RecordDef<CaptureModel> {
  static constexpr std::string_view name = "CaptureModel";
  static CaptureModel init() { return {}; }
  static constexpr auto fields = std::make_tuple(map_default("id", &CaptureModel::id));
};
template <>
struct RecordDef<Capture> {
  static constexpr std::string_view name = "Capture";
  static Capture init() { return {}; }
  static constexpr auto fields = std::make_tuple(map_default("rate_limits", &Capture::rate_limits),
                                                 map_default("model", &Capture::model),
                                                 map_default("version", &Capture::version));
};
template <>
struct Codec<CaptureModel> {
  static bool read(const Value& v, CaptureModel& out, ReadCtx& ctx) { return read_record(v, out, ctx); }
  static void write(Writer& w, const CaptureModel& m) { write_record(w, m); }
};
}  // namespace kv::json

namespace kv::agents {

namespace fs = std::filesystem;

std::optional<std::string> statusline_capture_text(std::string_view status_json) {
  auto parsed = json::parse(status_json, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed) return std::nullopt;
  Capture c;
  if (const json::Value* rl = parsed->find("rate_limits")) c.rate_limits = *rl;
  if (const json::Value* model = parsed->find("model"))
    if (const json::Value* id = model->find("id")) c.model.id = *id;
  if (const json::Value* version = parsed->find("version")) c.version = *version;
  std::string out;
  json::Writer w(out);
  json::write_record(w, c);
  out.push_back('\n');
  return out;
}

int run_statusline_tee(const fs::path& capture_path, const std::optional<std::string>& previous, std::istream& in,
                       std::ostream& out) {
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  // The capture never stands in the way of the status line: every failure is swallowed.
  try {
    if (auto text = statusline_capture_text(input)) (void)platform::atomic_replace(capture_path, *text);
  } catch (...) {
  }

  if (!previous) {
    out << '\n';
    out.flush();
    return 0;
  }
  auto code = platform::run_shell_filter(*previous, input, [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  });
  out.flush();
  return code ? *code : 127;
}

}  // namespace kv::agents
