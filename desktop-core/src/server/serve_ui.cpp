// Serving the web UI from the current UI folder: one static-file lookup per request,
// with the single-page fallback to "index.html", ranges and conditional requests.
#include "server/serve_ui.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "json/unicode.hpp"
#include "platform/files.hpp"
#include "server/app_state.hpp"
#include "server/http_util.hpp"
#include "server/runtime.hpp"

namespace kv::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

HttpResponse empty_response(http::status status) {
  HttpResponse res{status, 11};
  res.content_length(0);
  return res;
}

// The decoded request path as parts below the UI folder; nothing when a part is not an
// ordinary name ("..", a root) or the text is not UTF-8.
std::optional<std::vector<std::string>> relative_parts(std::string_view raw_path) {
  std::string decoded = percent_decode(raw_path.empty() ? raw_path : raw_path.substr(1));
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  if (!decoded.empty() && decoded.front() == '/') return std::nullopt;  // a root part
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= decoded.size()) {
    auto slash = decoded.find('/', start);
    std::string part = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

struct FileInfo {
  std::shared_ptr<platform::ReadOnlyFile> file;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

enum class OpenOutcome { Opened, Missing, Failed };

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::Missing;
  FileInfo info;
  std::string error;  // the system's text when Failed
};

// Whether `p` (resolved: no links, no "." or "..") lies inside the resolved folder `root`.
bool lies_inside(const fs::path& p, const fs::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (r.empty() || s.size() <= r.size() || s.compare(0, r.size(), r) != 0) return false;
  return r.back() == '/' || s[r.size()] == '/';
}

// Opens a regular file that lies inside the resolved folder `root` once its links are
// followed. Files that do not exist, cannot be opened for lack of permission or resolve to
// a place outside the folder count as missing (the fallback answers); other failures, a
// name holding a NUL byte or too long a name among them, are read errors.
OpenResult open_regular(const fs::path& path, const fs::path& root) {
  OpenResult r;
  auto opened = platform::open_read_only(path);
  if (opened.failure == platform::ReadOnlyFile::Failure::Missing) return r;
  if (opened.failure == platform::ReadOnlyFile::Failure::Failed) {
    r.outcome = OpenOutcome::Failed;
    r.error = platform::os_error_text(opened.error);
    return r;
  }
  auto stamp = opened.file->stamp();
  if (!stamp.ok()) {
    r.outcome = OpenOutcome::Failed;
    r.error = stamp.error().message;
    return r;
  }
  if (!stamp->regular) return r;
  // Where the opened file really is (a link inside the folder may point anywhere).
  const auto real = opened.file->real_path();
  if (!real || !lies_inside(*real, root)) return r;
  r.outcome = OpenOutcome::Opened;
  r.info.file = std::move(opened.file);
  r.info.size = stamp->size;
  r.info.mtime_sec = stamp->mtime_sec;
  r.info.mtime_nsec = stamp->mtime_nsec;
  return r;
}

bool names_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A directory below the served folder, links followed, that is still inside it.
bool names_directory_inside(const fs::path& p, const fs::path& root) {
  if (!names_directory(p)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  return !ec && (real == root || lies_inside(real, root));
}

// ---- HTTP dates, validators and ranges ----------------------------------------------------

std::string http_date(int64_t secs) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<int64_t> parse_http_date(std::string_view s) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (!day || !year || !hh || !mm || !ss || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':')
    return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i;
  if (month < 0 || *hh > 23 || *mm > 59 || *ss > 60 || *day < 1 || *day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  return static_cast<int64_t>(timegm(&tm));
}

std::string entity_tag(const FileInfo& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"",
                static_cast<unsigned long long>(f.mtime_sec) * 1000000000ull +
                    static_cast<unsigned long long>(f.mtime_nsec),
                static_cast<unsigned long long>(f.size));
  return buf;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an If-Match / If-None-Match list names the tag ("*" names any).
bool tag_list_matches(std::string_view list, std::string_view tag, bool weak) {
  if (trim_ows(list) == "*") return true;
  size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string_view item =
        trim_ows(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.substr(0, 2) == "W/") {
      if (weak && item.substr(2) == tag) return true;
    } else if (item == tag) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

enum class RangeKind { None, Single, Unsatisfiable };
struct RangeResult {
  RangeKind kind = RangeKind::None;
  uint64_t first = 0;
  uint64_t last = 0;
};

// A Range header: one byte range gives Single, several ranges or a range outside the
// file give Unsatisfiable; a header that is not a byte range is ignored.
RangeResult parse_range(std::string_view header, uint64_t size) {
  RangeResult r;
  header = trim_ows(header);
  if (header.size() < 6 || !ascii_iequals(header.substr(0, 6), "bytes=")) return r;
  std::string_view spec = trim_ows(header.substr(6));
  if (spec.find(',') != std::string_view::npos) {
    r.kind = RangeKind::Unsatisfiable;
    return r;
  }
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = trim_ows(spec.substr(0, dash));
  std::string_view b = trim_ows(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n) return r;
    if (*n == 0 || size == 0) {
      r.kind = RangeKind::Unsatisfiable;
      return r;
    }
    r.kind = RangeKind::Single;
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = parse_u64(a);
  if (!first) return r;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parse_u64(b);
    if (!l || *l < *first) return r;
    last = std::min(*l, last);
  }
  if (*first >= size) {
    r.kind = RangeKind::Unsatisfiable;
    return r;
  }
  r.kind = RangeKind::Single;
  r.first = *first;
  r.last = last;
  return r;
}

// The answer for an opened file: validators, conditional requests, ranges.
UiAnswer file_answer(const HttpRequest& req, FileInfo f, std::string_view content_type) {
  UiAnswer a;
  const std::string etag = entity_tag(f);
  const std::string last_modified = http_date(f.mtime_sec);
  const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;

  auto with_validators = [&](HttpResponse res) {
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, last_modified);
    return res;
  };

  // Preconditions in the order HTTP prescribes.
  if (auto it = req.find(http::field::if_match); it != req.end()) {
    if (!tag_list_matches(it->value(), etag, false)) {
      a.response = with_validators(empty_response(http::status::precondition_failed));
      return a;
    }
  } else if (auto it2 = req.find(http::field::if_unmodified_since); it2 != req.end()) {
    auto d = parse_http_date(trim_ows(it2->value()));
    if (d && f.mtime_sec > *d) {
      a.response = with_validators(empty_response(http::status::precondition_failed));
      return a;
    }
  }
  if (auto it = req.find(http::field::if_none_match); it != req.end()) {
    if (tag_list_matches(it->value(), etag, true)) {
      HttpResponse res{get_or_head ? http::status::not_modified : http::status::precondition_failed, 11};
      if (!get_or_head) res.content_length(0);
      a.response = with_validators(std::move(res));
      return a;
    }
  } else if (auto it2 = req.find(http::field::if_modified_since); it2 != req.end() && get_or_head) {
    auto d = parse_http_date(trim_ows(it2->value()));
    if (d && f.mtime_sec <= *d) {
      a.response = with_validators(HttpResponse{http::status::not_modified, 11});
      return a;
    }
  }

  RangeResult range;
  if (auto it = req.find(http::field::range); it != req.end()) {
    bool use_range = true;
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      std::string_view v = trim_ows(ir->value());
      if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/")) use_range = v == etag;
      else use_range = parse_http_date(v) == std::optional<int64_t>(f.mtime_sec);
    }
    if (use_range) range = parse_range(it->value(), f.size);
  }

  if (range.kind == RangeKind::Unsatisfiable) {
    HttpResponse res = with_validators(empty_response(http::status::range_not_satisfiable));
    res.set(http::field::content_range, "bytes */" + std::to_string(f.size));
    a.response = std::move(res);
    return a;
  }

  HttpResponse res{range.kind == RangeKind::Single ? http::status::partial_content : http::status::ok, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::accept_ranges, "bytes");
  res = with_validators(std::move(res));
  if (range.kind == RangeKind::Single) {
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                             "/" + std::to_string(f.size));
    a.offset = range.first;
    a.length = range.last - range.first + 1;
  } else {
    a.offset = 0;
    a.length = f.size;
  }
  res.content_length(a.length);
  a.response = std::move(res);
  if (a.length > 0) a.file = std::move(f.file);
  return a;
}

UiAnswer read_error(const std::string& reason) {
  UiAnswer a;
  a.response = text_response(http::status::internal_server_error, "读取界面资源失败：" + reason);
  return a;
}

// The static-file lookup below the UI folder (everything after the API and no-folder
// checks). Runs on the blocking pool.
UiAnswer serve_from_dir(const HttpRequest& req, const fs::path& dir, std::string_view raw_path,
                        std::string_view raw_query) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    UiAnswer a;
    a.response = empty_response(http::status::method_not_allowed);
    a.response.set(http::field::allow, "GET,HEAD");
    return a;
  }

  // Everything served lies inside the folder as it resolves now.
  std::error_code cec;
  const fs::path root = fs::canonical(dir, cec);
  if (cec) return read_error(platform::os_error_text(cec.value()));

  auto fallback = [&]() -> UiAnswer {
    OpenResult r = open_regular(dir / "index.html", root);
    if (r.outcome == OpenOutcome::Failed) return read_error(r.error);
    if (r.outcome == OpenOutcome::Missing) {
      UiAnswer a;
      a.response = empty_response(http::status::not_found);
      return a;
    }
    return file_answer(req, std::move(r.info), "text/html");
  };

  auto parts = relative_parts(raw_path);
  if (!parts) return fallback();
  fs::path target = dir;
  for (const auto& p : *parts) target /= p;
  std::string file_name = parts->empty() ? std::string() : parts->back();

  if (names_directory_inside(target, root)) {
    if (raw_path.empty() || raw_path.back() != '/') {
      UiAnswer a;
      a.response = empty_response(http::status::temporary_redirect);
      std::string location = std::string(raw_path) + "/";
      if (!raw_query.empty()) location += "?" + std::string(raw_query);
      a.response.set(http::field::location, location);
      return a;
    }
    target /= "index.html";
    file_name = "index.html";
  }
  OpenResult r = open_regular(target, root);
  if (r.outcome == OpenOutcome::Failed) return read_error(r.error);
  if (r.outcome == OpenOutcome::Missing) return fallback();
  return file_answer(req, std::move(r.info), content_type_for(file_name));
}

// "no-cache" for the page routes: "/", "*.html", and paths whose last segment is empty
// or has no dot.
bool wants_no_cache(std::string_view raw_path) {
  if (raw_path == "/") return true;
  if (raw_path.size() >= 5 && raw_path.substr(raw_path.size() - 5) == ".html") return true;
  auto slash = raw_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? raw_path : raw_path.substr(slash + 1);
  return last.empty() || last.find('.') == std::string_view::npos;
}

}  // namespace

asio::awaitable<UiAnswer> serve_ui(RequestContext& ctx) {
  const std::string_view raw_path = ctx.rawPath;
  if (is_api_path(raw_path)) {
    UiAnswer a;
    a.response = api_error_response(ApiError{404, "接口不存在"});
    co_return a;
  }

  const fs::path dir = ctx.state->uiDir ? ctx.state->uiDir->get() : fs::path();
  AppState& state = *ctx.state;
  const HttpRequest& req = ctx.request;
  const std::string_view raw_query = ctx.rawQuery;
  // The folder is looked at afresh for every request; all file access is off the
  // network threads, on the runtime's pool for the UI files, where nothing slow queues.
  struct Looked {
    UiAnswer answer;
    bool fromDir = false;
  };
  Looked looked = co_await run_on(state.runtime->files(), [&]() -> Looked {
    Looked l;
    if (!names_directory(dir)) {
      if (raw_path == "/" && (req.method() == http::verb::get || req.method() == http::verb::head))
        l.answer.response = json_response(state.assembly.healthInfo(state));
      else
        l.answer.response = empty_response(http::status::not_found);
      return l;
    }
    l.answer = serve_from_dir(req, dir, raw_path, raw_query);
    l.fromDir = true;
    return l;
  });

  UiAnswer answer = std::move(looked.answer);
  if (looked.fromDir && answer.response.result() != http::status::internal_server_error &&
      wants_no_cache(raw_path))
    answer.response.set(http::field::cache_control, "no-cache");
  co_return answer;
}

}  // namespace kv::server
