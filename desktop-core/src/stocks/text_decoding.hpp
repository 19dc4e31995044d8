// Decoding of quote replies: GBK as browsers read it (the WHATWG gb18030 decoder), and the
// byte-order-mark rule that picks UTF-8 or UTF-16 instead. Never fails: a malformed
// sequence becomes U+FFFD and decoding goes on.
#pragma once

#include <string>
#include <string_view>

namespace kv::stocks {

// GBK / gb18030 bytes as UTF-8.
std::string decode_gbk(std::string_view bytes);

// EF BB BF: UTF-8; FF FE: UTF-16LE; FE FF: UTF-16BE (the mark removed); otherwise GBK.
std::string decode_quote_reply(std::string_view bytes);

}  // namespace kv::stocks
