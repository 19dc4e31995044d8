// Decoding of quote replies: GBK as browsers read it, and the byte-order-mark rule that
// picks UTF-8 or UTF-16 instead (the decoders are the feeds' shared ones).
#pragma once

#include <string>
#include <string_view>

#include "feeds/area.hpp"

namespace kv::stocks {

using feeds::decode_gbk;

// EF BB BF: UTF-8; FF FE: UTF-16LE; FE FF: UTF-16BE (the mark removed); otherwise GBK.
std::string decode_quote_reply(std::string_view bytes);

}  // namespace kv::stocks
