// The news endpoints and the news refresh loop on the real server, against fake news
// services and feeds on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "feeds/area.hpp"
#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "news/area.hpp"
#include "server/app_state.hpp"
#include "support/fake_http.hpp"
#include "support/json_access.hpp"
#include "support/feeds.hpp"
#include "support/test_server.hpp"

using kv::json::Value;
using kvtest::FakeHttpService;
using kvtest::FakeReply;
using kvtest::TestServer;
using kvtest::WsClient;
using namespace std::chrono_literals;

namespace {

using kvtest::strict::at;
using kvtest::strict::parse;

// Keeps the order of the view, since the tests check how the sources are interleaved as well as
// which items are there.
std::vector<std::string> item_ids(const Value& view) {
  std::vector<std::string> out;
  for (const auto& i : at(view, "items").as_array()) out.push_back(at(i, "id").as_string());
  return out;
}

// Request targets with their query, exactly as the server must send them. They are both the keys
// under which the fake service holds its replies and the values that recorded requests are
// compared with.
const std::string kV2ex = "/api/topics/hot.json";
const std::string kHn = "/api/v1/search?tags=front_page&hitsPerPage=15";
const std::string kAihot = "/api/v1/hot-topics";
const std::string kSelected = "/api/v1/items?mode=selected&window=7d&limit=15";

// Moves the time of the last fetch, in seconds, so that a test can age the news without waiting.
void set_last_attempt(const TestServer& server, int64_t at_secs) {
  kv::news::news_area(*server.state()).feed.with([&](kv::news::NewsFeedState& f) { f.lastAttemptAt = at_secs; });
}

// The news services and the server's addresses pointing at them.
class NewsHttp : public ::testing::Test {
 protected:
  // Must stay the first member: the three below take its address in their initialisers, and
  // members are built in the order of declaration. The variables are also set before a test body
  // creates its server.
  FakeHttpService svc;
  kvtest::ScopedEnv v2exUrl{"KORVANE_V2EX_URL", svc.base()};
  // This base ends in a slash and the others do not. The recorded target is still kHn without a
  // doubled slash, so the server has to join both forms correctly.
  kvtest::ScopedEnv hnUrl{"KORVANE_HN_URL", svc.base() + "/"};
  kvtest::ScopedEnv aihotUrl{"KORVANE_AIHOT_URL", svc.base()};

  // Starting state of each test: v2ex and hn share a title that differs only in case, and aihot
  // fails. A test puts in other replies where it needs them.
  void SetUp() override {
    svc.set(kV2ex, {200, "application/json", R"([{"id":1,"title":"Same Title","replies":12},{"id":2,"title":"v2"}])"});
    svc.set(kHn, {200, "application/json", R"({"hits":[{"objectID":"9","title":"same title"},{"objectID":"10","title":"h2"}]})"});
    svc.set(kAihot, {500, "application/json", "{}"});
    svc.set(kSelected, {200, "application/json", R"({"items":[{"id":"s","title":"sel"}]})"});
  }
};

}  // namespace

// Covers the lazy path: nothing is fetched until the first GET, which waits for the sources and
// answers with the merged list.
TEST_F(NewsHttp, FirstReadFetchesEverySourceInTurnAndMergesThem) {
  TestServer server(kvtest::online_server());
  auto r = server.get("/api/news");
  ASSERT_EQ(r.status, 200);
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 3u);  // the defaults: aihot, hn, v2ex
  EXPECT_EQ(seen[0].target, kAihot);
  EXPECT_EQ(seen[1].target, kHn);
  EXPECT_EQ(seen[2].target, kV2ex);
  for (const auto& s : seen) {
    // The built-in sources ask for JSON alone; custom feeds, further down, send a longer Accept
    // list.
    EXPECT_EQ(s.header("accept"), "application/json");
    EXPECT_EQ(s.header("user-agent"), "Korvane/0.2.8");
  }
  Value view = parse(r.body);
  // Round robin over hn then v2ex: "Same Title" is dropped as a case-insensitive repeat of
  // "same title".
  EXPECT_EQ(item_ids(view), (std::vector<std::string>{"hn-9", "hn-10", "v2ex-2"}));
  // One source failed and two gave items, so the reason names the failure behind a "some sources
  // failed" prefix and the view is not stale.
  EXPECT_EQ(at(view, "reason").as_string(), "部分源异常：aihot: HTTP 500");
  EXPECT_FALSE(at(view, "stale").as_bool());
  std::vector<std::string> keys;
  // Collected in the order of the answer, because the comparison below fixes the order of the keys
  // too.
  for (const auto& m : view.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "mode", "speed", "rotateSecs", "sources", "observedAt", "stale",
                                            "reason"}));

  // Fresh for 599 seconds, then fetched again.
  EXPECT_EQ(server.get("/api/news").body, r.body);
  // At 599 seconds the stored answer still serves and the count stays at three requests.
  set_last_attempt(server, kv::feeds::now_secs() - 599);
  server.get("/api/news");
  EXPECT_EQ(svc.requests().size(), 3u);
  // At 600 seconds the GET fetches all three sources again, which makes six requests.
  set_last_attempt(server, kv::feeds::now_secs() - 600);
  server.get("/api/news");
  EXPECT_EQ(svc.requests().size(), 6u);
}

TEST_F(NewsHttp, ALoneFailingSourceKeepsTheItemsAsStale) {
  TestServer server(kvtest::online_server());
  // Brings the limit below the 1500 ms of the delayed reply in the last case, so that it times out
  // without a long wait.
  kvtest::shorten_outbound_limit(server, 800ms);
  // Saving the settings also fetches the news: the answer already holds the items of the only
  // source left.
  auto put = server.send_json("PUT", "/api/settings/news", R"({"sources":["v2ex"]})");
  ASSERT_EQ(put.status, 200) << put.body;
  Value first = at(parse(put.body), "news");
  EXPECT_EQ(item_ids(first), (std::vector<std::string>{"v2ex-1", "v2ex-2"}));
  EXPECT_TRUE(at(first, "reason").is_null());
  // The success a while ago, so that a failure now is later than it.
  kv::news::news_area(*server.state()).feed.with([](kv::news::NewsFeedState& f) {
    *f.observedAt -= 10;
    *f.lastAttemptAt -= 10;
  });
  // Read again after the times were moved back, so that the observedAt compared below is the
  // shifted one.
  first = kv::news::news_view(*server.state());

  struct Case {
    FakeReply reply;
    std::string reason;
  };
  // Each reply fails at a different stage. The third is valid JSON of 262146 bytes, two brackets
  // around 262144 blanks, so only its size can be the cause. "{}" parses but holds no list. A
  // redirect to an address that cannot be read and one to a foreign host are reported differently,
  // and neither is followed.
  const std::vector<Case> cases = {
      {{503, "text/plain", "down"}, "v2ex: HTTP 503"},
      {{200, "text/html", "<html></html>"}, "v2ex: 响应不是有效的 JSON"},
      {{200, "application/json", "[" + std::string(262144, ' ') + "]"}, "v2ex: 响应超过 256 KB"},
      {{200, "application/json", "{}"}, "v2ex 无数据"},
      {{302, "text/plain", "", {{"Location", "http://[zz/"}}}, "v2ex: 重定向到不允许的地址"},
      {{302, "text/plain", "", {{"Location", "http://example.com/api"}}}, "v2ex: HTTP 302"},
      {kvtest::delayed({200, "application/json", "[]"}, 1500ms), "v2ex: 请求超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    svc.set(kV2ex, c.reply);
    // An explicit refresh fetches even while the news is fresh; otherwise only the first case
    // would reach the service.
    auto r = server.request("POST", "/api/news/refresh");
    ASSERT_EQ(r.status, 200);
    Value view = at(parse(r.body), "news");
    EXPECT_EQ(at(parse(r.body), "ok"), Value(true));
    EXPECT_EQ(item_ids(view), item_ids(first));
    // With no source left that worked, the old items and their observedAt stay and are marked
    // stale. The reason has no prefix here, since nothing succeeded beside the failure.
    EXPECT_TRUE(at(view, "stale").as_bool());
    EXPECT_EQ(at(view, "reason").as_string(), c.reason);
    EXPECT_EQ(at(view, "observedAt"), at(first, "observedAt"));
  }
}

// Goes from the settings through fetch and parse to the view, with one RSS and one Atom feed and
// no built-in source.
TEST_F(NewsHttp, CustomFeedsThroughTheServer) {
  // A byte-order mark before the XML declaration must not stop the parser.
  std::string rss = "\xEF\xBB\xBF<?xml version=\"1.0\"?><rss><channel>";
  // An item without a title is dropped and takes no number: the item with index 0 below is "Post
  // 0".
  rss += "<item><link>https://x.example/untitled</link></item>";
  // Thirty posts, of which 15 are kept. The "&amp;" stands inside CDATA, where XML leaves it
  // alone, yet the view shows "&": titles are decoded once more as HTML.
  for (int i = 0; i < 30; ++i)
    rss += "<item><title><![CDATA[Post " + std::to_string(i) + " &amp; more]]></title><link>https://x.example/" +
           std::to_string(i) + "</link></item>";
  rss += "</channel></rss>";
  svc.set("/rss", {200, "application/rss+xml", rss});
  svc.set("/atom", {200, "application/atom+xml",
                    R"(<feed><entry><title>Atom one</title><link rel="alternate" href="https://a.example/1"/></entry></feed>)"});
  TestServer server(kvtest::online_server());
  // The name and the first address carry blanks around them. The fetch works on trimmed values,
  // while the config gives back what was sent.
  auto put = server.send_json("PUT", "/api/settings/news",
                              R"({"sources":[],"maxItems":40,"customFeeds":[{"name":" My Feed 1! ","url":" )" + svc.base() +
                                  R"(/rss "},{"name":"Atom","url":")" + svc.base() + R"(/atom"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  Value body = parse(put.body);
  // Stored as sent; checked trimmed.
  EXPECT_EQ(at(at(at(body, "config"), "customFeeds").as_array()[0], "name").as_string(), " My Feed 1! ");
  Value view = at(body, "news");
  std::vector<std::string> ids = item_ids(view);
  // Fifteen from the RSS feed and one from the Atom feed. The cap for one feed cuts here, not
  // maxItems at 40.
  ASSERT_EQ(ids.size(), 16u);
  // The id is "custom-", the name in lower case with only its letters and digits, and the index in
  // the feed: " My Feed 1! " gives "myfeed1". The feeds take turns, so the Atom entry comes
  // second.
  EXPECT_EQ(ids[0], "custom-myfeed1-0");
  EXPECT_EQ(ids[1], "custom-atom-0");
  EXPECT_EQ(ids.back(), "custom-myfeed1-14");
  const auto& items = at(view, "items").as_array();
  EXPECT_EQ(at(items[0], "title").as_string(), "Post 0 & more");
  EXPECT_EQ(at(items[0], "source").as_string(), "My Feed 1!");
  EXPECT_EQ(at(items[0], "url").as_string(), "https://x.example/0");
  EXPECT_EQ(at(items[1], "url").as_string(), "https://a.example/1");
  EXPECT_TRUE(at(items[0], "publishedAt").is_null());
  EXPECT_TRUE(at(view, "reason").is_null());
  // No built-in source is enabled, so every recorded request is for a feed.
  for (const auto& s : svc.requests())
    EXPECT_EQ(s.header("accept"), "application/rss+xml, application/atom+xml, application/xml, application/json, text/xml");
}

namespace {

// UTF-8 text (Basic Multilingual Plane) as UTF-16LE bytes.
std::string utf16le(const std::string& utf8) {
  std::string out;
  // The loop has no step of its own because next_scalar moves i past the character it reads.
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = kv::text::next_scalar(utf8, i);
    // Low byte first: U+65B0 becomes B0 65. A character above U+FFFF would need a surrogate pair,
    // which is not made here, so the texts must stay below that.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Title and link of every item of a view, by id.
std::map<std::string, std::pair<std::string, std::string>> items_by_id(const Value& view) {
  // For tests where only the content counts and not the order. Two items with the same id would
  // leave one entry, which the size checks would show.
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& i : at(view, "items").as_array())
    out[at(i, "id").as_string()] = {at(i, "title").as_string(), at(i, "url").as_string()};
  return out;
}

// Settings with only these feeds and with maxItems at its upper end, so that the total cap does
// not hide items. Names and addresses go in without JSON escaping and must not hold quotes or
// backslashes.
std::string feeds_body(const std::vector<std::pair<std::string, std::string>>& feeds) {
  std::string body = R"({"sources":[],"maxItems":40,"customFeeds":[)";
  for (size_t i = 0; i < feeds.size(); ++i)
    body += std::string(i ? "," : "") + R"({"name":")" + feeds[i].first + R"(","url":")" + feeds[i].second + "\"}";
  return body + "]}";
}

}  // namespace

// Each of the first three feeds tells its encoding in a different place: the XML declaration, the
// Content-Type header or the byte-order mark. The fourth is about size.
TEST_F(NewsHttp, CustomFeedsAreReadInTheirOwnEncodingAndSize) {
  // windows-1252, declared in the XML declaration only.
  svc.set("/cp1252", {200, "application/rss+xml",
                      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><item><title>Caf\xE9 "
                      "\x93quoted\x94 \x80 It&#8217;s&hellip;</title><link>https://w.example/1</link></item></channel></rss>"});
  // GBK, declared in the Content-Type only.
  svc.set("/gbk", {200, "application/rss+xml; charset=GBK",
                   "<?xml version=\"1.0\"?><rss><channel><item><title><![CDATA[\xD0\xC2\xCE\xC5 &#8217;]]></title>"
                   "<link>https://g.example/1</link></item></channel></rss>"});
  // UTF-16LE with its byte-order mark.
  svc.set("/utf16", {200, "application/xml",
                     "\xFF\xFE" + utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><feed><entry><title>"
                                          "Zwölf 新闻</title><link href=\"https://u.example/1\"/></entry></feed>")});
  // A feed of more than 1 MB.
  std::string big = "<rss><channel><title>Big</title>";
  const std::string filler(1000, 'f');
  // Each item is about 1.1 KB, so this makes around a thousand. The result is far above the 256 KB
  // allowed to a built-in source, which a custom feed may exceed.
  for (int i = 0; big.size() < 1100000; ++i)
    big += "<item><title>Big " + std::to_string(i) + "</title><link>https://b.example/" + std::to_string(i) +
           "</link><description>" + filler + "</description></item>";
  big += "</channel></rss>";
  svc.set("/big", {200, "application/rss+xml", big});

  TestServer server(kvtest::online_server());
  auto put = server.send_json("PUT", "/api/settings/news",
                              feeds_body({{"Latin", svc.base() + "/cp1252"}, {"Gbk", svc.base() + "/gbk"},
                                          {"Wide", svc.base() + "/utf16"}, {"Big", svc.base() + "/big"}}));
  ASSERT_EQ(put.status, 200) << put.body;
  Value view = at(parse(put.body), "news");
  // A null reason means that all four feeds were fetched and parsed.
  EXPECT_TRUE(at(view, "reason").is_null()) << put.body;
  auto items = items_by_id(view);
  // In windows-1252 the byte E9 is é, 93 and 94 are the curly quotes and 80 is the euro sign. The
  // numeric and the named entity are decoded as well.
  EXPECT_EQ(items["custom-latin-0"].first, "Café “quoted” € It’s…");
  EXPECT_EQ(items["custom-gbk-0"].first, "新闻 ’");
  EXPECT_EQ(items["custom-wide-0"].first, "Zwölf 新闻");
  EXPECT_EQ(items["custom-wide-0"].second, "https://u.example/1");
  EXPECT_EQ(items["custom-big-0"].first, "Big 0");
  EXPECT_EQ(items["custom-big-14"].first, "Big 14");
  EXPECT_EQ(items["custom-big-14"].second, "https://b.example/14");
  // Three single items and 15 from the big feed. Looking up a missing id in the map above would
  // have added an empty entry, so the count, taken last, catches that too.
  EXPECT_EQ(items.size(), 18u);

  // Past 4 MiB even a custom feed is refused.
  svc.set("/big", {200, "application/rss+xml", std::string(4 * 1024 * 1024 + 1, ' ')});
  auto refresh = server.request("POST", "/api/news/refresh");
  ASSERT_EQ(refresh.status, 200);
  // One byte past 4 MiB. The other three feeds still work, so the reason has its prefix and names
  // only the big one.
  EXPECT_EQ(at(at(parse(refresh.body), "news"), "reason").as_string(), "部分源异常：Big: 响应超过 4096 KB");
}

TEST_F(NewsHttp, CustomFeedLinksAndTitlesAsFeedsWriteThem) {
  // A link of more than 300 characters is kept whole, and its "&amp;" is decoded to "&".
  const std::string long_link = "https://x.example/articles/" + std::string(300, 'a') + "?id=1&amp;page=2";
  svc.set("/long", {200, "application/rss+xml",
                    "<rss><channel><item><title>Long</title><link>" + long_link + "</link></item>"
                    "<item><title>Too long</title><link>https://x.example/" + std::string(2100, 'b') +
                        "</link></item></channel></rss>"});
  // RSS 1.0: the channel's <items> list is no item.
  svc.set("/rdf", {200, "application/rdf+xml",
                   R"(<?xml version="1.0"?><rdf:RDF><channel rdf:about="https://r.example/"><title>Channel</title>)"
                   R"(<link>https://r.example/</link><items><rdf:Seq><rdf:li rdf:resource="https://r.example/1"/>)"
                   R"(<rdf:li rdf:resource="https://r.example/2"/></rdf:Seq></items></channel>)"
                   R"(<image rdf:about="https://r.example/logo.png"><title>Channel</title><link>https://r.example/</link>)"
                   R"(</image><item rdf:about="https://r.example/1"><title>First RDF</title><link>https://r.example/1</link>)"
                   R"(</item><item rdf:about="https://r.example/2"><title>Second RDF</title><link>https://r.example/2</link>)"
                   R"(</item></rdf:RDF>)"});
  // The first entry's only title belongs to its source element, so the entry counts as untitled
  // and is dropped. The second lists a "replies" link before the "alternate" one, which must win.
  // The third has a relative address.
  svc.set("/releases.atom",
          {200, "application/atom+xml",
           R"(<feed><title>Releases</title>)"
           R"(<entry><source><title>Elsewhere</title></source><link href="https://s.example/"/></entry>)"
           R"(<entry><link rel="replies" href="https://a.example/1/comments"/><title>With replies</title>)"
           R"(<link rel="alternate" href="https://a.example/1"/></entry>)"
           R"(<entry><title>v3.9.0</title><link rel="alternate" type="text/html" href="/releases/tag/v3.9.0"/></entry>)"
           R"(</feed>)"});

  TestServer server(kvtest::online_server());
  auto put = server.send_json("PUT", "/api/settings/news",
                              feeds_body({{"Long", svc.base() + "/long"}, {"Rdf", svc.base() + "/rdf"},
                                          {"Atom", svc.base() + "/releases.atom"}}));
  ASSERT_EQ(put.status, 200) << put.body;
  auto items = items_by_id(at(parse(put.body), "news"));
  EXPECT_EQ(items["custom-long-0"].second, "https://x.example/articles/" + std::string(300, 'a') + "?id=1&page=2");
  // A link of over 2100 characters is too long, so the item stays but points to the address of its
  // feed.
  EXPECT_EQ(items["custom-long-1"].second, svc.base() + "/long");
  EXPECT_EQ(items["custom-rdf-0"], std::make_pair(std::string("First RDF"), std::string("https://r.example/1")));
  EXPECT_EQ(items["custom-rdf-1"], std::make_pair(std::string("Second RDF"), std::string("https://r.example/2")));
  EXPECT_EQ(items["custom-atom-0"], std::make_pair(std::string("With replies"), std::string("https://a.example/1")));
  // The relative link is resolved against the feed's address: its path replaces /releases.atom.
  EXPECT_EQ(items["custom-atom-1"], std::make_pair(std::string("v3.9.0"), svc.base() + "/releases/tag/v3.9.0"));
  // Two items from each feed. The RDF channel, its image and its list add none.
  EXPECT_EQ(items.size(), 6u);
}

// A feed address may carry a key in its query. Every way to fail is tried, because each builds its
// own message and could put the address into it.
TEST_F(NewsHttp, AFeedAddressQueryNeverShowsInAnswersOrLogs) {
  TestServer server(kvtest::online_server());
  kvtest::shorten_outbound_limit(server, 800ms);
  svc.set("/slow?key=SECRET-1", kvtest::delayed({200, "application/rss+xml", "<rss></rss>"}, 1500ms));
  // Four feeds, each failing in its own way: no such page, a refused connection, JSON without
  // items and a reply that is too slow.
  const std::string body = R"({"sources":[],"customFeeds":[)"
                           R"({"name":"Gone","url":")" + svc.base() + R"(/gone?key=SECRET-1"},)"
                           R"({"name":"Refused","url":"http://127.0.0.1:1/rss?token=SECRET-1"},)"
                           R"({"name":"Empty","url":")" + svc.base() + R"(/gone2?key=SECRET-1&x=1"},)"
                           R"({"name":"Slow","url":")" + svc.base() + R"(/slow?key=SECRET-1"}]})";
  svc.set("/gone2?key=SECRET-1&x=1", {200, "application/json", R"({"other":[]})"});
  // The server runs in this process, so its log goes to the same stderr. The capture has to
  // surround the PUT, which does the fetching.
  testing::internal::CaptureStderr();
  auto r = server.send_json("PUT", "/api/settings/news", body);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  // The failures come in the order of the feeds, each under its feed's name. All of them failed,
  // so there is no prefix.
  EXPECT_EQ(at(at(parse(r.body), "news"), "reason").as_string(),
            "Gone: HTTP 404；Refused: 网络请求失败；Empty 无可解析条目；Slow: 请求超时");
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
  EXPECT_EQ(server.get("/api/news").body.find("SECRET"), std::string::npos);
  EXPECT_EQ(server.get("/api/health").body.find("SECRET"), std::string::npos);
  // A refused address is named by the feed, not by its address.
  auto refused = server.send_json(
      "PUT", "/api/settings/news", R"({"customFeeds":[{"name":"Plain","url":"http://feeds.example/rss?key=SECRET-2"}]})");
  // Plain http is allowed only for local addresses, so this is refused before any fetch.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"ok":false,"message":"自定义源「Plain」地址无效（仅允许 https:// 或本机地址）"})");
}

// When several settings are wrong only one message is given, so the order of the checks can be
// seen from outside and is fixed here.
TEST_F(NewsHttp, SettingsAreCheckedInOrderAndMissingKeysTakeDefaults) {
  TestServer server(kvtest::online_server());
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string feed = R"({"name":"a","url":"https://a.example/"})";
  // Several bodies break a later rule too, and the earlier one must win. The first has an unknown
  // source and five feeds, and the source is reported; "HN" also shows that names are compared
  // with their case. In the third, a fifth feed without a name is reported as one too many. 31 and
  // 4 lie just outside their ranges.
  const std::vector<Case> cases = {
      {R"({"sources":["HN"],"customFeeds":[)" + feed + "," + feed + "," + feed + "," + feed + "," + feed + "]}",
       "不支持的新闻源「HN」（可选：aihot / aihot_selected / hn / v2ex）"},
      {R"({"sources":["hn","hn"]})", "新闻源「hn」重复"},
      {R"({"customFeeds":[)" + feed + "," + feed + "," + feed + "," + feed + R"(,{"name":"","url":""}]})",
       "自定义订阅源最多 4 个"},
      {R"({"customFeeds":[{"name":"a\tb","url":"https://a.example/"}]})", "自定义源名称需为 1 ~ 16 个有效字符"},
      {R"({"sources":[],"customFeeds":[]})", "请至少启用一个新闻源或自定义订阅源"},
      {R"({"mode":"ticker","speed":"warp"})", "展示模式必须是 marquee 或 carousel"},
      {R"({"speed":"warp"})", "滚动速度必须是 slow、normal 或 fast"},
      {R"({"rotateSecs":31})", "轮播间隔需在 4 ~ 30 秒之间"},
      {R"({"maxItems":4})", "条数上限需在 5 ~ 40 之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = server.send_json("PUT", "/api/settings/news", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok":false,"message":")" + c.message + "\"}");
  }
  // A fraction where a whole number belongs, or a repeated key, fails while the body is read and
  // gives 422, before the checks above with their 400.
  EXPECT_EQ(server.send_json("PUT", "/api/settings/news", R"({"rotateSecs":8.5})").status, 422);
  EXPECT_EQ(server.send_json("PUT", "/api/settings/news", R"({"mode":"marquee","mode":"carousel"})").status, 422);
  // None of the refused settings caused a fetch.
  EXPECT_TRUE(svc.requests().empty());

  // A PUT replaces the settings as a whole. The second one names only the mode, so the sources and
  // "fast" from the first go back to their defaults.
  ASSERT_EQ(server.send_json("PUT", "/api/settings/news", R"({"sources":["v2ex"],"speed":"fast"})").status, 200);
  ASSERT_EQ(server.send_json("PUT", "/api/settings/news", R"({"mode":"carousel"})").status, 200);
  EXPECT_EQ(server.get("/api/settings/news").body,
            R"({"sources":["aihot","hn","v2ex"],"customFeeds":[],"mode":"carousel","speed":"normal","rotateSecs":8,"maxItems":20})");
}

// The loop fetches only when someone can see the result: a custom screen named news-ticker has to
// be placed first.
TEST_F(NewsHttp, LoopRefreshesOnlyWhileANewsScreenIsPlaced) {
  TestServer server(kvtest::online_server());
  // Declared after the server, so it is destroyed before the server it works on.
  kvtest::BackgroundLoop loop(server, kv::news::spawn_news_refresh_loop);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.requests().empty());

  // The UI has to be connected before the screen is placed, or the first custom.data could be sent
  // with nobody listening.
  WsClient ui(server.port(), "/ws/ui");
  ASSERT_TRUE(ui.recv_type("dock.snapshot"));
  kvtest::place_custom_screens(server, {"news-ticker"});
  // The loop notices the new screen in its own time, so up to five seconds are allowed.
  auto data = ui.recv_type("custom.data", 5000ms);
  ASSERT_TRUE(data);
  Value msg = parse(*data);
  EXPECT_EQ(at(msg, "customId").as_string(), "news-ticker");
  EXPECT_EQ(item_ids(at(msg, "data")), (std::vector<std::string>{"hn-9", "hn-10", "v2ex-2"}));
  EXPECT_EQ(svc.requests().size(), 3u);
  auto feeds = kvtest::active_feeds(server);
  EXPECT_NE(std::find(feeds.begin(), feeds.end(), "news-ticker"), feeds.end());
  Value state = parse(server.get("/api/state").body);
  // The pushed data and the state endpoint must agree: a client that connects later reads the same
  // items from the snapshot.
  EXPECT_EQ(at(at(at(at(state, "customScreens"), "news-ticker"), "data"), "news"), at(msg, "data"));

  // More turns of the loop within the ten fresh minutes must not fetch again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc.requests().size(), 3u);
  // Without the screen the feed leaves the active list. This too waits for the loop, so the check
  // polls.
  kvtest::place_custom_screens(server, {});
  EXPECT_TRUE(kvtest::wait_until([&] {
    auto f = kvtest::active_feeds(server);
    return std::find(f.begin(), f.end(), "news-ticker") == f.end();
  }));
}
