/*
 * Reads data over HTTP for custom screens, with a size limit and one shared request for identical
 * reads. fetch_custom_source takes a poll job to http_get_checked, which adds the stored secret
 * and calls read_outside; that merges equal reads in flight and lets read_response_limited do the
 * transfer. A good value goes into the area's data map and is broadcast only if it differs from
 * the one before. The steps are coroutines, so the area's state can change while they wait.
 */
#include "custom/fetch.hpp"

#include <algorithm>
#include <utility>

#include "base/http_get.hpp"
#include "base/outside_url.hpp"
#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/package.hpp"
#include "json/equal.hpp"
#include "json/parse.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"

namespace kv::custom {

// Reduces a failure to one of three fixed texts; the error's own message is not passed on.
std::string request_error_message(const Error& failure) {
  if (failure.has_kind(ErrorKind::TimedOut)) return "请求超时";
  if (failure.has_kind(ErrorKind::Redirect)) return "重定向到不允许的地址";
  return "网络请求失败";
}

boost::asio::awaitable<Result<OutsideBody>> read_response_limited(
    std::shared_ptr<const server::HttpClient> client, server::HttpFetchRequest request, uint64_t cap,
    std::function<std::optional<std::string>(const server::HttpHead&)> also) {
  // This limit applies to the body itself and covers a response without a usable content-length,
  // which the check of the head lets through.
  request.max_body_bytes = static_cast<size_t>(cap);
  request.check_head = [cap, also](const server::HttpHead& head) -> std::optional<std::string> {
    // The first refusal wins: status, then the caller's own check, then the length. A 404 with an
    // HTML page is thus reported by its status and not by its content type.
    if (auto bad = status_failure(head.status)) return bad;
    if (also) {
      if (auto refusal = also(head)) return refusal;
    }
    if (auto length = head.header("content-length")) {
      // The limit itself is allowed: with a cap of 1000, a length of 1000 passes and 1001 is
      // refused. A length that cannot be parsed is ignored here.
      if (auto n = parse_content_length(*length); n && *n > cap) return too_large_text(cap);
    }
    return std::nullopt;
  };
  auto fetch = client->fetch(std::move(request));
  Result<server::HttpFetchResponse> r = co_await std::move(fetch);
  if (!r.ok()) {
    const Error& e = r.error();
    // A refusal keeps its own message, while the other kinds get fixed texts.
    if (e.kind == ErrorKind::Refused) co_return Error(e.message);
    if (e.kind == ErrorKind::TooLarge) co_return Error(too_large_text(cap));
    co_return Error(request_error_message(e));
  }
  if (auto bad = status_failure(r->status)) co_return Error(std::move(*bad));
  OutsideBody read;
  read.body = std::move(r->body);
  for (const auto& [name, value] : r->headers)
    if (name == "content-type") {
      // The first such header counts; without one, contentType keeps its default.
      read.contentType = value;
      break;
    }
  co_return read;
}

namespace {

std::optional<std::string> json_content_type(const server::HttpHead& head) {
  if (is_json_content_type(head.header("content-type"))) return std::nullopt;
  return "响应不是 application/json";
}

// Length-prefixed parts: no two different reads give the same key.
void key_part(std::string& key, std::string_view part) {
  // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; without the lengths both would
  // read "abc".
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

boost::asio::awaitable<Result<OutsideBody>> read_outside(std::shared_ptr<const server::AppState> state,
                                                         server::HttpFetchRequest request, uint64_t cap,
                                                         BodyRule rule) {
  std::shared_ptr<const server::HttpClient> client = state->http;
  if (!client) co_return Error("网络请求失败");
  // The key has to be complete before the request is moved into `work`, which leaves this one
  // without its contents.
  std::string key;
  key_part(key, request.method);
  key_part(key, request.url);
  // The cap and the rule belong to the key because they decide the outcome: the same body may fit
  // one cap and exceed another.
  key_part(key, std::to_string(cap));
  key_part(key, rule == BodyRule::Json ? "json" : "any");
  // The headers include Authorization, so reads with different secrets do not share an answer.
  // Their order counts too: the same headers in another order make a separate request.
  for (const auto& [name, value] : request.headers) {
    key_part(key, name);
    key_part(key, value);
  }
  // The read itself is made by the first caller of the key only.
  auto work = [client, request = std::move(request), cap, rule]() mutable {
    std::function<std::optional<std::string>(const server::HttpHead&)> also;
    if (rule == BodyRule::Json) also = json_content_type;
    // This moves the captured request out, which is why the lambda is mutable and good for one
    // call only.
    return read_response_limited(client, std::move(request), cap, std::move(also));
  };
  auto abandoned = [] { return Result<OutsideBody>(Error("网络请求失败")); };
  auto merged = custom_area(*state).reads.run(std::move(key), std::move(work), abandoned);
  Result<OutsideBody> read = co_await std::move(merged);
  co_return read;
}

boost::asio::awaitable<Result<json::Value>> http_get_checked(std::shared_ptr<server::AppState> state,
                                                             std::string package_id, std::string source_name,
                                                             DataSource source) {
  // The stored secret, copied out of the secrets as they are now.
  const std::optional<std::string> secret =
      custom_area(*state).secrets.with([&](const SecretStore& s) -> std::optional<std::string> {
        auto p = s.values.find(package_id);
        if (p == s.values.end()) return std::nullopt;
        auto v = p->second.find(source_name);
        if (v == p->second.end()) return std::nullopt;
        return v->second;
      });
  // Both checks come before any request is built, so a refused address or offline mode causes no
  // traffic.
  if (!check_http_url(source.url)) co_return Error("地址不被允许");
  if (!state->options.network) co_return Error("离线模式：未启用联网抓取");

  server::HttpFetchRequest request;
  request.url = source.url;
  // An authorization header in the package itself is dropped even when no secret is stored; only
  // the secret can supply one.
  for (const auto& h : source.headers)
    if (!ascii_iequals(h.first, "authorization")) request.headers.push_back(h);
  if (secret) request.headers.emplace_back("Authorization", *secret);

  auto read = read_outside(state, std::move(request), kResponseBodyCap, BodyRule::Json);
  Result<OutsideBody> body = co_await std::move(read);
  if (!body.ok()) co_return Error(body.error().message);
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::Fold;
  auto value = json::parse(body->body, opts);
  if (!value.ok()) co_return Error("响应不是有效的 JSON");
  co_return std::move(value).value();
}

boost::asio::awaitable<void> fetch_custom_source(std::shared_ptr<server::AppState> state, HttpSourceJob job) {
  DataSource source;
  source.name = job.sourceName;
  source.type = std::string(kHttpSourceType);
  source.url = job.url;
  source.interval_secs = job.intervalSecs;
  source.headers = job.headers;
  Result<json::Value> got = co_await http_get_checked(state, job.packageId, job.sourceName, std::move(source));
  if (!got.ok()) co_return;  // the cache keeps its last good value; nothing is said
  // Tested after the wait, since the package may have been taken off the screens meanwhile. Its
  // value is then neither stored nor sent.
  if (server::placed_custom_ids(*state).count(job.packageId) == 0) co_return;
  std::optional<json::Value> previous = custom_area(*state).data.with([&](CustomDataMap& m) {
    std::optional<json::Value> before;
    // try_emplace leaves an existing value alone, so the exchange below puts the new one in and
    // hands back the old. `*got` is copied both times because it is still needed for the
    // comparison and the message.
    auto [it, inserted] = m.try_emplace({job.packageId, job.sourceName}, *got);
    if (!inserted) before = std::exchange(it->second, *got);
    return before;
  });
  // A first value has no predecessor and is sent even if it is null. An equal one has already been
  // stored again, but clients hear nothing of it.
  if (previous && json::same_value(*previous, *got)) co_return;
  state->broadcast->send(server::make_out_message(server::CustomData{job.packageId, job.sourceName, std::move(*got)}));
}

}  // namespace kv::custom
