#include "news/fetch.hpp"

#include "custom/source_url.hpp"
#include "json/unicode.hpp"
#include "news/feed_text.hpp"

namespace kv::news {

SourceResults collect_news_sources(const NewsConfig& config, const NewsFetchContext& ctx) {
  SourceResults r;
  for (const std::string& key : config.sources) {
    auto request = builtin_source_request(key, ctx.endpoints);
    if (!request) continue;
    auto body = reply_body(ctx.get(request->url, request->headers), kNewsReplyCap);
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
    if (!custom::check_http_url(url)) {
      r.errors.push_back(feed.name + ": 地址无效");
      continue;
    }
    SourceRequest request = custom_feed_request(url);
    HttpGetReply reply = (ctx.feed_get ? ctx.feed_get : ctx.get)(request.url, request.headers);
    const std::string charset = content_type_charset(reply.content_type);
    auto body = reply_body(std::move(reply), kCustomFeedReplyCap);
    if (!body) {
      r.errors.push_back(feed.name + ": " + body.error().message);
      continue;
    }
    auto items = feed_body_items(*body, feed_identity(feed.name, url), charset);
    if (items.empty()) r.errors.push_back(feed.name + " 无可解析条目");
    else r.lists.push_back(std::move(items));
  }
  return r;
}

json::Value fetch_news(const NewsConfig& config, const NewsFetchContext& ctx, Locked<NewsFeedState>& feed) {
  RefreshOutcome outcome;
  if (!ctx.network_enabled) {
    outcome.error = std::string(kOfflineText);
  } else {
    SourceResults r = collect_news_sources(config, ctx);
    outcome = merge_news(r.lists, r.errors, config.maxItems);
  }
  return feed.with([&](NewsFeedState& s) {
    record_refresh(s, outcome, ctx.now_secs());
    return news_items_view(s, config);
  });
}

}  // namespace kv::news
