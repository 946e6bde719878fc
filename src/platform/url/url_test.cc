#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace bugdrop::url {
namespace {

TEST(parse, SplitsIntoGoFieldsAndWritesBack) {
  struct row {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* out;  // String()
  };
  const row rows[] = {
      {"http://127.0.0.1:8080/api/v4/", "http", "127.0.0.1:8080", "/api/v4/", "", "",
       "http://127.0.0.1:8080/api/v4/"},
      {"HTTPS://Example.com", "https", "Example.com", "", "", "", "https://Example.com"},
      {"https://x/a%2Fb?q=1&r", "https", "x", "/a/b", "/a%2Fb", "q=1&r", "https://x/a%2Fb?q=1&r"},
      {"http://x/a b", "http", "x", "/a b", "/a b", "", "http://x/a%20b"},
      {"http://x/a%20b", "http", "x", "/a b", "", "", "http://x/a%20b"},
      {"http://[::1]:9/p", "http", "[::1]:9", "/p", "", "", "http://[::1]:9/p"},
      {"/", "", "", "/", "", "", "/"},
      {"", "", "", "", "", "", ""},
      {"/api/v4/", "", "", "/api/v4/", "", "", "/api/v4/"},
      {"gitlab.example.com/", "", "", "gitlab.example.com/", "", "", "gitlab.example.com/"},
      {"file:///tmp/x", "file", "", "/tmp/x", "", "", "file:///tmp/x"},
      {"http:/x", "http", "", "/x", "", "", "http:/x"},
      {"//h/p", "", "h", "/p", "", "", "//h/p"},
      {"*", "", "", "*", "", "", "*"},
  };
  for (const row& r : rows) {
    auto u = parse(r.in);
    ASSERT_TRUE(u) << r.in << ": " << u.error().text;
    EXPECT_EQ(u->scheme, r.scheme) << r.in;
    EXPECT_EQ(u->host, r.host) << r.in;
    EXPECT_EQ(u->path, r.path) << r.in;
    EXPECT_EQ(u->raw_path, r.raw_path) << r.in;
    EXPECT_EQ(u->raw_query, r.query) << r.in;
    EXPECT_EQ(u->String(), r.out) << r.in;
  }
}

TEST(parse, UserinfoOpaqueQueryAndFragment) {
  auto u = parse("https://me:p%40ss@h.example/x?#top%21");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user.username, "me");
  EXPECT_EQ(u->user.password, "p@ss");
  EXPECT_TRUE(u->force_query);
  EXPECT_EQ(u->fragment, "top!");
  EXPECT_EQ(u->String(), "https://me:p%40ss@h.example/x?#top%21");
  EXPECT_EQ(u->redacted(), "https://me:xxxxx@h.example/x?#top%21");
  EXPECT_EQ(u->hostname(), "h.example");
  EXPECT_EQ(u->port(), "");

  auto m = parse("mailto:dev@example.com");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opaque, "dev@example.com");
  EXPECT_EQ(m->String(), "mailto:dev@example.com");

  // "host:port" without "//" is a scheme and an opaque rest, as in Go.
  auto hp = parse("localhost:8080/x");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->scheme, "localhost");
  EXPECT_EQ(hp->opaque, "8080/x");

  auto v6 = parse("http://[fe80::1%25eth0]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[fe80::1%eth0]:8080");
  EXPECT_EQ(v6->hostname(), "fe80::1%eth0");
  EXPECT_EQ(v6->port(), "8080");
}

TEST(parse, RefusesWithGoTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://a\"b@h/", R"(parse "http://a\"b@h/": net/url: invalid userinfo)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : rows) {
    auto u = parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text, want);
  }
}

TEST(quote, EscapesLikeGo) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\t\r\n\x01\x7f"), R"("\t\r\n\x01\x7f")");
  EXPECT_EQ(quote("gr\xc3\xbc\xc3"), "\"gr\xc3\xbc\\xc3\"");
}

}  // namespace
}  // namespace bugdrop::url
