#include "server/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "platform/curl_api.hpp"
#include "server/curl_multi.hpp"

namespace kv::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// What one transfer of one hop collects and decides.
struct Transfer {
  const platform::CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  const HttpFetchRequest* request = nullptr;
  HttpFetchResponse* response = nullptr;
  bool over = false;          // the body grew over the limit
  bool skip_body = false;     // a redirect answer under a head check: its body is not wanted
  std::optional<std::string> refusal;  // the head check's text
  bool refused_peer = false;  // the connection went to an address this hop may not reach
  bool forbid_loopback = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->skip_body) return 0;  // stops the transfer; the head is the answer
  if (t->response->body.size() + len > t->request->max_body_bytes) {
    t->over = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// At the blank line that ends a head: the head check, before any body byte.
bool on_head_end(Transfer& t) {
  long status = 0;
  t.curl->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  if (!t.request->check_head) return true;
  HttpHead head{status, &t.response->headers};
  if (status >= 300 && status < 400 && head.header("location")) {
    t.skip_body = true;
    return true;
  }
  t.refusal = t.request->check_head(head);
  return !t.refusal.has_value();
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& headers = t->response->headers;
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();  // a new response in the chain (e.g. after 100 Continue)
    return len;
  }
  if (line == "\r\n" || line == "\n") return on_head_end(*t) ? len : 0;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  headers.emplace_back(std::move(name), std::string(value));
  return len;
}

// Called once the connection of a hop stands: a hop that may not reach this machine is
// stopped here, whatever name led to the address.
int on_connected(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->forbid_loopback && primary_ip != nullptr && is_loopback_host(primary_ip)) {
    t->refused_peer = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The absolute target of a Location value, read against the URL that answered.
std::optional<std::string> resolve_location(const platform::CurlApi& curl, const std::string& base,
                                            const std::string& location) {
  CURLU* u = curl.url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl.url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
      curl.free(full);
    }
  }
  curl.url_cleanup(u);
  return out;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Whether a text starts with a URL scheme (a letter, then letters, digits, "+", "-" or
// ".", then ":") other than http and https.
bool has_other_scheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return !is_web_scheme(lower(text.substr(0, colon)));
}

bool is_secret_header(const HttpFetchRequest& r, const std::string& name) {
  const std::string n = lower(name);
  if (n == "authorization") return true;
  return std::any_of(r.secret_headers.begin(), r.secret_headers.end(),
                     [&](const std::string& s) { return lower(s) == n; });
}

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  if (headers == nullptr) return std::nullopt;
  for (const auto& [k, v] : *headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  const auto curl = platform::curl_api();
  if (!curl.ok()) return std::nullopt;
  const platform::CurlApi& c = **curl;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlOrigin> out;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlOrigin{lower(scheme), lower(host), std::strtol(port, nullptr, 10)};
    }
    c.free(scheme);
    c.free(host);
    c.free(port);
  }
  c.url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h = lower(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    return v4.is_loopback() || v4.is_unspecified();
  }
  // A connection to the all-zero address (0.0.0.0, ::) reaches this machine too.
  return addr.is_loopback() || addr.is_unspecified();
}

// The HTTP library is loaded by the first fetch, not here: clients are made while the
// program starts, and most starts make no outbound request for a while.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  return create(std::move(options), CurlMulti::create());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options, std::shared_ptr<CurlMulti> engine) {
  if (!engine) return Error("no transfer engine");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(engine)));
}

HttpClient::~HttpClient() = default;

namespace {

// A list of header lines that lives as long as the frame that made it.
struct SList {
  const platform::CurlApi& curl;
  curl_slist* list = nullptr;
  explicit SList(const platform::CurlApi& c) : curl(c) {}
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl.slist_free_all(list); }
  void add(const std::string& line) { list = curl.slist_append(list, line.c_str()); }
};

// One request, hop by hop. The client is held for the whole call; each hop's transfer
// runs on the client's engine while this frame waits.
boost::asio::awaitable<Result<HttpFetchResponse>> fetch_on(std::shared_ptr<const HttpClient> client,
                                                           HttpFetchRequest request) {
  const auto curl = platform::curl_api();
  if (!curl.ok()) co_return curl.error();
  const platform::CurlApi& c = **curl;
  const HttpClientOptions& options = client->options();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + options.total_timeout;
  const std::optional<UrlOrigin> first_origin = url_origin(request.url);
  std::string url = request.url;
  unsigned visited = 0;
  bool from_elsewhere = false;  // an earlier hop was a host other than this machine
  std::optional<HttpFetchResponse> last_redirect;
  for (;;) {
    ++visited;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) co_return Error::of_kind(ErrorKind::TimedOut, "operation timed out");
    CURL* h = c.easy_init();
    if (h == nullptr) co_return Error("the HTTP library could not be initialised");
    HttpFetchResponse resp;
    Transfer t;
    t.curl = &c;
    t.handle = h;
    t.request = &request;
    t.response = &resp;
    t.forbid_loopback = from_elsewhere;
    const std::optional<UrlOrigin> origin = url_origin(url);
    const bool same_origin = origin && first_origin && *origin == *first_origin;
    SList hdrs(c);
    for (const auto& [k, v] : request.headers) {
      if (!same_origin && is_secret_header(request, k)) continue;
      hdrs.add(k + ": " + v);
    }
    SList resolve(c);
    for (const auto& r : options.resolve_overrides) resolve.add(r);
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (options.connect_timeout.count() > 0)
      c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (!options.user_agent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    c.easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (hdrs.list) c.easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);
    if (resolve.list) c.easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    if (request.method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // The handle is the engine's from here on; it is gone once the transfer has ended.
    auto transfer = client->engine()->perform(c, h);
    const TransferEnd end = co_await std::move(transfer);
    if (end.cancelled) co_return Error::of_kind(ErrorKind::Cancelled, kTransferCancelled);
    const CURLcode rc = end.code;
    if (t.refused_peer && last_redirect) {
      // A name that led back to this machine: the redirect that pointed here is the answer.
      if (request.check_head) {
        if (auto refusal = request.check_head(HttpHead{last_redirect->status, &last_redirect->headers}))
          co_return Error::of_kind(ErrorKind::Refused, *refusal);
      }
      co_return std::move(*last_redirect);
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.skip_body)) {
      Error why = t.over                               ? Error::of_kind(ErrorKind::TooLarge, "response body too large")
                  : t.refusal                          ? Error::of_kind(ErrorKind::Refused, *t.refusal)
                  : rc == CURLE_OPERATION_TIMEDOUT     ? Error::of_kind(ErrorKind::TimedOut, c.easy_strerror(rc))
                                                       : Error(c.easy_strerror(rc));
      co_return why;
    }
    resp.status = end.status;
    resp.final_url = url;
    std::optional<std::string> location;
    if (resp.status >= 300 && resp.status < 400) {
      if (auto loc = HttpHead{resp.status, &resp.headers}.header("location")) location = std::string(*loc);
    }
    // A redirect answer that ends the chain goes through the head check it skipped.
    auto final_answer = [&](HttpFetchResponse r) -> Result<HttpFetchResponse> {
      if (t.skip_body) {
        if (auto refusal = request.check_head(HttpHead{r.status, &r.headers}))
          return Error::of_kind(ErrorKind::Refused, *refusal);
      }
      return r;
    };
    if (!location || visited >= options.max_addresses) co_return final_answer(std::move(resp));
    std::optional<std::string> next = resolve_location(c, url, *location);
    const auto next_origin = next ? url_origin(*next) : std::nullopt;
    if (!next_origin || !is_web_scheme(next_origin->scheme)) {
      // An address in a scheme of its own is still an address, which the policy may refuse;
      // anything else here is a redirect this client cannot follow.
      const std::string named = next ? *next : *location;
      const bool other_scheme = next_origin || has_other_scheme(named);
      if (other_scheme && options.allow_redirect && !options.allow_redirect(named))
        co_return final_answer(std::move(resp));
      co_return Error::of_kind(ErrorKind::Redirect, "the redirect's Location cannot be followed");
    }
    const bool here = origin && is_loopback_host(origin->host);
    const bool to_here = is_loopback_host(next_origin->host);
    if ((options.allow_redirect && !options.allow_redirect(*next)) || (!here && to_here))
      co_return final_answer(std::move(resp));
    from_elsewhere = from_elsewhere || !here;
    last_redirect = resp;
    url = std::move(*next);
  }
}

}  // namespace

boost::asio::awaitable<Result<HttpFetchResponse>> HttpClient::fetch(HttpFetchRequest request) const {
  return fetch_on(shared_from_this(), std::move(request));
}

}  // namespace kv::server
