#include "news/settings.hpp"

#include <algorithm>
#include <array>

#include "base/outside_url.hpp"
#include "json/unicode.hpp"

namespace kv::news {

namespace {
constexpr std::array<std::string_view, 4> kSourceKeys{"aihot", "aihot_selected", "hn", "v2ex"};
}  // namespace

Result<NewsConfig> validate_news_settings(NewsConfig config) {
  for (size_t i = 0; i < config.sources.size(); ++i) {
    const std::string& s = config.sources[i];
    if (std::find(kSourceKeys.begin(), kSourceKeys.end(), s) == kSourceKeys.end())
      return Error("不支持的新闻源「" + s + "」（可选：aihot / aihot_selected / hn / v2ex）");
    if (std::find(config.sources.begin(), config.sources.begin() + static_cast<std::ptrdiff_t>(i), s) !=
        config.sources.begin() + static_cast<std::ptrdiff_t>(i))
      return Error("新闻源「" + s + "」重复");
  }
  if (config.customFeeds.size() > kMaxCustomFeeds)
    return Error("自定义订阅源最多 " + std::to_string(kMaxCustomFeeds) + " 个");
  for (const auto& feed : config.customFeeds) {
    std::string_view name = text::trim(feed.name);
    const size_t n = text::scalar_count(name);
    if (n < 1 || n > 16 || text::has_control(name)) return Error(std::string("自定义源名称需为 1 ~ 16 个有效字符"));
    if (!check_http_url(text::trim(feed.url)))
      return Error("自定义源「" + std::string(name) + "」地址无效（仅允许 https:// 或本机地址）");
  }
  if (config.sources.empty() && config.customFeeds.empty())
    return Error(std::string("请至少启用一个新闻源或自定义订阅源"));
  if (config.mode != "marquee" && config.mode != "carousel") return Error(std::string("展示模式必须是 marquee 或 carousel"));
  if (config.speed != "slow" && config.speed != "normal" && config.speed != "fast")
    return Error(std::string("滚动速度必须是 slow、normal 或 fast"));
  if (config.rotateSecs < 4 || config.rotateSecs > 30) return Error(std::string("轮播间隔需在 4 ~ 30 秒之间"));
  if (config.maxItems < 5 || config.maxItems > 40) return Error("条数上限需在 5 ~ " + std::to_string(40) + " 之间");
  return config;
}

std::string feed_url_for_messages(std::string_view url) {
  size_t q = url.find('?');
  return std::string(url.substr(0, q));
}

}  // namespace kv::news
