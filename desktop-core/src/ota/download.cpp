/*
 * Performs HTTP GETs through libcurl and follows redirects itself, one transfer per address, so
 * that each new address can be judged before it is requested. The header and body callbacks note
 * what happened in a Transfer and abort early where needed; download_into reads those notes once
 * the transfer has ended and turns them into a result or an error. The callers choose the Sink,
 * either a string or a new file with a running digest. The Transfer and the sink's targets live in
 * coroutine frames, which must therefore last until the transfer is over.
 */
#include "ota/download.hpp"

#include <chrono>
#include <charconv>
#include <optional>

#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/http_get.hpp"
#include "base/outside_url.hpp"
#include "platform/curl_api.hpp"
#include "platform/files.hpp"
#include "server/curl_multi.hpp"

namespace kv::ota {

namespace {

// SHA-256 over the bytes as they pass.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  // The context is owned by one object; a copy would free it a second time.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finishes the context, so it may be called once, after the last add. Each byte gives two
  // digits, high half first: 0xA7 becomes "a7".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Where the body of a success goes: memory, or a file with its digest.
struct Sink {
  // These pointers are borrowed and a null one is skipped by on_body. The same targets serve every
  // hop, so they must outlive the whole download.
  std::string* body = nullptr;
  platform::NewFile* file = nullptr;
  Digest* digest = nullptr;
};

// One hop of one download. The callbacks run on the engine's thread while the frame that
// owns this waits.
struct Transfer {
  uint64_t stop = 0;           // bytes beyond this are refused
  bool stopIsDeclared = false;  // the stop is the declared size (else the limit)
  long status = 0;
  bool head_done = false;    // the final header block of a response arrived
  bool over = false;         // announced or actual body beyond the stop
  bool refused = false;      // status outside 2xx: the body is not wanted
  std::optional<uint64_t> content_length;
  uint64_t received = 0;     // body bytes of a success taken (past the stop: counted too)
  Sink sink;
  // Keeps the file's own message, since libcurl would report just an aborted write.
  std::optional<std::string> writeError;
};

// libcurl hands over one complete header line per call and aborts the transfer when the returned
// count differs from the length given.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue, or the first one).
    t->head_done = false;
    // Forgets the length of the previous block, so that only the latest response is measured
    // against the stop.
    t->content_length.reset();
    t->status = 0;
    const size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the three characters after the first space are "200". A code that
    // cannot be read leaves the status at 0, and on_body then refuses the body.
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), v).ec == std::errc()) t->status = v;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // Leaves head_done false: it stands for a final header block, which is how download_into tells
    // a request without an answer from a body that broke off.
    if (t->status >= 100 && t->status < 200) return len;  // an interim answer
    t->head_done = true;
    // A length equal to the stop passes. Beyond it, the announced length is stored as received and
    // later becomes Downloaded::size.
    if (t->status >= 200 && t->status < 300 && t->content_length && *t->content_length > t->stop) {
      t->over = true;
      t->received = *t->content_length;
      return 0;  // the body is not read
    }
    return len;
  }
  if (ascii_istarts_with(line, "content-length:")) {
    // 15 is the length of "content-length:". Parsing ends at the first non-digit, so the line
    // ending does no harm. If no number is found the length stays unset, and the count in on_body
    // alone enforces the stop.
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
    // Returning 0 makes libcurl fail the transfer; the flag lets download_into report the HTTP
    // status in place of that failure.
    t->refused = true;
    return 0;
  }
  // With a stop of 100 and 90 bytes received, a block of 10 is taken, while a block of 11 is
  // refused whole and leaves received at 101. Earlier blocks are already in the sink by then.
  if (t->received + len > t->stop) {
    t->over = true;
    t->received += len;
    return 0;
  }
  const std::string_view bytes(data, len);
  if (t->sink.file != nullptr) {
    // Written before the digest and the count move on, so a block that failed to reach the file is
    // in neither.
    if (auto st = t->sink.file->write(bytes); !st.ok()) {
      t->writeError = st.error().message;
      return 0;
    }
  }
  if (t->sink.body != nullptr) t->sink.body->append(bytes);
  if (t->sink.digest != nullptr) t->sink.digest->add(bytes);
  t->received += len;
  return len;
}

// Whole megabytes by integer division: a limit of 2097152 bytes is shown as 2 MB.
Error over_limit_error(uint64_t limit) {
  return Error("响应超过限制（" + std::to_string(limit / (1024 * 1024)) + " MB）");
}

// The download itself, hop by hop, into `sink`.
boost::asio::awaitable<Result<Downloaded>> download_into(std::shared_ptr<const server::HttpClient> client,
                                                         std::string url, uint64_t limit,
                                                         std::optional<uint64_t> declared, Sink sink) {
  if (!check_http_url(url)) co_return Error("不允许的请求地址：" + url);
  if (!client) co_return Error("请求 " + url + " 失败", Error("no HTTP client"));
  const auto curl = platform::curl_api();
  if (!curl.ok()) co_return Error("请求 " + url + " 失败", curl.error());
  const platform::CurlApi& c = **curl;
  const auto& opts = client->options();
  using clock = std::chrono::steady_clock;
  // One deadline covers all hops: if the total is 30 s and the first address took 12 s, the second
  // gets 18 s.
  const auto deadline = clock::now() + opts.total_timeout;
  std::string current = url;
  for (unsigned visited = 1;; ++visited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Must be caught here, because libcurl takes a timeout of 0 as no timeout at all.
    if (left.count() <= 0) co_return Error("请求 " + url + " 失败", Error("operation timed out"));
    CURL* h = c.easy_init();
    if (h == nullptr) co_return Error("请求 " + url + " 失败", Error("the HTTP library could not be initialised"));
    Transfer t;
    // With a limit of 32, a declared size of 20 sets the stop to 20, and passing it is a normal
    // result with pastDeclared. A declared size of 50 leaves the stop at 32, and passing that is
    // an error.
    t.stopIsDeclared = declared && *declared <= limit;
    t.stop = t.stopIsDeclared ? *declared : limit;
    t.sink = sink;
    c.easy_setopt(h, CURLOPT_URL, current.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // With automatic following off, a redirect comes back as redirectUrl and has to pass
    // allow_redirect below.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (opts.connect_timeout.count() > 0)
      c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    if (!opts.user_agent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    // The callbacks keep this address, so `t` must stay in place until the await below has
    // finished.
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The handle is the engine's from here on.
    auto transfer = client->engine()->perform(c, h);
    const server::TransferEnd end = co_await std::move(transfer);
    if (end.cancelled)
      co_return Error("请求 " + url + " 失败", Error::of_kind(ErrorKind::Cancelled, server::kTransferCancelled));
    const std::string& next = end.redirectUrl;
    const std::string why = c.easy_strerror(end.code);

    // These three flags are tested before end.code because each comes from a callback that aborted
    // on purpose; libcurl reports all of them as the same kind of write failure.
    if (t.over) {
      if (!t.stopIsDeclared) co_return over_limit_error(limit);
      Downloaded past;
      past.size = t.received;
      past.pastDeclared = true;
      co_return past;
    }
    if (t.writeError) co_return Error("无法写入下载的更新文件", Error(*t.writeError));
    if (t.refused) co_return Error("HTTP " + std::to_string(t.status));
    if (end.code != CURLE_OK) {
      if (!t.head_done) co_return Error("请求 " + url + " 失败", Error(why));
      if (t.status >= 200 && t.status < 300) co_return Error("读取响应体失败", Error(why));
      // A redirect or error whose dropped body broke off: its status stands.
    }
    // A redirect without a target, one that allow_redirect turns down or one beyond the address
    // count falls through and is reported by its status.
    const bool is_redirect = t.status >= 300 && t.status < 400 && !next.empty();
    // The first address counts too: with max_addresses at 3, two redirects are followed and the
    // third is not.
    if (is_redirect && visited < opts.max_addresses && (!opts.allow_redirect || opts.allow_redirect(next))) {
      current = next;
      continue;
    }
    const std::optional<std::string> bad_status = status_failure(t.status);
    if (bad_status) co_return Error(*bad_status);
    Downloaded got;
    got.size = t.received;
    co_return got;
  }
}

}  // namespace

// The body collects in this frame and is moved into the result only when complete; on an error or
// past the declared size the partial text is dropped and `bytes` stays empty.
boost::asio::awaitable<Result<Downloaded>> ota_fetch(std::shared_ptr<const server::HttpClient> client, std::string url,
                                                     uint64_t limit, std::optional<uint64_t> declared) {
  std::string body;
  Sink sink;
  sink.body = &body;
  auto op = download_into(std::move(client), std::move(url), limit, declared, sink);
  Result<Downloaded> got = co_await std::move(op);
  if (got.ok() && !got->pastDeclared) got->bytes = std::move(body);
  co_return got;
}

boost::asio::awaitable<Result<std::string>> ota_download(std::shared_ptr<const server::HttpClient> client,
                                                         std::string url, uint64_t limit) {
  // No declared size is passed, so the stop is the limit and passing it is an error; a good result
  // therefore holds the whole body.
  auto op = ota_fetch(std::move(client), std::move(url), limit);
  Result<Downloaded> got = co_await std::move(op);
  if (!got.ok()) co_return std::move(got).error();
  co_return std::move(got->bytes);
}

boost::asio::awaitable<Result<Downloaded>> ota_download_file(std::shared_ptr<const server::HttpClient> client,
                                                             std::string url, uint64_t limit, uint64_t declared,
                                                             std::filesystem::path target) {
  // Created before the request, so a target that cannot be created costs no network traffic.
  auto file = platform::NewFile::create(target);
  if (!file.ok()) co_return Error("无法写入下载的更新文件", file.error());
  Digest digest;
  Sink sink;
  sink.file = file->get();
  sink.digest = &digest;
  auto op = download_into(std::move(client), std::move(url), limit, declared, sink);
  Result<Downloaded> got = co_await std::move(op);
  // A digest of a body cut short would match nothing useful, so sha256 stays empty in that case.
  if (got.ok() && !got->pastDeclared) got->sha256 = digest.hex();
  co_return got;
}

// A base ending in "ui//" and the reference "/a.js" join as "ui/a.js". An absolute reference is
// returned without a check here; download_into applies the address rule before requesting it.
Result<std::string> join_base_url(std::string_view base, std::string_view reference) {
  if (reference.rfind("https://", 0) == 0 || reference.rfind("http://", 0) == 0) return std::string(reference);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  std::string joined = std::string(base) + "/" + std::string(reference);
  if (!check_http_url(joined)) return Error("不允许的下载地址：" + joined);
  return joined;
}

}  // namespace kv::ota
