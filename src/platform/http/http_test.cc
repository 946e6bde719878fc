/*
 * Pins down the header map, target parsing, path escaping, query lookup and the ready-made replies
 * by comparing exact strings. The pure helpers mostly run over tables of input and expected
 * output, with the input streamed into the failure message so that a failing row can be told from
 * its neighbours. Replies go to a fixture::responseRecorder, whose status, headers and body are
 * then read back. Requests are built by hand with just the fields the call under test needs.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/response_recorder.h"

namespace bugdrop::http {
namespace {

TEST(headers, LookupIgnoresCaseAndKeepsEveryLine) {
  headers h;
  h.add("Accept", "a");
  h.add("X-Thing", "1");
  h.add("accept", "b");
  // value() yields the first line of the name, so "b" stays hidden; values() finds both although
  // X-Thing stands between them.
  EXPECT_EQ(h.value("ACCEPT"), "a");
  EXPECT_EQ(h.values("Accept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(h.has("Missing"));
  // A missing name reads as an empty string, so value() cannot tell it from an empty field; has()
  // can.
  EXPECT_EQ(h.value("Missing"), "");

  // set() replaces every line of the name in the place of the first one.
  h.set("ACCEPT", "c");
  // ASSERT because the next lines index into the fields. Of three lines the second Accept is gone,
  // and X-Thing keeps index 1.
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].value, "c");
  EXPECT_EQ(h.fields()[1].name, "X-Thing");
  h.remove("x-thing");
  EXPECT_EQ(h.fields().size(), 1u);
}

// A map cleared and filled again, with fewer, more, longer and shorter fields each
// time, and fields set and removed among them, holds exactly what came since it was
// cleared.
TEST(headers, ClearedMapHoldsOnlyWhatCameAfter) {
  headers h;
  // 1 after 3 leaves old fields to hide, 40 forces growth, 0 must show nothing, and 5 and 2 refill
  // a map that once held 40.
  for (std::size_t count : {3, 1, 40, 0, 5, 2}) {
    h.clear();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      // The count is part of the name, so a field left from an earlier round cannot pass for one
      // of this round.
      std::string name = "X-" + std::to_string(count) + "-" + std::to_string(i);
      // Some grow past a kept field's room, some past twice of it.
      std::string value(i % 3 == 0 ? 2000 : count * 4 + i, static_cast<char>('a' + i % 26));
      // Here set() meets a name not yet in the map and must append it just as add() would.
      if (i == 1) {
        h.set(name, value);
      } else {
        h.add(name, value);
      }
      expected.push_back(name + ": " + value);
    }
    if (count >= 3) {
      // A duplicate set away and a field removed leave the others in their order.
      h.add("x-" + std::to_string(count) + "-0", "again");
      // With count 3 the map now starts with X-3-0 and ends with x-3-0; set() writes "once" into
      // the first and drops the last.
      h.set("X-" + std::to_string(count) + "-0", "once");
      expected[0] = "X-" + std::to_string(count) + "-0: once";
      h.remove("X-" + std::to_string(count) + "-2");
      expected.erase(expected.begin() + 2);
    }
    std::vector<std::string> got;
    for (const auto& f : h.fields()) got.push_back(f.name + ": " + f.value);
    EXPECT_EQ(got, expected) << count;
  }
}

TEST(equalFold, ComparesAsciiCaseInsensitively) {
  EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFold("Content-Length", "Content-Lengt"));
  // Only letters fold; '-' and '_' stay different.
  EXPECT_FALSE(equalFold("a-b", "a_b"));
}

// RawPath depends on whether escaping the decoded path gives the target back. "/file%20name"
// decodes to "/file name" and escapes to the same text, so it stays empty; "/a%41" decodes to
// "/aA", which escapes to "/aA", so the original is kept.
TEST(parseRequestTarget, SplitsPathRawPathAndQuery) {
  struct Case {
    std::string method, target, path, raw_path, query;
    bool ok = true;
  } cases[] = {
      {"GET", "/a/b?x=1&y", "/a/b", "", "x=1&y"},
      {"GET", "/file%20name", "/file name", "", ""},
      // RawPath is kept only where it says something the decoded path cannot.
      {"GET", "/a%2Fb", "/a/b", "/a%2Fb", ""},
      {"GET", "/a%41", "/aA", "/a%41", ""},
      {"GET", "/a!b", "/a!b", "/a!b", ""},
      {"GET", "/a?b?c", "/a", "", "b?c"},
      {"GET", "//double", "//double", "", ""},
      {"GET", "http://example.com/x%20y?q", "/x y", "", "q"},
      {"GET", "http://example.com", "", "", ""},
      {"OPTIONS", "*", "*", "", ""},
      {"CONNECT", "example.com:443", "", "", ""},
      {"GET", "/a%zz", "", "", "", false},
      {"GET", "/a%2", "", "", "", false},
      {"GET", "relative/path", "", "", "", false},
  };
  for (const auto& c : cases) {
    request r;
    r.Method = c.method;
    r.Target = c.target;
    auto s = parseRequestTarget(r);
    ASSERT_EQ(s.has_value(), c.ok) << c.target;
    // A refused target ends its row here; what the call left in r is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(r.Path, c.path) << c.target;
    EXPECT_EQ(r.RawPath, c.raw_path) << c.target;
    EXPECT_EQ(r.RawQuery, c.query) << c.target;
  }
}

TEST(escaping, PathEscapeUnescapeAndEscapedPath) {
  EXPECT_EQ(escapePath("/home/user/file name?.txt"), "/home/user/file%20name%3F.txt");
  EXPECT_EQ(escapePath("/a:b@c;d,e=f&g+h$i~j"), "/a:b@c;d,e=f&g+h$i~j");
  // Each byte of a UTF-8 character is escaped on its own, in upper-case hex.
  EXPECT_EQ(escapePath("/\xC3\xA9!"), "/%C3%A9%21");
  // '+' stays a plus in a path, while queryValue below reads it as a blank.
  EXPECT_EQ(*unescapePath("/a+b%2fc"), "/a+b/c");
  // The error quotes just the bad escape, at most three characters, or what is left of it at the
  // end of the text.
  EXPECT_EQ(unescapePath("%zz/x").error().text, "invalid URL escape \"%zz\"");
  EXPECT_EQ(unescapePath("/x%4").error().text, "invalid URL escape \"%4\"");

  request r;
  r.Path = "/b c";
  r.RawPath = "/api/listing/b%20c";  // stale: Path was changed without it
  // RawPath decodes to "/api/listing/b c", which is not Path, so Path is escaped afresh.
  EXPECT_EQ(r.escapedPath(), "/b%20c");
  r.RawPath = "/b%20c";
  EXPECT_EQ(r.escapedPath(), "/b%20c");
  r.Path = "/a/b";
  r.RawPath = "/a%2Fb";
  // RawPath decodes to Path and is used, which keeps the encoded slash that escaping "/a/b" could
  // not bring back.
  EXPECT_EQ(r.escapedPath(), "/a%2Fb");
  r.RawPath = "/a%2Fb\"";  // not a faithful encoding
  EXPECT_EQ(r.escapedPath(), "/a/b");
}

TEST(queryValue, TakesTheFirstWellFormedValue) {
  // Keys are compared after decoding and with their case. A malformed value is passed over for the
  // next one, a pair holding ';' is dropped, and a missing key reads as empty.
  struct Case {
    std::string query, key, want;
  } cases[] = {
      {"a=1&b=2", "b", "2"},   {"a=1&a=2", "a", "1"},           {"a&b=2", "a", ""},
      {"x=%zz&x=3", "x", "3"}, {"q=a+b%20c", "q", "a b c"},     {"%61=5", "a", "5"},
      {"a=1;b=2", "a", ""},    {"format=tar.gz", "Format", ""}, {"", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
  EXPECT_EQ(queryValues("f=tar.gz&g=1&f=tar.gz", "f"),
            (std::vector<std::string>{"tar.gz", "tar.gz"}));
}

TEST(errorReply, ReplacesTypeAndLengthAndKeepsOtherHeaders) {
  fixture::responseRecorder w;
  w.header().set("Content-Length", "99");
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Security-Policy", "default-src 'none'");
  error(w, "Bad content-length", 400);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "Bad content-length\n");
  // The 18 bytes of the message and the newline added to it make 19, in place of the stale 99.
  EXPECT_EQ(w.header().value("Content-Length"), "19");
  EXPECT_EQ(w.header().value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header().value("Content-Security-Policy"), "default-src 'none'");

  fixture::responseRecorder nf;
  request r;
  notFound(nf, r);
  EXPECT_EQ(nf.status(), 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

TEST(redirect, ResolvesRelativeTargetsAgainstTheRequestPath) {
  // A relative url replaces what follows the last slash of the path: "../x" against "/a/b/c"
  // starts at "/a/b/" and climbs to "/a/x". A url with a scheme or a leading "//" goes out
  // unchanged, double slashes included.
  struct Case {
    std::string method, path, url, location;
  } cases[] = {
      {"GET", "/a/b/c", "d", "/a/b/d"},
      {"GET", "/a/b/c", "../x?y=1", "/a/x?y=1"},
      {"GET", "/a/b/", "./", "/a/b/"},
      {"GET", "/a/b/index.html", "./", "/a/b/"},
      {"GET", "/dir", "dir/", "/dir/"},
      {"GET", "/a//b", "/x//y/", "/x/y/"},
      {"GET", "/a", "http://example.com/x//y", "http://example.com/x//y"},
      {"GET", "/a", "//other/x", "//other/x"},
      {"GET", "/", "/caf\xC3\xA9", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    fixture::responseRecorder w;
    request r;
    r.Method = c.method;
    r.Path = c.path;
    redirect(w, r, c.url, 301);
    EXPECT_EQ(w.status(), 301) << c.url;
    EXPECT_EQ(w.header().value("Location"), c.location) << c.path << " + " << c.url;
  }
}

TEST(redirect, BodyOnlyForGetWithTheUrlHtmlEscaped) {
  request r;
  r.Path = "/";
  r.Method = "GET";
  fixture::responseRecorder get;
  redirect(get, r, "/a\"<b>&'", 302);
  EXPECT_EQ(get.header().value("Content-Type"), "text/html; charset=utf-8");
  // All five special characters become entities, so the quote does not end the href attribute; the
  // link text is the status text of 302.
  EXPECT_EQ(get.body, "<a href=\"/a&#34;&lt;b&gt;&amp;&#39;\">Found</a>.\n\n");

  r.Method = "HEAD";
  fixture::responseRecorder head;
  redirect(head, r, "/x", 301);
  EXPECT_EQ(head.header().value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // Neither type nor body for POST, whereas HEAD above still gets the type.
  r.Method = "POST";
  fixture::responseRecorder post;
  redirect(post, r, "/x", 301);
  EXPECT_FALSE(post.header().has("Content-Type"));
  EXPECT_EQ(post.body, "");

  // A type the handler chose already stays, and then no body is added.
  r.Method = "GET";
  fixture::responseRecorder typed;
  typed.header().set("Content-Type", "text/plain");
  redirect(typed, r, "/x", 301);
  EXPECT_EQ(typed.header().value("Content-Type"), "text/plain");
  EXPECT_EQ(typed.body, "");
}

TEST(statusText, KnownAndUnknownCodes) {
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(599), "");
}

}  // namespace
}  // namespace bugdrop::http
