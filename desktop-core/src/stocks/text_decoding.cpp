/*
 * Removes a leading byte order mark before decoding, since a mark left in the text could hide the
 * v_ prefix of the first quote line.
 */
#include "stocks/text_decoding.hpp"

#include "json/unicode.hpp"

namespace kv::stocks {

std::string decode_quote_reply(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return feeds::decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return feeds::decode_utf16(bytes.substr(2), false);
  return feeds::decode_gbk(bytes);
}

}  // namespace kv::stocks
