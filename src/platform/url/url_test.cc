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

  // "host:port" without "//" is a scheme and an opaque rest (RFC 3986 section 3).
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

TEST(parse, RefusesQuotingTheAddressAndNamingTheFault) {
  const std::pair<const char*, const char*> rows[] = {
      {":foo", R"(invalid URL ":foo": missing scheme before ":")"},
      {"http://a b.com/", R"(invalid URL "http://a b.com/": invalid character " " in host name)"},
      {"http://[::1/", R"(invalid URL "http://[::1/": missing ']' in host)"},
      {"http://h:port/", R"(invalid URL "http://h:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(invalid URL "http://h/%zz": bad percent escape "%zz")"},
      {"http://h/%4", R"(invalid URL "http://h/%4": bad percent escape "%4")"},
      {"http://%41/", R"(invalid URL "http://%41/": percent escape "%41" not allowed in a host)"},
      {"1a:b", R"(invalid URL "1a:b": first path segment cannot contain a colon)"},
      {"http://h/\n", R"(invalid URL "http://h/\n": control character in URL)"},
      {"http://a\"b@h/",
       R"(invalid URL "http://a\"b@h/": invalid character in the user name or password)"},
      {"http://h/#%zz", R"(invalid URL "http://h/#%zz": bad percent escape "%zz")"},
  };
  for (const auto& [in, want] : rows) {
    auto u = parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text, want);
  }
}

}  // namespace
}  // namespace bugdrop::url
