// The checks of a new news settings record, and the form in which a feed address may
// appear in a log line or an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/records.hpp"

namespace kv::news {

inline constexpr size_t kMaxCustomFeeds = 4;

// The record to store (exactly as sent: names and addresses are checked trimmed but kept
// as they came), or the message of the first failed check.
Result<NewsConfig> validate_news_settings(NewsConfig config);

// A feed address without its query (and anything after it): a query may carry a key.
std::string feed_url_for_messages(std::string_view url);

}  // namespace kv::news
