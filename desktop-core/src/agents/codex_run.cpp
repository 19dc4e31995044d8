/*
 * Supplies the synchronous parts of one Codex run, from checking the request to naming its
 * outcome. new_codex_task builds the queued task, codex_run_request joins its id with the request,
 * and codex_command turns that into the process to start. Output passes through a LineSplitter,
 * each line becomes a running step, and an exit or failure step brings the final status. The
 * splitter carries a partial line from call to call, so each stream needs its own.
 */
#include "agents/codex_run.hpp"

#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "base/clock.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "platform/random.hpp"

namespace kv::json {
using kv::agents::CodexDispatch;
// Only "prompt" must be present; the other three fields may be missing when read and are left out
// when written without a value.
template <>
struct RecordDef<CodexDispatch> {
  static constexpr std::string_view name = "CodexDispatch";
  static CodexDispatch init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("prompt", &CodexDispatch::prompt), map_default("cwd", &CodexDispatch::cwd).omit_when_absent(),
      map_default("model", &CodexDispatch::model).omit_when_absent(),
      map_default("source", &CodexDispatch::source).omit_when_absent());
};
}  // namespace kv::json
KV_JSON_DEFINE_CODEC(kv::agents::CodexDispatch)

namespace kv::agents {

std::variant<CodexTask, server::ApiError> new_codex_task(const CodexDispatch& d, bool available, std::string id,
                                                   int64_t started_ms, int64_t updated_ms,
                                                   const std::string& cwd_display) {
  // Outside text may be any bytes; the title is cut from its UTF-8 reading.
  const std::string prompt_text = text::lossy_utf8(d.prompt);
  // A view into prompt_text, which must outlive the title cut from it. The task and the run keep
  // the prompt untrimmed.
  const std::string_view trimmed = text::trim(prompt_text);
  if (trimmed.empty()) return server::ApiError{400, "Codex 提示词不能为空"};
  if (!available) return server::ApiError{503, "未找到 Codex CLI"};
  CodexTask t;
  t.id = std::move(id);
  t.title = std::string(text::take_scalars(trimmed, kCodexTitleScalars));
  t.prompt = d.prompt;
  t.status = CodexTaskStatus::queued;
  t.cwd = d.cwd ? *d.cwd : cwd_display;
  t.source = d.source.value_or(CodexTaskSource::desktop);
  t.progressText = "任务已入队";
  t.startedAt = started_ms;
  t.updatedAt = updated_ms;
  return t;
}

std::variant<CodexTask, server::ApiError> new_codex_task(const CodexDispatch& d, bool available) {
  const int64_t started = now_ms();
  // A second clock reading, so the two times of a fresh task may differ slightly; do not rely on
  // them being equal.
  const int64_t updated = now_ms();
  return new_codex_task(d, available, platform::uuid_v4(), started, updated, current_dir_display());
}

// Takes the folder from the request, not from the task: task.cwd may hold the display text of this
// process's folder, while an absent folder must stay absent so that codex_args leaves out "--cd".
CodexRunRequest codex_run_request(const CodexTask& task, const CodexDispatch& d) {
  return CodexRunRequest{task.id, d.prompt, d.cwd, d.model};
}

std::string current_dir_display() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return {};
  return text::lossy_utf8(p.string());
}

std::vector<std::string> codex_args(const CodexRunRequest& r) {
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check"};
  if (r.cwd) {
    args.emplace_back("--cd");
    args.push_back(*r.cwd);
  }
  if (r.model) {
    args.emplace_back("--model");
    args.push_back(*r.model);
  }
  // Ends the options, so a prompt such as "--help" is read as text and not as a flag. The prompt
  // is a single argument, spaces and line breaks included.
  args.emplace_back("--");
  args.push_back(r.prompt);
  return args;
}

platform::Command codex_command(const CodexRunRequest& r) {
  platform::Command c;
  c.program = "codex";
  c.args = codex_args(r);
  c.stdout_mode = platform::OutputMode::Pipe;
  c.stderr_mode = platform::OutputMode::Pipe;
  return c;
}

// Falls back to one general text for anything it cannot place: a line that is not JSON, a "type"
// that is missing or not a string, or a type outside the table. It therefore has no failure case.
std::string codex_event_progress(std::string_view line) {
  static constexpr std::string_view kOther = "正在接收 Codex 输出";
  auto v = json::parse(line, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!v) return std::string(kOther);
  const json::Value* type = v->find("type");
  if (type == nullptr || !type->is_string()) return std::string(kOther);
  struct Entry {
    std::string_view type;
    std::string_view text;
  };
  static constexpr std::array<Entry, 7> kTable{{
      {"thread.started", "已创建 Codex 会话"},
      {"turn.started", "正在分析请求"},
      {"item.started", "正在执行步骤"},
      {"item.completed", "已完成执行步骤"},
      {"turn.completed", "已收到执行结果"},
      {"error", "Codex 返回错误"},
      {"turn.failed", "Codex 返回错误"},
  }};
  for (const auto& e : kTable)
    if (e.type == type->as_string()) return std::string(e.text);
  return std::string(kOther);
}

CodexStep codex_started_step() { return {CodexTaskStatus::running, "已启动 Codex 任务", std::nullopt}; }

CodexStep codex_start_failed_step(const Error& e) { return {CodexTaskStatus::failed, "无法启动 Codex", e.full()}; }

// The status stays running even for an "error" or "turn.failed" line; only the way the process
// ends decides between done and failed. The raw line goes along as the log line.
CodexStep codex_stdout_step(std::string_view line) {
  return {CodexTaskStatus::running, codex_event_progress(line), std::string(line)};
}

CodexStep codex_stderr_step(std::string_view line) {
  return {CodexTaskStatus::running, "收到 Codex 诊断信息", std::string(line)};
}

CodexStep codex_wait_failed_step(const Error& e) {
  return {CodexTaskStatus::failed, "无法获取 Codex 退出状态", e.full()};
}

// A negative code is shown by its bit pattern: -1 becomes "exit code: 0xffffffff", while 2 becomes
// "exit code: 2". The longest hex text needs 11 bytes with its terminator, so the buffer is large
// enough.
std::string codex_exit_code_text(int32_t code) {
  if (code >= 0) return "exit code: " + std::to_string(code);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%" PRIx32, static_cast<uint32_t>(code));
  return "exit code: " + std::string(buf);
}

CodexStep codex_exit_step(const platform::ExitStatus& s) {
  if (s.exited && s.code == 0) return {CodexTaskStatus::done, "Codex 任务已完成", std::nullopt};
  if (s.exited) return {CodexTaskStatus::failed, "Codex 运行失败", codex_exit_code_text(s.code)};
  // Ended by a signal: there is no exit code to show.
  return {CodexTaskStatus::failed, "Codex 运行失败", "signal: " + std::to_string(s.signal)};
}

// Only the fourth step has a final status, so playing them out of order would end the task early.
// The progress texts are written out here, not derived from the log lines: codex_event_progress
// gives a different text for "thread.started".
const std::array<CodexStep, 4>& codex_mock_steps() {
  static const std::array<CodexStep, 4> steps{{
      {CodexTaskStatus::running, "正在读取工作区上下文", std::string(R"({"type":"thread.started","thread_id":"mock"})")},
      {CodexTaskStatus::running, "正在分析请求", std::string(R"({"type":"turn.started"})")},
      {CodexTaskStatus::running, "已整理处理结果",
       std::string(R"({"type":"item.completed","item":{"type":"agent_message","text":"已完成模拟分析。"}} )")},
      {CodexTaskStatus::done, "Codex 任务已完成", std::string(R"({"type":"turn.completed"})")},
  }};
  return steps;
}

std::optional<std::string> LineSplitter::take(std::string line) {
  if (broken_) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    // Sticky: from here on push and finish give nothing, even for later lines that would be valid.
    broken_ = true;
    pending_.clear();
    return std::nullopt;
  }
  return line;
}

// Keeps the unfinished end of a chunk for the next call: "ab" gives no line, then "c\r\nd" gives
// "abc" and leaves "d" pending. UTF-8 is checked on whole lines, so a character split between two
// chunks is not refused.
std::vector<std::string> LineSplitter::push(std::string_view chunk) {
  std::vector<std::string> lines;
  if (broken_ || finished_) return lines;
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    pending_.append(chunk.substr(start, nl - start));
    auto line = take(std::move(pending_));
    // A moved-from string has no specified content, so it is emptied explicitly before the next
    // line is gathered.
    pending_.clear();
    // Lines completed before the refused one are still handed over.
    if (!line) return lines;
    lines.push_back(std::move(*line));
    start = nl + 1;
  }
  pending_.append(chunk.substr(start));
  return lines;
}

// Gives the last line at most once; a second call, or a push after it, yields nothing.
std::optional<std::string> LineSplitter::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  if (broken_ || pending_.empty()) return std::nullopt;
  // The unterminated last line keeps a trailing "\r": only "\r\n" ends a line.
  std::string line = std::move(pending_);
  pending_.clear();
  if (!text::is_valid_utf8(line)) {
    broken_ = true;
    return std::nullopt;
  }
  return line;
}

}  // namespace kv::agents
