#include "ota/download.hpp"

#include <chrono>
#include <charconv>
#include <optional>

#include "custom/source_url.hpp"
#include "platform/curl_api.hpp"

namespace kv::ota {

namespace {

struct Transfer {
  uint64_t limit = 0;
  long status = 0;
  bool head_done = false;    // the final header block of a response arrived
  bool over_limit = false;   // announced or actual body beyond the limit
  bool refused = false;      // status outside 2xx: the body is not wanted
  std::optional<uint64_t> content_length;
  std::string body;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue, or the first one).
    t->head_done = false;
    t->content_length.reset();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), v).ec == std::errc()) t->status = v;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 100 && t->status < 200) return len;  // an interim answer
    t->head_done = true;
    if (t->status >= 200 && t->status < 300 && t->content_length && *t->content_length > t->limit) {
      t->over_limit = true;
      return 0;  // the body is not read
    }
    return len;
  }
  if (starts_with_ci(line, "content-length:")) {
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t n64 = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n64);
    if (r.ec == std::errc() && r.ptr != v.data()) t->content_length = n64;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status < 200 || t->status >= 300) {
    // A redirect's or an error's body: dropped. Only redirects are read to their end.
    if (t->status >= 300 && t->status < 400) return len;
    t->refused = true;
    return 0;
  }
  if (t->body.size() + len > t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

Error over_limit_error(uint64_t limit) {
  return Error("响应超过限制（" + std::to_string(limit / (1024 * 1024)) + " MB）");
}

}  // namespace

Result<std::string> ota_download(const server::HttpClient& client, const std::string& url, uint64_t limit) {
  if (!custom::check_http_url(url)) return Error("不允许的请求地址：" + url);
  const auto curl = platform::curl_api();
  if (!curl.ok()) return Error("请求 " + url + " 失败", curl.error());
  const platform::CurlApi& c = **curl;
  const auto& opts = client.options();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + opts.total_timeout;
  std::string current = url;
  for (unsigned visited = 1;; ++visited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return Error("请求 " + url + " 失败", Error("operation timed out"));
    CURL* h = c.easy_init();
    if (h == nullptr) return Error("请求 " + url + " 失败", Error("the HTTP library could not be initialised"));
    Transfer t;
    t.limit = limit;
    c.easy_setopt(h, CURLOPT_URL, current.c_str());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (opts.connect_timeout.count() > 0)
      c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    if (!opts.user_agent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = c.easy_perform(h);
    char* redirect = nullptr;
    c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
    const std::string next = redirect ? redirect : "";
    const std::string why = c.easy_strerror(rc);
    c.easy_cleanup(h);

    if (t.over_limit) return over_limit_error(limit);
    if (t.refused) return Error("HTTP " + std::to_string(t.status));
    if (rc != CURLE_OK) {
      if (!t.head_done) return Error("请求 " + url + " 失败", Error(why));
      if (t.status >= 200 && t.status < 300) return Error("读取响应体失败", Error(why));
      // A redirect or error whose dropped body broke off: its status stands.
    }
    const bool is_redirect = t.status >= 300 && t.status < 400 && !next.empty();
    if (is_redirect && visited < opts.max_addresses && (!opts.allow_redirect || opts.allow_redirect(next))) {
      current = next;
      continue;
    }
    if (t.status < 200 || t.status >= 300) return Error("HTTP " + std::to_string(t.status));
    return std::move(t.body);
  }
}

Result<std::string> join_base_url(std::string_view base, std::string_view reference) {
  if (reference.rfind("https://", 0) == 0 || reference.rfind("http://", 0) == 0) return std::string(reference);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  std::string joined = std::string(base) + "/" + std::string(reference);
  if (!custom::check_http_url(joined)) return Error("不允许的下载地址：" + joined);
  return joined;
}

}  // namespace kv::ota
