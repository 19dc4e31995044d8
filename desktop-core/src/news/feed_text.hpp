// The text of a custom feed's reply: the encoding it is read in and the character
// references of its texts. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kv::news {

// The charset parameter of a Content-Type value, unquoted ("" when there is none).
std::string content_type_charset(std::string_view content_type);

// The encoding named by an XML declaration at the start of the bytes (after ASCII white
// space), read as ASCII; "" when there is no declaration or it names none.
std::string xml_declared_encoding(std::string_view bytes);

// The reply's bytes as UTF-8. The encoding is decided by, in this order: a byte-order
// mark (UTF-8, UTF-16LE, UTF-16BE; the mark removed), a document that begins with "<" in
// UTF-16 (either order), the XML declaration's encoding, the Content-Type charset, else
// UTF-8. A declaration read as ASCII cannot mean UTF-16 and is passed over when it says
// so. Encoding names as browsers read them (feeds/area.hpp); a name the system
// converter does not know reads as UTF-8, and so do ill-formed sequences of UTF-8 (each
// one U+FFFD).
std::string feed_text(std::string_view bytes, std::string_view content_type_charset);

// Every character reference of the text decoded, in one pass from left to right:
// - "&#" and decimal digits, "&#x" (or "&#X") and hexadecimal digits, with or without the
//   closing ";": the code point; zero, surrogates and values past U+10FFFF give U+FFFD,
//   and 0x80 to 0x9F the windows-1252 character of that byte, as browsers read them;
// - "&" and a name of the HTML standard's list with its ";": the name's text;
// - the old names that the list also has without ";" ("&amp", "&copy"), when what
//   follows is neither a letter, a digit, ";" nor "=" (the rule of browsers for attribute
//   values, so that "&copy=2" in an address stays as written).
// Anything else, an unknown name included, stays as written.
std::string decode_character_references(std::string_view text);

// The text of an element's content as the feed means it: surrounding white space removed,
// a CDATA section around all of it unwrapped, "&amp;" replaced by "&" first and then every
// character reference decoded (so a doubly escaped "&amp;#8217;" ends as the character
// too), and a CDATA section written with escaped brackets unwrapped. Valid UTF-8 assumed.
std::string decode_element_text(std::string_view content);

}  // namespace kv::news
