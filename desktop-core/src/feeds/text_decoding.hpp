// Decoding of the replies of outside services the way browsers read them (the WHATWG
// Encoding Standard): its names of encodings, GBK / gb18030, windows-1252 (which the web
// reads for ISO-8859-1 and US-ASCII too), UTF-16, and any other encoding the system's
// converter knows. Never fails: a malformed sequence becomes U+FFFD and decoding goes on.
#pragma once

#include <string>
#include <string_view>

namespace kv::feeds {

enum class Encoding { Utf8, Utf16le, Utf16be, Windows1252, Gb18030, System };

struct EncodingChoice {
  Encoding encoding = Encoding::Utf8;
  // For Encoding::System: the name the system converter is asked for.
  std::string system_name;
};

// The encoding an encoding name (a charset label, any letter case, surrounding ASCII
// white space ignored) stands for: the WHATWG names of UTF-8, UTF-16LE / BE, windows-1252
// and GBK / gb18030, a few names the web reads as a larger encoding (EUC-KR, Shift_JIS,
// Big5, ISO-8859-9, ISO-8859-11 / TIS-620), else the name itself for the system converter.
// An empty name, and one the system converter does not know, read as UTF-8.
EncodingChoice encoding_for_label(std::string_view label);

// GBK / gb18030 bytes as UTF-8 (the WHATWG gb18030 decoder).
std::string decode_gbk(std::string_view bytes);
// windows-1252 bytes as UTF-8 (the five bytes the code page leaves out stay C1 controls).
std::string decode_windows_1252(std::string_view bytes);
// UTF-16 without its byte-order mark; an unpaired surrogate or an odd last byte is U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian);

// The bytes in that encoding as UTF-8.
std::string decode_text(std::string_view bytes, const EncodingChoice& choice);

}  // namespace kv::feeds
