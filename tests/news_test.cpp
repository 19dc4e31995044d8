// News: the service readers, feed scanning, text cleaning, the merge and its reasons, the
// view, the settings checks, and whole refreshes against fake services on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "news/feed.hpp"
#include "news/feed_text.hpp"
#include "news/fetch.hpp"
#include "news/items.hpp"
#include "news/settings.hpp"
#include "support/await.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"

using namespace kv;
using namespace kv::news;

namespace {

// Parses a JSON literal into the array that the service readers take. A parse failure is recorded
// but doesn't stop the test: the caller gets an empty array, so its own size assertion ends the
// test before any element is indexed.
json::Array elements(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? v->as_array() : json::Array{};
}

// Builds an item with just an id and a title. The merge tests leave every id at "x" and still
// expect separate items, so they also show that the merge tells items apart by title and not by
// id.
NewsItem item(std::string title, std::string id = "x") {
  NewsItem i;
  i.id = std::move(id);
  i.title = std::move(title);
  return i;
}

std::vector<std::string> titles(const std::vector<NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// The name holds spaces, capitals, a digit, punctuation and a trailing space, so one fixture
// exercises both the trimmed display name and the reduced source key. The address is what items
// without a usable link are expected to carry.
FeedIdentity my_feed() { return feed_identity("My Feed 1! ", "https://feeds.example/rss"); }

}  // namespace

// ---- built-in service readers ---------------------------------------------------------------

TEST(NewsParsers, V2exTopic) {
  // Four elements for three items: an integer id, a fractional id, an id given as text, and a
  // title that is a number. The last makes no item, because a title has to be a string.
  auto e = elements(R"([{"id": 1024, "title": "  Hello\n  world ", "replies": 36, "url": "", "created": 1700000000},
                        {"id": 3.5, "title": "float id"}, {"id": "7", "title": "text id"}, {"title": 5}])");
  auto items = parse_v2ex_topics(e);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "v2ex-1024");
  EXPECT_EQ(items[0].title, "Hello world");
  EXPECT_EQ(items[0].heat, "36评");
  // An empty "url" that is present stays empty, while a missing key, as in the next element, gives
  // the home address. The two cases must not be folded into one.
  EXPECT_EQ(items[0].url, "");
  EXPECT_EQ(items[0].publishedAt, 1700000000);
  EXPECT_EQ(items[0].source, "V2EX");
  EXPECT_EQ(items[0].sourceKey, "v2ex");
  EXPECT_EQ(items[0].rank, 1u);
  EXPECT_EQ(items[1].id, "v2ex-1");  // 3.5 is no integer: the index stands in
  EXPECT_EQ(items[1].url, kV2exHomeUrl);
  EXPECT_EQ(items[1].heat, "");
  EXPECT_EQ(items[1].publishedAt, std::nullopt);
  // The text id "7" isn't accepted as a number, so the element's index 2 stands in. Ranks count
  // from one, which gives this same element rank 3.
  EXPECT_EQ(items[2].id, "v2ex-2");
  EXPECT_EQ(items[2].rank, 3u);

  // Repeats the fractional id at index 0, to tell the index fallback from a truncated value: 3.5
  // gave "v2ex-1" above at index 1 and gives "v2ex-0" here.
  auto first = parse_v2ex_topics(elements(R"([{"id": 3.5, "title": "a"}])"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "v2ex-0");
}

TEST(NewsParsers, HackerNewsHits) {
  // Here an id counts only as non-empty text, the reverse of the V2EX reader: "42" is used, while
  // "" and the number 44 both fall back to the index.
  auto items = parse_hn_hits(elements(R"([
    {"objectID": "", "title": "no id"},
    {"objectID": "42", "title": "text id", "points": 120, "created_at_i": 1700000001},
    {"objectID": "43", "title": "own url", "url": "https://a.example/", "points": -3},
    {"objectID": 44, "title": "numeric id", "url": ""}])"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "hn-0");
  // Without a usable id no item page can be addressed, so the home page is the last resort. The
  // order is the element's own non-empty url, then the item page built from the id, then home.
  EXPECT_EQ(items[0].url, kHnHomeUrl);
  EXPECT_EQ(items[1].id, "hn-42");
  EXPECT_EQ(items[1].url, std::string(kHnItemUrlPrefix) + "42");
  EXPECT_EQ(items[1].heat, "▲120");
  EXPECT_EQ(items[1].publishedAt, 1700000001);
  EXPECT_EQ(items[2].url, "https://a.example/");
  EXPECT_EQ(items[2].heat, "");  // a negative count is no count
  EXPECT_EQ(items[3].id, "hn-3");
  // Unlike the V2EX reader, an empty url counts as missing here, and the numeric id rules out an
  // item page too.
  EXPECT_EQ(items[3].url, kHnHomeUrl);
  EXPECT_EQ(items[3].source, "HN");
}

TEST(NewsParsers, AihotHotTopicsAndSelected) {
  // The three elements step down through the count fields: participantCount first, then
  // signalCount, then score. They also vary the rank, the links object and the time format.
  auto hot = parse_aihot_hot_topics(elements(R"([
    {"id": "t1", "title": "ranked", "rank": 7, "participantCount": 0, "signalCount": 9,
     "links": {"aihot": "https://aihot.example/t1", "original": "https://o.example/"},
     "latestAt": "2024-05-01T08:00:00+08:00"},
    {"id": 5, "title": "numeric id", "signalCount": 9, "links": {"original": ""}, "latestAt": "2024-05-01"},
    {"title": "score only", "score": 3, "rank": -1}])"));
  ASSERT_EQ(hot.size(), 3u);
  EXPECT_EQ(hot[0].id, "aihot-t1");
  EXPECT_EQ(hot[0].rank, 7u);
  // Zero is a real count, so participantCount 0 gives "▲0" and the signalCount of 9 beside it
  // isn't consulted. A truthiness check in place of a presence check would break this.
  EXPECT_EQ(hot[0].heat, "▲0");
  EXPECT_EQ(hot[0].url, "https://aihot.example/t1");
  // 08:00 at offset +08:00 is midnight UTC of 2024-05-01, which is 1714521600.
  EXPECT_EQ(hot[0].publishedAt, 1714521600);
  EXPECT_EQ(hot[1].id, "aihot-1");
  // With no rank of its own the item takes its position, index 1 plus 1. The third element's rank
  // of -1 is refused in the same way and becomes 3.
  EXPECT_EQ(hot[1].rank, 2u);
  EXPECT_EQ(hot[1].heat, "▲9");
  // A links object whose "original" is empty leaves the url empty. Only the element with no links
  // at all gets the home address.
  EXPECT_EQ(hot[1].url, "");
  EXPECT_EQ(hot[1].publishedAt, std::nullopt);
  EXPECT_EQ(hot[2].heat, "▲3");
  EXPECT_EQ(hot[2].rank, 3u);
  EXPECT_EQ(hot[2].url, kAihotHomeUrl);

  // This reader ignores the element's own rank: 5 is sent and position 1 is expected, whereas the
  // hot topics above keep their 7. The id prefix differs too, which keeps ids of the two lists
  // apart.
  auto sel = parse_aihot_selected(elements(R"([
    {"id": "s9", "title": "pick", "score": 88, "rank": 5, "publishedAt": "2024-05-01T00:00:00Z"}])"));
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].id, "aihot-sel-s9");
  EXPECT_EQ(sel[0].source, "AIHOT精选");
  EXPECT_EQ(sel[0].sourceKey, "aihot_selected");
  EXPECT_EQ(sel[0].rank, 1u);
  EXPECT_EQ(sel[0].heat, "88分");
  EXPECT_EQ(sel[0].publishedAt, 1714521600);
}

TEST(NewsParsers, DateTimes) {
  // The first five texts are valid and the last five must be refused. For the fourth, 19:30 at
  // -04:30 means adding four and a half hours, which lands on midnight UTC. Refused are a date
  // alone, a time without an offset, 29 February in a common year, month 13 and a trailing space.
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  } cases[] = {
      {"2024-05-01T08:00:00+08:00", 1714521600},
      {"2024-05-01t00:00:00z", 1714521600},
      {"2024-05-01 00:00:00.123Z", 1714521600},
      {"2024-04-30T19:30:00-04:30", 1714521600},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts as the next one
      {"2024-05-01", std::nullopt},
      {"2024-05-01T00:00:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T00:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.secs) << c.text;
}

TEST(NewsParsers, CustomJsonElements) {
  // The four elements spell the same facts with different keys: name or title, score or points,
  // link or links.original, created, created_at_i or publishedAt. An element whose title can't be
  // found is skipped.
  auto items = map_news_item(elements(R"([
    {"name": "by name", "score": 4, "link": "https://l.example/", "created": 1700000002},
    {"nothing": true},
    {"title": "third", "title2": 1, "links": {"original": "https://o.example/"}, "publishedAt": "2024-05-01T00:00:00Z"},
    {"title": "fallback", "points": 2, "created_at_i": 5}])"),
                             "custom-myfeed1", "My Feed 1!", "https://feeds.example/rss");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "by name");
  EXPECT_EQ(items[0].id, "custom-myfeed1-0");
  EXPECT_EQ(items[0].heat, "▲4");
  EXPECT_EQ(items[0].url, "https://l.example/");
  EXPECT_EQ(items[0].publishedAt, 1700000002);
  EXPECT_EQ(items[1].id, "custom-myfeed1-2");  // the element without a title keeps its index
  // Rank follows the element's index as the id does: index 2 gives rank 3, although this is the
  // second item returned. The markup scan numbers differently, counting just the items it keeps.
  EXPECT_EQ(items[1].rank, 3u);
  EXPECT_EQ(items[1].url, "https://o.example/");
  EXPECT_EQ(items[1].publishedAt, 1714521600);
  // With no link of any spelling, the item points at the address passed in as the last argument.
  EXPECT_EQ(items[2].url, "https://feeds.example/rss");
  EXPECT_EQ(items[2].heat, "▲2");
  EXPECT_EQ(items[2].publishedAt, 5);
  EXPECT_EQ(items[2].source, "My Feed 1!");
}

// ---- text cleaning --------------------------------------------------------------------------

TEST(NewsText, EntitiesAndCdata) {
  // Each row is a markup block, the element wanted and the cleaned text. A missing or unclosed
  // element gives nullopt, while one holding only blanks gives an empty string, so callers can
  // tell absent from empty. Tags inside the text stay as text, and the first of two matching
  // elements wins.
  struct Case {
    const char* block;
    const char* tag;
    std::optional<std::string> text;
  } cases[] = {
      {R"(<title type="html"><![CDATA[ A &amp; B ]]></title>)", "title", "A & B"},
      {"<title>&lt;![CDATA[x]]&gt;</title>", "title", "x"},
      {"<title>&amp;lt;b&amp;gt; &quot;q&quot; &apos;a&#39;b&#x27;</title>", "title", "<b> \"q\" 'a'b'"},
      {"<title>&#8217; &nbsp; <b>kept</b></title>", "title", "’ <b>kept</b>"},
      {"<title>one</title><title>two</title>", "title", "one"},
      {"<title>  </title>", "title", ""},
      {"<title>open", "title", std::nullopt},
      {"<title", "title", std::nullopt},
      {"no element", "title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.block, c.tag), c.text) << c.block;
}

TEST(NewsText, WhiteSpaceFoldingAndCut) {
  // The ideographic space U+3000 and the no-break space U+00A0 fold together with ASCII white
  // space. A run of mixed kinds becomes one plain space, and both ends are trimmed.
  EXPECT_EQ(clean_news_text(" \t a\u3000\u00a0b \n\r c  "), "a b c");
  EXPECT_EQ(clean_news_text(""), "");
  // A byte that isn't valid UTF-8 becomes U+FFFD and the text after it survives, so one bad byte
  // doesn't lose the title.
  EXPECT_EQ(clean_news_text("a\xff b"), "a\uFFFD b");
  std::string letters(130, 'x');
  EXPECT_EQ(clean_news_text(letters), std::string(120, 'x'));
  // The 120th character of the joined text is a space: it stays.
  EXPECT_EQ(clean_news_text(std::string(119, 'y') + "   zz"), std::string(119, 'y') + " ");
  // Characters, not bytes.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8. The 125 of them make 375 bytes and must
  // be cut to 120 characters, or 360 bytes. A cut by bytes would leave just 40.
  for (int i = 0; i < 125; ++i) wide += "新";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "新";
  EXPECT_EQ(clean_news_text(wide), want);
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // single "a" left over can't match again.
  EXPECT_EQ(replace_all("aaa", "aa", 'b'), "ba");
}

// ---- feed scanning ------------------------------------------------------------------------------

TEST(NewsFeeds, IdentityOfAFeed) {
  // The key keeps "myfeed1" out of "My Feed 1! ": lower-cased, with spaces and punctuation gone.
  // The display name is only trimmed. Characters outside ASCII, as in the last check, drop out of
  // the key and leave the bare prefix.
  FeedIdentity f = my_feed();
  EXPECT_EQ(f.source_key, "custom-myfeed1");
  EXPECT_EQ(f.display_name, "My Feed 1!");
  EXPECT_EQ(feed_identity("新闻", "u").source_key, "custom-");
}

TEST(NewsFeeds, RssWithByteOrderMarkCdataAndUntitledItems) {
  // The byte order mark sits before the declaration and must not hide the markup. Of the three
  // items the middle one has no title and is dropped.
  std::string rss = "\xEF\xBB\xBF<?xml version=\"1.0\"?><rss><channel><title>chan</title>";
  rss += "<item><title><![CDATA[First &amp; best]]></title><link>https://a.example/1</link></item>";
  rss += "<item><description>no title here</description></item>";
  rss += "<item><title>Second</title><link>ftp</link></item>";
  rss += "</channel></rss>";
  auto items = feed_body_items(rss, my_feed());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "First & best");
  EXPECT_EQ(items[0].url, "https://a.example/1");
  EXPECT_EQ(items[0].id, "custom-myfeed1-0");
  EXPECT_EQ(items[1].id, "custom-myfeed1-1");  // the untitled item used no number
  EXPECT_EQ(items[1].rank, 2u);
  // The link text "ftp" isn't taken as an address, so the item falls back to the feed's own.
  EXPECT_EQ(items[1].url, "https://feeds.example/rss");
  EXPECT_EQ(items[1].source, "My Feed 1!");
  EXPECT_EQ(items[1].sourceKey, "custom-myfeed1");
  EXPECT_EQ(items[1].heat, "");
  EXPECT_EQ(items[1].publishedAt, std::nullopt);
}

TEST(NewsFeeds, ThirtyItemsGiveFifteen) {
  // A feed gives at most fifteen items, taken from the front in document order, so the ids run
  // from 0 to 14.
  std::string rss = "<rss>";
  for (int i = 0; i < 30; ++i) rss += "<item><title>t" + std::to_string(i) + "</title></item>";
  rss += "</rss>";
  auto items = feed_body_items(rss, my_feed());
  ASSERT_EQ(items.size(), 15u);
  EXPECT_EQ(items.front().id, "custom-myfeed1-0");
  EXPECT_EQ(items.back().id, "custom-myfeed1-14");
  EXPECT_EQ(items.back().title, "t14");
}

TEST(NewsFeeds, AtomLinks) {
  // An href may stand in double or single quotes, and blanks around its value are trimmed. An
  // unquoted one isn't read, so the fourth entry gets the feed address just like the third, which
  // has no link.
  std::string atom = R"(<feed><title>f</title>
    <entry><title>href</title><link rel="alternate" href=" https://b.example/x "/></entry>
    <entry><title>single</title><link href='https://c.example/'></link></entry>
    <entry><title>none</title></entry>
    <entry><title>unquoted</title><link href=https://d.example/ /></entry>
  </feed>)";
  auto items = feed_body_items(atom, my_feed());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].url, "https://b.example/x");
  EXPECT_EQ(items[1].url, "https://c.example/");
  EXPECT_EQ(items[2].url, "https://feeds.example/rss");
  EXPECT_EQ(items[3].url, "https://feeds.example/rss");
}

TEST(NewsFeeds, JsonLists) {
  // A body that is itself a JSON array is held to the same limit of fifteen as markup.
  std::string arr = "[";
  for (int i = 0; i < 20; ++i) arr += std::string(i ? "," : "") + "{\"title\": \"j" + std::to_string(i) + "\"}";
  arr += "]";
  auto items = feed_body_items(arr, my_feed());
  ASSERT_EQ(items.size(), 15u);
  EXPECT_EQ(items.back().id, "custom-myfeed1-14");

  auto data = feed_body_items(R"({"items": 3, "data": [{"title": "d"}], "hits": []})", my_feed());
  EXPECT_TRUE(data.empty());  // "hits" is the first array among the three: empty, the scan stops
  // A listed key whose value isn't an array is passed over: "items" is the number 3, so the scan
  // goes on to "data".
  auto in_data = feed_body_items(R"({"items": 3, "data": [{"title": "d"}]})", my_feed());
  ASSERT_EQ(in_data.size(), 1u);
  EXPECT_EQ(in_data[0].title, "d");
  // An object without a list falls through to the markup scan.
  auto markup = feed_body_items(R"({"note": "<item><title>x</title></item>"})", my_feed());
  ASSERT_EQ(markup.size(), 1u);
  EXPECT_EQ(markup[0].title, "x");
  // Text that is neither valid JSON nor closed markup gives an empty list, as does an empty body.
  // The caller gets no error to handle in either case.
  EXPECT_TRUE(feed_body_items("{broken <entry>", my_feed()).empty());
  EXPECT_TRUE(feed_body_items("", my_feed()).empty());
}

// ---- feeds as real feeds write them -------------------------------------------------------------

namespace {

// UTF-8 text as UTF-16 bytes (code points below U+10000).
std::string utf16(const std::string& utf8, bool little_endian) {
  // Splits each scalar into a high and a low byte and writes them in the order asked for. The euro
  // sign U+20AC becomes AC 20 in little-endian and 20 AC in big-endian. Anything from U+10000 up
  // would need a surrogate pair, which this doesn't write, so test texts must stay below it.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    // Moves i past the scalar it reads, which is why the loop header has no increment.
    const char32_t c = text::next_scalar(utf8, i);
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out.push_back(little_endian ? lo : hi);
    out.push_back(little_endian ? hi : lo);
  }
  return out;
}

std::string rss_with(const std::string& item_markup) { return "<rss><channel>" + item_markup + "</channel></rss>"; }

}  // namespace

TEST(NewsText, CharacterReferences) {
  // Decoding alone, without the trimming, folding and cutting that titles get, so spaces in the
  // expected text must match exactly. Zero, surrogates, values above 0x10FFFF and numbers too long
  // for an integer each become one U+FFFD. Numeric references work without the closing semicolon,
  // while incomplete or unknown ones stay as written.
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"It&#8217;s &#x2019;&#X2019; &#8217", "It’s ’’ ’"},
      {"&#0;|&#xD800;|&#xDFFF;|&#1114112;|&#x110000;|&#99999999999999999999;", "\uFFFD|\uFFFD|\uFFFD|\uFFFD|\uFFFD|\uFFFD"},
      {"&#x10FFFF;&#65;&#x41", "\U0010FFFFAA"},
      {"&#150; &#x80; &#129;", "– € \u0081"},  // 0x80..0x9F as browsers read them
      {"&hellip; &mdash; &nbsp; &NotNestedGreaterGreater; &AMP;", "… — \u00a0 \u2aa2\u0338 &"},
      {"&unknown; &#; &#x; & &; &#xZ;", "&unknown; &#; &#x; & &; &#xZ;"},
      {"&copy 2024, &amp, &lt", "© 2024, &, <"},    // old names without ";" ...
      {"?a=1&copy=2&region=eu&notit", "?a=1&copy=2&region=eu&notit"},  // ... but not in addresses
      {"&amp;amp; &amp;#8217;", "&amp; &#8217;"},  // one pass
  };
  for (const auto& c : cases) EXPECT_EQ(decode_character_references(c.text), c.decoded) << c.text;
}

TEST(NewsText, ElementTextDecodesReferencesInAndOutOfCdata) {
  // Uses the reader that titles go through, so every row is decoded, folded and trimmed. Compared
  // with the single pass above, text escaped twice is undone here: "&amp;#8217;" first turns into
  // "&#8217;" and then into the quotation mark.
  struct Case {
    const char* block;
    std::optional<std::string> text;
  } cases[] = {
      {"<title>It&#8217;s here &hellip;</title>", "It’s here …"},
      {"<title><![CDATA[It&#8217;s here &hellip;]]></title>", "It’s here …"},
      {"<title>It&amp;#8217;s &amp;hellip; &amp;amp;</title>", "It’s … &"},  // escaped twice: "&amp;" first
      {"<title>&lt;![CDATA[&#8220;x&#8221;]]&gt;</title>", "“x”"},
      {"<title>a&nbsp;&nbsp;b&#10;c</title>", "a b c"},  // references first, then the folding
      // Whole names only, and only direct children.
      {"<titles>no</titles><title >yes</title>", "yes"},
      {"<source><title>theirs</title></source><title>own</title>", "own"},
      {"<image><title>logo</title></image>", std::nullopt},
      {"<title/>", ""},
      {"<p><br></p><title>after unclosed</title>", "after unclosed"},
      {"<!-- <title>comment</title> --><title>real</title>", "real"},
      {"<title><![CDATA[a </title> b]]></title>", "a </title> b"},
      {"<title>I <3 feeds, a <b c & d</title>", "I <3 feeds, a <b c & d"},  // stray "<" are text
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.block, "title"), c.text) << c.block;
  // The 120-character cut stays for titles.
  std::string long_title = "<title>" + std::string(130, 'x') + "&hellip;</title>";
  // The reference is decoded before the cut, which makes 131 characters. The first 120 are kept,
  // so the ellipsis goes.
  EXPECT_EQ(decode_html_entities(long_title, "title"), std::string(120, 'x'));
}

TEST(NewsFeeds, LinksAreNeverCut) {
  // 300 characters is well past the 120 that titles are cut to. A link sent through the title
  // cleaning would come back shortened and lead somewhere else.
  const std::string path(300, 'p');
  const std::string at_limit = "https://l.example/" + std::string(kMaxFeedLinkBytes - 18, 'k');
  ASSERT_EQ(at_limit.size(), kMaxFeedLinkBytes);
  // The last two items exceed the limit by a single byte, once as element text and once as an
  // href. Such a link is given up whole for the feed address, since a truncated one would still
  // look valid.
  auto items = feed_body_items(rss_with("<item><title>long</title><link> https://l.example/" + path +
                                        "?a=1&amp;b=2 </link></item>"
                                        "<item><title>limit</title><link>" + at_limit + "</link></item>"
                                        "<item><title>over</title><link>" + at_limit + "x</link></item>"
                                        "<item><title>href over</title><link href=\"" + at_limit + "x\"/></item>"),
                               my_feed());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].url, "https://l.example/" + path + "?a=1&b=2");
  EXPECT_EQ(items[1].url, at_limit);
  EXPECT_EQ(items[2].url, "https://feeds.example/rss");
  EXPECT_EQ(items[3].url, "https://feeds.example/rss");
}

TEST(NewsFeeds, Rss10ItemsListIsNoItem) {
  // In RSS 1.0 the items stand beside the channel, and the channel holds an "<items>" list of
  // references. Matching "<item" as a prefix would start an item at that list, or at "<itemize>",
  // and pick up titles that belong to the channel or its image.
  std::string rdf = R"(<?xml version="1.0"?><rdf:RDF><channel rdf:about="https://r.example/"><title>Channel</title>)"
                    R"(<link>https://r.example/</link><items><rdf:Seq><rdf:li rdf:resource="https://r.example/1"/>)"
                    R"(</rdf:Seq></items></channel><image><title>Channel</title><link>https://r.example/</link></image>)"
                    R"(<item rdf:about="https://r.example/1"><title>First</title><link>https://r.example/1</link></item>)"
                    R"(<itemize><title>not an item</title></itemize></rdf:RDF>)";
  auto items = feed_body_items(rdf, my_feed());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "First");
  EXPECT_EQ(items[0].url, "https://r.example/1");
  // "<entries>" is no entry either.
  auto atom = feed_body_items("<feed><entries/><entry><title>e</title></entry></feed>", my_feed());
  ASSERT_EQ(atom.size(), 1u);
  EXPECT_EQ(atom[0].title, "e");
}

TEST(NewsFeeds, AtomLinkChoiceAndOwnTitles) {
  // The feed address has a path of its own, so that the relative link in the fourth entry shows it
  // replaces the whole path and keeps just the scheme and host.
  const FeedIdentity feed = feed_identity("Rel", "https://git.example/owner/repo/releases.atom");
  std::string atom = R"(<feed><title>Releases</title>
    <entry><link rel="replies" href="https://b.example/1#comments"/><title>replies first</title>
      <link rel="alternate" type="text/html" href="https://b.example/1"/><link href="https://b.example/other"/></entry>
    <entry><title>no rel</title><link rel="self" href="https://b.example/self"/><link href="https://b.example/2"/></entry>
    <entry><title>only others</title><link rel="edit" href="https://b.example/edit"/><link rel="self" href="/x"/></entry>
    <entry><title>relative</title><link rel="alternate" href="/owner/repo/releases/tag/v3.9.0"/></entry>
    <entry><title>escaped</title><link href="https://b.example/?a=1&amp;b=2"/></entry>
    <entry><source><title>Elsewhere</title><link href="https://s.example/"/></source><link href="https://b.example/untitled"/></entry>
    <entry><source><title>Elsewhere</title></source><title>own</title><link href="https://b.example/own"/></entry>
    <entry><title>source link</title><source><link href="https://s.example/"/></source></entry>
  </feed>)";
  auto items = feed_body_items(atom, feed);
  // Eight entries give seven items. Indexes from 5 on are therefore one behind the entries in the
  // markup.
  ASSERT_EQ(items.size(), 7u);
  // The "replies" link comes first in the entry but loses to the alternate one, and the later link
  // without a rel doesn't displace it.
  EXPECT_EQ(items[0].url, "https://b.example/1");
  EXPECT_EQ(items[1].url, "https://b.example/2");
  // With neither an alternate link nor one without a rel, the first link present is used, here
  // "edit" ahead of "self".
  EXPECT_EQ(items[2].url, "https://b.example/edit");
  EXPECT_EQ(items[3].url, "https://git.example/owner/repo/releases/tag/v3.9.0");
  EXPECT_EQ(items[4].url, "https://b.example/?a=1&b=2");
  EXPECT_EQ(items[5].title, "own");  // the entry titled only inside <source> made no item
  EXPECT_EQ(items[5].url, "https://b.example/own");
  // A link inside "<source>" belongs to another feed, so this entry counts as having none and
  // takes the feed address.
  EXPECT_EQ(items[6].url, "https://git.example/owner/repo/releases.atom");
}

TEST(NewsFeeds, RelativeLinksResolveAgainstTheFeedAddress) {
  // The base has a directory, a query and a fragment, so each row shows which parts survive.
  // "../c/../d" against /a/b/ gives /a/c/../d and then /a/d. A bare "?page=2" keeps the file but
  // swaps the query, while an empty link keeps the query and drops the fragment.
  const std::string base = "https://f.example/a/b/feed.xml?x=1#top";
  struct Case {
    std::string link;
    std::optional<std::string> resolved;
  } cases[] = {
      {"/releases/tag/v3.9.0", "https://f.example/releases/tag/v3.9.0"},
      {"post/1.html", "https://f.example/a/b/post/1.html"},
      {"../c/../d", "https://f.example/a/d"},
      {"//cdn.example/p", "https://cdn.example/p"},
      {"?page=2", "https://f.example/a/b/feed.xml?page=2"},
      {"#frag", "https://f.example/a/b/feed.xml?x=1#frag"},
      {"", "https://f.example/a/b/feed.xml?x=1"},
      {"新 闻/100%", "https://f.example/a/b/%E6%96%B0%20%E9%97%BB/100%25"},
      {"https://other.example/./x/../y", "https://other.example/./x/../y"},  // absolute: as written
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_feed_link(c.link, base), c.resolved) << c.link;
  // Without a valid base a relative link can't be completed, and the result is nullopt instead of
  // the unresolved text.
  EXPECT_EQ(resolve_feed_link("/x", "not a url"), std::nullopt);
}

TEST(NewsEncoding, DecidedByMarkDeclarationContentTypeThenUtf8) {
  const std::string rss_body = "<rss><item><title>Zwölf “新闻” €</title></item></rss>";
  // In windows-1252 the bytes 0x93, 0x94 and 0x80 are curly quotes and the euro sign, but in true
  // ISO-8859-1 they are control characters. The row that declares ISO-8859-1 depends on this
  // difference.
  const std::string cp1252_title = "Caf\xE9 \x93quoted\x94 \x80";  // windows-1252 bytes
  const std::string gbk_title = "\xD0\xC2\xCE\xC5";                  // 新闻 in GBK
  // Several rows give sources that disagree, so that the winner shows the precedence: the mark
  // beats a "gbk" content type, and so does a utf-8 declaration. An unknown declared name ends the
  // search and reads as utf-8 even though the content type says gbk. A utf-16 declaration readable
  // as 8-bit text contradicts itself, so there the content type decides.
  struct Case {
    std::string name;
    std::string bytes;
    std::string charset;  // from the Content-Type
    std::string title;
  } cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBF" + rss_body, "gbk", "Zwölf “新闻” €"},
      {"utf-16le mark", "\xFF\xFE" + utf16(rss_body, true), "", "Zwölf “新闻” €"},
      {"utf-16be mark", "\xFE\xFF" + utf16(rss_body, false), "windows-1252", "Zwölf “新闻” €"},
      {"utf-16le without mark",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + rss_body, true), "", "Zwölf “新闻” €"},
      {"utf-16be without mark", utf16(rss_body, false), "", "Zwölf “新闻” €"},
      {"declaration windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><item><title>" + cp1252_title + "</title></item></rss>",
       "", "Café “quoted” €"},
      {"declaration iso-8859-1 reads as windows-1252",
       "<?xml version='1.0' encoding = 'ISO-8859-1' ?><rss><item><title>" + cp1252_title + "</title></item></rss>",
       "utf-8", "Café “quoted” €"},
      {"declaration before content type",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><item><title>Zwölf</title></item></rss>", "gbk", "Zwölf"},
      {"content type gbk", "<?xml version=\"1.0\"?><rss><item><title>" + gbk_title + "</title></item></rss>", "GBK",
       "新闻"},
      {"content type gb2312", "<rss><item><title>" + gbk_title + "</title></item></rss>", " gb2312 ", "新闻"},
      {"declaration utf-16 in 8-bit bytes is passed over",
       "<?xml version=\"1.0\" encoding=\"utf-16\"?><rss><item><title>" + gbk_title + "</title></item></rss>",
       "gbk", "新闻"},
      {"system converter",
       "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><rss><item><title>\xEE\xCF\xD7\xCF\xD3\xD4\xC9</title></item></rss>",
       "", "Новости"},
      {"unknown name reads as utf-8",
       "<?xml version=\"1.0\" encoding=\"x-no-such\"?><rss><item><title>Zwölf \xFF</title></item></rss>", "gbk",
       "Zwölf \uFFFD"},
      {"no option through the name", "<rss><item><title>Zwölf</title></item></rss>", "gbk//IGNORE", "Zwölf"},
      {"nothing declared", "<rss><item><title>Zwölf \x80</title></item></rss>", "", "Zwölf \uFFFD"},
  };
  for (const auto& c : cases) {
    auto items = feed_body_items(c.bytes, my_feed(), c.charset);
    // Ends the whole test at the first row without exactly one item, because the next line indexes
    // it. The row's name in the message tells which encoding failed.
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].title, c.title) << c.name;
  }
}

TEST(NewsEncoding, ContentTypeCharsetAndDeclaration) {
  // The name comes back in the case it was written. Only the parameter key is matched without
  // regard to case, and quotes and blanks around the value are removed.
  EXPECT_EQ(content_type_charset("application/rss+xml; charset=GBK"), "GBK");
  EXPECT_EQ(content_type_charset("text/xml;CHARSET=\"windows-1252\" ; q=1"), "windows-1252");
  EXPECT_EQ(content_type_charset("text/xml; format=flowed; charset = utf-8 "), "utf-8");
  EXPECT_EQ(content_type_charset("text/xml"), "");
  EXPECT_EQ(content_type_charset(""), "");
  // Leading white space before the declaration is accepted. The three checks after it find
  // nothing, because the attribute sits on another element, in a stylesheet instruction whose name
  // merely begins with "xml", or in a declaration that follows markup.
  EXPECT_EQ(xml_declared_encoding("\n <?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>"), "Shift_JIS");
  EXPECT_EQ(xml_declared_encoding("<?xml version=\"1.0\"?><a encoding=\"gbk\"/>"), "");
  EXPECT_EQ(xml_declared_encoding("<?xml-stylesheet encoding=\"gbk\"?>"), "");
  EXPECT_EQ(xml_declared_encoding("<a/><?xml version=\"1.0\" encoding=\"gbk\"?>"), "");
}

TEST(NewsFeeds, AMegabyteFeedGivesItsFirstFifteen) {
  std::string rss = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>Big</title>";
  const std::string filler = "<description><![CDATA[<p>" + std::string(2000, 'f') + "</p>]]></description>";
  // Grows by size and not by count. Each item is a little over 2,000 bytes, so several hundred are
  // written, far more than the fifteen expected back.
  for (int i = 0; rss.size() < 1024 * 1024; ++i)
    rss += "<item><title>Big " + std::to_string(i) + "</title>" + filler + "<link>https://b.example/" +
           std::to_string(i) + "</link></item>";
  rss += "</channel></rss>";
  auto items = feed_body_items(rss, my_feed());
  ASSERT_EQ(items.size(), 15u);
  EXPECT_EQ(items[14].title, "Big 14");
  EXPECT_EQ(items[14].url, "https://b.example/14");
}

// ---- merge ----------------------------------------------------------------------------------------

TEST(NewsMerge, RoundRobinWithoutCaseInsensitiveDuplicates) {
  // Traced by rounds: A1, b1, C1, then A2, then "a1" is dropped as a repeat of A1, then the third
  // list's full-width word, then A3 and the second list's. A dropped title uses up its list's
  // turn. The two full-width spellings both stay, so case folding doesn't reach those letters.
  std::vector<std::vector<NewsItem>> lists = {
      {item("A1"), item("A2"), item("A3")},
      {item("b1"), item("a1"), item("Ｆｕｌｌ")},
      {item("C1"), item("ｆｕｌｌ")},
  };
  RefreshOutcome r = merge_news(lists, {}, 20);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(titles(r.items), (std::vector<std::string>{"A1", "b1", "C1", "A2", "ｆｕｌｌ", "A3", "Ｆｕｌｌ"}));
}

TEST(NewsMerge, CapAndReasons) {
  std::vector<NewsItem> many;
  for (int i = 0; i < 50; ++i) many.push_back(item("t" + std::to_string(i)));
  // The requested maximum is brought into 5 to 40: 3 gives 5 and 100 gives 40. Fifty items are
  // supplied so that the list is never what limits the result.
  EXPECT_EQ(merge_news({many}, {}, 3).items.size(), 5u);
  EXPECT_EQ(merge_news({many}, {}, 100).items.size(), 40u);
  EXPECT_EQ(merge_news({many}, {}, 12).items.size(), 12u);

  // One list that worked is enough for ok, but the failures still travel in error behind the
  // prefix for partial trouble. Code that reads error must not take its presence for a failed
  // refresh.
  RefreshOutcome partial = merge_news({many}, {"aihot: HTTP 500", "hn 无数据"}, 20);
  EXPECT_TRUE(partial.ok);
  EXPECT_EQ(partial.error, "部分源异常：aihot: HTTP 500；hn 无数据");

  // With no items at all the reasons are joined without that prefix and ok is false. When there
  // are no reasons either, a fixed message fills error, so a failed merge still says something.
  RefreshOutcome all_failed = merge_news({}, {"aihot: HTTP 500", "hn: 请求超时"}, 20);
  EXPECT_FALSE(all_failed.ok);
  EXPECT_EQ(all_failed.error, "aihot: HTTP 500；hn: 请求超时");

  RefreshOutcome nothing = merge_news({}, {}, 20);
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.error, "暂无热点新闻");
}

// ---- view --------------------------------------------------------------------------------------

TEST(NewsView, KeysTimesAndReasons) {
  NewsConfig cfg = default_news_config();
  NewsFeedState s;
  // Compared as serialized text, so key order and explicit nulls are checked along with the
  // values. A state never refreshed is stale and has a reason, although nothing has failed yet.
  EXPECT_EQ(json::to_string(news_items_view(s, cfg)),
            R"({"items":[],"mode":"marquee","speed":"normal","rotateSecs":8,"sources":["aihot","hn","v2ex"],)"
            R"("observedAt":null,"stale":true,"reason":"暂无数据"})");

  RefreshOutcome ok;
  ok.ok = true;
  NewsItem i = item("Hello", "hn-1");
  i.source = "HN";
  i.sourceKey = "hn";
  i.rank = 1;
  i.url = "https://h.example/";
  ok.items = {i};
  record_refresh(s, ok, 1000);
  EXPECT_EQ(json::to_string(news_items_view(s, cfg)),
            R"({"items":[{"id":"hn-1","source":"HN","sourceKey":"hn","rank":1,"title":"Hello","heat":"",)"
            R"("url":"https://h.example/","publishedAt":null}],"mode":"marquee","speed":"normal","rotateSecs":8,)"
            R"("sources":["aihot","hn","v2ex"],"observedAt":1000,"stale":false,"reason":null})");

  // A default outcome has ok false. Recording it changes only the reason and the staleness: the
  // item and observedAt 1000 remain, so the time shown stays that of the data and not of the
  // failed attempt.
  RefreshOutcome failed;
  failed.error = "离线模式：未启用联网抓取";
  record_refresh(s, failed, 1600);
  json::Value v = news_items_view(s, cfg);
  EXPECT_EQ(kvtest::at(v, "items").as_array().size(), 1u);
  EXPECT_EQ(kvtest::at(v, "observedAt"), json::Value(int64_t{1000}));
  EXPECT_EQ(kvtest::at(v, "stale"), json::Value(true));
  EXPECT_EQ(kvtest::str(v, "reason"), "离线模式：未启用联网抓取");

  // A partly successful merge replaces the items and clears the stale mark while its reason still
  // shows. Staleness follows ok and not whether a reason is present.
  record_refresh(s, merge_news({{item("again")}}, {"aihot: HTTP 500"}, 20), 2200);
  v = news_items_view(s, cfg);
  EXPECT_EQ(kvtest::at(v, "stale"), json::Value(false));
  EXPECT_EQ(kvtest::str(v, "reason"), "部分源异常：aihot: HTTP 500");
  EXPECT_EQ(kvtest::str(kvtest::at(v, "items").as_array()[0], "title"), "again");

  // The locked state is built from s, so both ways to the view must give the same value.
  Locked<NewsFeedState> locked(s);
  EXPECT_EQ(news_view(cfg, locked), v);
}

TEST(NewsTiming, FreshnessAndLoopDelay) {
  // A refresh is due when there was none before, or once 600 seconds have passed. At 1599 the age
  // is 599 and it isn't due; at 1600 the limit itself counts.
  EXPECT_TRUE(news_fetch_due(std::nullopt, 1000));
  EXPECT_FALSE(news_fetch_due(1000, 1010));
  EXPECT_FALSE(news_fetch_due(1000, 1599));
  EXPECT_TRUE(news_fetch_due(1000, 1600));
  EXPECT_EQ(news_refresh_delay(std::nullopt, 1000), 0);
  EXPECT_EQ(news_refresh_delay(1000, 1500), 100);  // a refresh 500 s ago: 100 s to go
  EXPECT_EQ(news_refresh_delay(1000, 1700), 0);
  // The plain difference of these extremes doesn't fit in 64 bits, and signed overflow is
  // undefined in C++. The delay must still come out as 0.
  EXPECT_EQ(news_refresh_delay(INT64_MIN, INT64_MAX), 0);
}

// ---- settings ---------------------------------------------------------------------------------------

TEST(NewsSettings, MessagesInOrder) {
  // Starts from the valid defaults and applies one change, so a row differs from a passing
  // configuration only in what it names.
  auto with = [](auto change) {
    NewsConfig c = default_news_config();
    change(c);
    return c;
  };
  auto feed = [](std::string name, std::string url) { return CustomNewsFeed{std::move(name), std::move(url)}; };
  // 16 characters are 48 bytes in UTF-8, so the accepted name shows that the limit counts
  // characters. The second name is one over.
  std::string name16, name17;
  for (int i = 0; i < 16; ++i) name16 += "新";
  name17 = name16 + "闻";
  // No message means the configuration must pass. Rows with several faults pin down which is
  // reported first: sources, number of feeds, each feed, nothing enabled, mode, speed, then the
  // interval. With "hn", "hn", "bad" the repeat is met before the unknown name, as sources are
  // checked one at a time in order.
  struct Case {
    NewsConfig config;
    std::optional<std::string> message;
  } cases[] = {
      {default_news_config(), std::nullopt},
      {with([](NewsConfig& c) { c.sources = {"HN"}; }), "不支持的新闻源「HN」（可选：aihot / aihot_selected / hn / v2ex）"},
      {with([](NewsConfig& c) { c.sources = {"hn", "hn"}; }), "新闻源「hn」重复"},
      {with([](NewsConfig& c) { c.sources = {"hn", "hn", "bad"}; }), "新闻源「hn」重复"},
      {with([&](NewsConfig& c) {
         // The leading space makes the name unknown, as source names aren't trimmed. It's reported
         // ahead of the five feeds, which break three rules of their own.
         c.sources = {" hn"};
         c.customFeeds.assign(5, feed("", "ftp://x"));
       }),
       "不支持的新闻源「 hn」（可选：aihot / aihot_selected / hn / v2ex）"},
      {with([&](NewsConfig& c) { c.customFeeds.assign(5, feed("", "ftp://x")); }), "自定义订阅源最多 4 个"},
      {with([&](NewsConfig& c) { c.customFeeds = {feed("   ", "https://a.example/")}; }), "自定义源名称需为 1 ~ 16 个有效字符"},
      {with([&](NewsConfig& c) { c.customFeeds = {feed("a\tb", "https://a.example/")}; }), "自定义源名称需为 1 ~ 16 个有效字符"},
      {with([&](NewsConfig& c) { c.customFeeds = {feed(name17, "https://a.example/")}; }), "自定义源名称需为 1 ~ 16 个有效字符"},
      {with([&](NewsConfig& c) { c.customFeeds = {feed(" " + name16 + " ", " https://a.example/ ")}; }), std::nullopt},
      {with([&](NewsConfig& c) { c.customFeeds = {feed(" Mine ", "http://other.example/feed")}; }),
       "自定义源「Mine」地址无效（仅允许 https:// 或本机地址）"},
      {with([&](NewsConfig& c) { c.customFeeds = {feed("Local", "http://127.0.0.1:9/feed")}; }), std::nullopt},
      {with([&](NewsConfig& c) {
         // No built-in source is required as long as a custom feed is configured. The next row
         // removes both, and its message comes before the one for the bad mode.
         c.sources.clear();
         c.customFeeds = {feed("Only", "https://a.example/")};
       }),
       std::nullopt},
      {with([](NewsConfig& c) {
         c.sources.clear();
         c.mode = "bad";
       }),
       "请至少启用一个新闻源或自定义订阅源"},
      {with([](NewsConfig& c) {
         c.mode = "scroll";
         c.speed = "warp";
       }),
       "展示模式必须是 marquee 或 carousel"},
      {with([](NewsConfig& c) {
         c.speed = "warp";
         c.rotateSecs = 1;
       }),
       "滚动速度必须是 slow、normal 或 fast"},
      {with([](NewsConfig& c) { c.rotateSecs = 3; }), "轮播间隔需在 4 ~ 30 秒之间"},
      {with([](NewsConfig& c) { c.rotateSecs = 31; }), "轮播间隔需在 4 ~ 30 秒之间"},
      {with([](NewsConfig& c) {
         // Together with the next row this covers both ends of both ranges, 4 and 30 for the
         // interval and 5 and 40 for the item limit, all of them allowed.
         c.rotateSecs = 4;
         c.maxItems = 40;
       }),
       std::nullopt},
      {with([](NewsConfig& c) {
         c.rotateSecs = 30;
         c.maxItems = 5;
       }),
       std::nullopt},
      {with([](NewsConfig& c) { c.maxItems = 4; }), "条数上限需在 5 ~ 40 之间"},
      {with([](NewsConfig& c) { c.maxItems = 41; }), "条数上限需在 5 ~ 40 之间"},
  };
  for (const auto& c : cases) {
    auto r = validate_news_settings(c.config);
    if (c.message) {
      // Must stop the test here, since the next line reads the error, which exists only if
      // validation failed.
      ASSERT_FALSE(r.ok()) << *c.message;
      EXPECT_EQ(r.error().message, *c.message);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.config);  // stored exactly as sent, spaces included
    }
  }
}

TEST(NewsSettings, MissingKeysTakeDefaults) {
  auto r = json::read_text<NewsConfig>(R"({"mode": "carousel"})");
  // The reader returns a variant, so the alternative is asserted before std::get, which would
  // otherwise throw. A missing key isn't an error: only the mode differs from the defaults.
  ASSERT_TRUE(std::holds_alternative<NewsConfig>(r));
  NewsConfig want = default_news_config();
  want.mode = "carousel";
  EXPECT_EQ(std::get<NewsConfig>(r), want);
  EXPECT_TRUE(validate_news_settings(std::get<NewsConfig>(r)).ok());
}

TEST(NewsSettings, FeedAddressesShownWithoutTheirQuery) {
  // Everything from the "?" on is removed, because a feed's query may hold a personal key and
  // messages are shown to people. A bare "?" goes too.
  EXPECT_EQ(feed_url_for_messages("https://feeds.example/rss?key=s3cret&x=1"), "https://feeds.example/rss");
  EXPECT_EQ(feed_url_for_messages("https://feeds.example/rss"), "https://feeds.example/rss");
  EXPECT_EQ(feed_url_for_messages("https://feeds.example/?"), "https://feeds.example/");
}

// ---- whole refreshes against fake services ----------------------------------------------------------

namespace {

// One fake server, the stored feed state and a clock set by hand. The state lives as long as this
// object, so several refreshes in one test build on each other, as the tests for kept items need.
struct Fakes {
  kvtest::FakeHttpService svc;
  Locked<NewsFeedState> feed;
  int64_t now = 5000;

  // All three services share one server and are told apart by path. One endpoint ends in a slash
  // on purpose: the request targets checked below must not come out with a doubled one.
  NewsFetchContext ctx() {
    NewsFetchContext c;
    c.endpoints = NewsEndpoints{svc.base(), svc.base() + "/", svc.base()};
    c.get = kvtest::loopback_get();
    // The lambda holds a pointer to this object and reads the clock at each call, so the context
    // must not outlive it, and a changed time applies from the next call.
    c.now_secs = [this] { return now; };
    return c;
  }
};

}  // namespace

TEST(NewsFetch, PathsAcceptHeadersAndMerge) {
  Fakes f;
  f.svc.set("/api/topics/hot.json", {200, "application/json", R"([{"id": 1, "title": "Same Title"}, {"id": 2, "title": "v2"}])"});
  f.svc.set("/api/v1/search?tags=front_page&hitsPerPage=15",
            {200, "application/json", R"({"hits": [{"objectID": "9", "title": "same title"}, {"objectID": "10", "title": "h2"}]})"});
  f.svc.set("/api/v1/hot-topics", {500, "application/json", "{}"});
  f.svc.set("/api/v1/items?mode=selected&window=7d&limit=15",
            {200, "application/json", R"({"items": [{"id": "s", "title": "sel"}]})"});
  f.svc.set("/feed?key=abc", {200, "application/rss+xml", "<rss><item><title>feed one</title></item></rss>"});

  NewsConfig cfg = default_news_config();
  // "weibo" isn't a known source. It's passed over without a request and without a reason in the
  // view, while the others keep their order.
  cfg.sources = {"v2ex", "hn", "aihot", "weibo", "aihot_selected"};
  // The blanks around the address must be removed before the request, yet the query has to be sent
  // in full: only messages leave it out.
  cfg.customFeeds = {{"Mine", "  " + f.svc.base() + "/feed?key=abc "}};
  json::Value view = kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));

  auto seen = f.svc.requests();
  ASSERT_EQ(seen.size(), 5u);  // "weibo" asks nothing
  // Requests arrive in the order of the configured sources, with custom feeds after them. The
  // indexed checks below depend on that.
  EXPECT_EQ(seen[0].target, "/api/topics/hot.json");
  EXPECT_EQ(seen[1].target, "/api/v1/search?tags=front_page&hitsPerPage=15");
  EXPECT_EQ(seen[2].target, "/api/v1/hot-topics");
  EXPECT_EQ(seen[3].target, "/api/v1/items?mode=selected&window=7d&limit=15");
  EXPECT_EQ(seen[4].target, "/feed?key=abc");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].header("accept"), "application/json");
  EXPECT_EQ(seen[4].header("accept"),
            "application/rss+xml, application/atom+xml, application/xml, application/json, text/xml");

  std::vector<std::string> got;
  for (const auto& i : kvtest::at(view, "items").as_array()) got.push_back(kvtest::str(i, "id"));
  // In the first round "same title" from hn is dropped against v2ex, and the failed aihot has no
  // list. That leaves v2ex-1, the selected item and the feed's item, then v2ex-2 and hn-10 in the
  // second round.
  EXPECT_EQ(got, (std::vector<std::string>{"v2ex-1", "aihot-sel-s", "custom-mine-0", "v2ex-2", "hn-10"}));
  EXPECT_EQ(kvtest::str(view, "reason"), "部分源异常：aihot: HTTP 500");
  EXPECT_EQ(kvtest::at(view, "stale"), json::Value(false));
  EXPECT_EQ(kvtest::at(view, "observedAt"), json::Value(int64_t{5000}));
  // The state also keeps the time of the last attempt, apart from the observedAt that the view
  // shows.
  EXPECT_EQ(f.feed.get().lastAttemptAt, 5000);
}

TEST(NewsFetch, FailuresKeepTheLastItems) {
  Fakes f;
  f.svc.set("/api/topics/hot.json", {200, "application/json", R"([{"id": 1, "title": "kept"}])"});
  NewsConfig cfg = default_news_config();
  cfg.sources = {"v2ex"};
  kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));

  // The lone source now fails: the old items stay, the view turns stale.
  f.svc.set("/api/topics/hot.json", {200, "application/json", "not json"});
  // Moves the clock on by 600 seconds. The observedAt check below expects 5000 all the same, since
  // the failed refresh must not renew the time of the old data.
  f.now = 5600;
  json::Value view = kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));
  EXPECT_EQ(kvtest::str(view, "reason"), "v2ex: 响应不是有效的 JSON");
  EXPECT_EQ(kvtest::at(view, "stale"), json::Value(true));
  EXPECT_EQ(kvtest::at(view, "observedAt"), json::Value(int64_t{5000}));
  ASSERT_EQ(kvtest::at(view, "items").as_array().size(), 1u);

  // The first two replies are valid JSON without a usable item, which counts as no data and not as
  // a failure. The last is 262,146 bytes, two more than 256 KB, and would parse as an empty array,
  // so only the size check can give its message.
  struct Case {
    kvtest::FakeReply reply;
    std::string reason;
  } cases[] = {
      {{200, "application/json", "{}"}, "v2ex 无数据"},
      {{200, "application/json", "[{\"title\": \"  \"}]"}, "v2ex 无数据"},
      {{503, "text/plain", "down"}, "v2ex: HTTP 503"},
      {{200, "application/json", "[" + std::string(262144, ' ') + "]"}, "v2ex: 响应超过 256 KB"},
  };
  for (const auto& c : cases) {
    f.svc.set("/api/topics/hot.json", c.reply);
    // The clock stands still between these refreshes, yet each one reports its own reason:
    // fetch_news asks the service every time and leaves the check for freshness to its caller.
    view = kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));
    EXPECT_EQ(kvtest::str(view, "reason"), c.reason);
    EXPECT_EQ(kvtest::at(view, "items").as_array().size(), 1u);
  }
}

TEST(NewsFetch, CustomFeedFailures) {
  Fakes f;
  f.svc.set("/empty", {200, "application/json", R"({"other": []})"});
  NewsConfig cfg = default_news_config();
  cfg.sources.clear();
  // Three kinds of failure in one run: an address scheme that isn't allowed, a reply without any
  // list, and a path the server doesn't have. The first name has a trailing space, which the
  // reason repeats as stored.
  cfg.customFeeds = {{"Ftp ", "ftp://feeds.example/rss"}, {"Empty", f.svc.base() + "/empty"},
                     {"Gone", f.svc.base() + "/gone?token=s3cret"}};
  json::Value view = kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));
  EXPECT_EQ(kvtest::str(view, "reason"), "Ftp : 地址无效；Empty 无可解析条目；Gone: HTTP 404");
  // The ftp address is refused before any request, so the server sees just the other two.
  EXPECT_EQ(f.svc.requests().size(), 2u);
  EXPECT_EQ(kvtest::str(view, "reason").find("s3cret"), std::string::npos);
}

TEST(NewsFetch, OfflineAndNothingConfigured) {
  Fakes f;
  NewsFetchContext ctx = f.ctx();
  // Offline mode is decided before any source is asked: the view gets its own reason and the
  // server sees no request, even with the default sources configured.
  ctx.network_enabled = false;
  json::Value view = kvtest::run_await(fetch_news(default_news_config(), ctx, f.feed));
  EXPECT_EQ(kvtest::str(view, "reason"), "离线模式：未启用联网抓取");
  EXPECT_TRUE(f.svc.requests().empty());

  // An unknown source yields neither a list nor a failure, so the merge gets two empty inputs and
  // supplies its fixed message. With no refresh ever successful, observedAt stays null.
  NewsConfig none = default_news_config();
  none.sources = {"weibo"};
  view = kvtest::run_await(fetch_news(none, f.ctx(), f.feed));
  EXPECT_EQ(kvtest::str(view, "reason"), "暂无热点新闻");
  EXPECT_TRUE(f.svc.requests().empty());
  EXPECT_EQ(kvtest::at(view, "observedAt"), json::Value());
}

TEST(NewsFetch, EndpointsFromTheEnvironment) {
  ::setenv("KORVANE_HN_URL", "http://127.0.0.1:1", 1);
  ::setenv("KORVANE_V2EX_URL", "", 1);
  ::unsetenv("KORVANE_AIHOT_URL");
  // Reads the variables at this moment, so they must be set before it. They are removed straight
  // after, before the checks, so that later tests in the same process don't see them.
  NewsEndpoints e = news_endpoints_from_env();
  ::unsetenv("KORVANE_HN_URL");
  ::unsetenv("KORVANE_V2EX_URL");
  EXPECT_EQ(e.hn, "http://127.0.0.1:1");
  // A variable that is set but empty counts the same as one that isn't set, and both give the
  // default address.
  EXPECT_EQ(e.v2ex, kDefaultV2exUrl);
  EXPECT_EQ(e.aihot, kDefaultAihotUrl);
  EXPECT_EQ(builtin_source_request("hn", e)->url, "http://127.0.0.1:1/api/v1/search?tags=front_page&hitsPerPage=15");
  EXPECT_EQ(builtin_source_request("aihot_selected", NewsEndpoints{})->url,
            "https://aihot.today/api/v1/items?mode=selected&window=7d&limit=15");
  // Source keys are matched with regard to case, in line with the settings check that refuses
  // "HN".
  EXPECT_FALSE(builtin_source_request("HN", e).has_value());
}

TEST(NewsFetch, CustomFeedsTakeTheirCharsetAndLargerCap) {
  // The first feed names its encoding only in the Content-Type header, so its title reads
  // correctly only if the charset travels from the reply through to the decoder.
  Fakes f;
  f.svc.set("/gbk", {200, "application/rss+xml; charset=gbk",
                     "<rss><item><title>\xD0\xC2\xCE\xC5</title><link>https://g.example/1</link></item></rss>"});
  // A body just over one megabyte would fail the 256 KB limit of the built-in services. It passes
  // here, so custom feeds have a limit of their own.
  std::string big = "<rss>";
  while (big.size() < 1024 * 1024) big += "<item><title>Big</title><description>" + std::string(1000, 'x') + "</description></item>";
  big += "</rss>";
  f.svc.set("/big", {200, "application/rss+xml", big});
  // One byte above the limit and nothing but blanks. The size alone must cause the failure, with a
  // message of its own instead of the one for a body without items.
  f.svc.set("/huge", {200, "application/rss+xml", std::string(kCustomFeedReplyCap + 1, ' ')});
  NewsConfig cfg = default_news_config();
  cfg.sources.clear();
  cfg.customFeeds = {{"Gbk", f.svc.base() + "/gbk"}, {"Big", f.svc.base() + "/big"}, {"Huge", f.svc.base() + "/huge"}};
  json::Value view = kvtest::run_await(fetch_news(cfg, f.ctx(), f.feed));
  const auto& items = kvtest::at(view, "items").as_array();
  // The big feed repeats a single title, so the merge keeps just its first item. With the one from
  // the first feed that makes two.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(kvtest::str(items[0], "title"), "新闻");
  EXPECT_EQ(kvtest::str(items[1], "id"), "custom-big-0");
  EXPECT_EQ(kvtest::str(view, "reason"), "部分源异常：Huge: 响应超过 4096 KB");
}

TEST(NewsFeeds, FourMegabytesOfIllFormedMarkupScanInOnePass) {
  // Each of these would take hours with a scan that starts over per tag (the test's time
  // limit catches that); they end like any other body of the same size.
  const size_t size = kCustomFeedReplyCap;
  // Repeats whole units until the size is reached, so the text may run over by less than one unit.
  // That is fine here, as the bodies go straight to the scanner and not through a download with
  // its limit.
  auto repeat = [&](const std::string& unit) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
  };
  // Each body repeats one construct that invites rescanning, with the number of items expected. In
  // the deep case the title sits inside elements that never close, so it's no direct child and
  // makes no item. The untitled items don't use up the limit of fifteen, so the scan has to reach
  // the titled one at the very end.
  struct Case {
    std::string name;
    std::string body;
    size_t items;
  } cases[] = {
      {"unclosed links", "<rss><item><title>t</title>" + repeat("<link href=\"https://a.example/\">") + "</item>", 1},
      {"unclosed titles", "<rss><item>" + repeat("<title>t") + "</item>", 0},
      {"deep and unmatched", "<rss><item>" + repeat("<a>") + repeat("</b>") + "<title>t</title></item>", 0},
      {"open quotes", "<rss><item><title>t</title>" + repeat("<link href='x>") + "</item>", 1},
      {"no item", "<feed>" + repeat("<entri><title>t</title></entri>"), 0},
      {"untitled items", repeat("<item><description>d</description></item>") + "<item><title>last</title></item>", 1},
      {"stray brackets", "<rss><item><title>" + repeat("a <b <3 ") + "</title></item>", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_body_items(c.body, my_feed()).size(), c.items) << c.name;
}
