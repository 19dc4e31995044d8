/*
 * Runs a news refresh as coroutines: requests go out one after another, built-in sources before
 * custom feeds, and each yields either a list of items or a line of error text. A failing source
 * never stops the others. The collected lists and errors are merged, and the feed state is locked
 * only after the last request has finished.
 */
#include "news/fetch.hpp"

#include "base/outside_url.hpp"
#include "json/unicode.hpp"
#include "news/feed_text.hpp"

namespace kv::news {

// Both parameters are taken by value so that the coroutine owns them across its suspensions; the
// url views below point into this copy of config.
boost::asio::awaitable<SourceResults> collect_news_sources(NewsConfig config, NewsFetchContext ctx) {
  SourceResults r;
  for (const std::string& key : config.sources) {
    auto request = builtin_source_request(key, ctx.endpoints);
    // A key that has no request is skipped without an error entry.
    if (!request) continue;
    auto get = ctx.get(request->url, request->headers);
    HttpGetReply reply = co_await std::move(get);
    auto body = reply_body(std::move(reply), kNewsReplyCap);
    if (!body) {
      r.errors.push_back(key + ": " + body.error().message);
      continue;
    }
    SourceOutcome out = builtin_source_items(key, *body);
    if (out.error) r.errors.push_back(std::move(*out.error));
    else r.lists.push_back(std::move(out.items));
  }
  for (const CustomNewsFeed& feed : config.customFeeds) {
    std::string_view url = text::trim(feed.url);
    if (!check_http_url(url)) {
      r.errors.push_back(feed.name + ": 地址无效");
      continue;
    }
    SourceRequest request = custom_feed_request(url);
    auto get = (ctx.feed_get ? ctx.feed_get : ctx.get)(request.url, request.headers);
    HttpGetReply reply = co_await std::move(get);
    // Has to be read before the next line moves the reply away.
    const std::string charset = content_type_charset(reply.content_type);
    auto body = reply_body(std::move(reply), kCustomFeedReplyCap);
    if (!body) {
      r.errors.push_back(feed.name + ": " + body.error().message);
      continue;
    }
    auto items = feed_body_items(*body, feed_identity(feed.name, url), charset);
    // A custom feed that yields no items counts as an error, so it adds no empty list to the
    // merge.
    if (items.empty()) r.errors.push_back(feed.name + " 无可解析条目");
    else r.lists.push_back(std::move(items));
  }
  co_return r;
}

boost::asio::awaitable<json::Value> fetch_news(NewsConfig config, NewsFetchContext ctx,
                                               Locked<NewsFeedState>& feed) {
  RefreshOutcome outcome;
  if (!ctx.network_enabled) {
    // Offline, no request is made, but the outcome is still recorded and a view returned.
    outcome.error = std::string(kOfflineText);
  } else {
    auto collect = collect_news_sources(config, ctx);
    SourceResults r = co_await std::move(collect);
    outcome = merge_news(r.lists, r.errors, config.maxItems);
  }
  // Recording and building the view share one lock, so no other refresh can slip in between them.
  co_return feed.with([&](NewsFeedState& s) {
    record_refresh(s, outcome, ctx.now_secs());
    return news_items_view(s, config);
  });
}

}  // namespace kv::news
