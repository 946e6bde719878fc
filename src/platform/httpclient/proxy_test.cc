#include "platform/httpclient/proxy.h"

#include <gtest/gtest.h>

namespace bugdrop::httpclient {
namespace {

TEST(proxyFor, ChoosesByGoEnvironmentRules) {
  const proxyEnvironment both{.http_proxy = "http://plain.proxy:3128",
                              .https_proxy = "127.0.0.1:8443"};
  const proxyEnvironment exceptions{
      .http_proxy = "http://p:1",
      .https_proxy = "http://p:1",
      .no_proxy =
          " Internal.Example , .corp.example,*.lab.example, 10.0.0.0/8, 192.0.2.7, "
          "[2001:db8::1]:8443, gitlab.example:8080, fd00::/8"};
  struct row {
    const proxyEnvironment& env;
    const char* target;
    const char* want;
  };
  const row rows[] = {
      // The scheme picks the variable; a value without a scheme is taken as http.
      {both, "https://api.github.com/repos", "http://127.0.0.1:8443"},
      {both, "http://hooks.example/x", "http://plain.proxy:3128"},
      // Loopback and localhost never go through a proxy.
      {both, "https://127.0.0.1:9/x", ""},
      {both, "http://127.3.4.5/x", ""},
      {both, "http://[::1]:80/x", ""},
      {both, "http://localhost:8080/x", ""},
      {both, "http://LOCALHOST/x", ""},
      // NO_PROXY: domains with their subdomains, leading "." or "*." subdomains only,
      // IP literals, CIDR ranges, ports.
      {exceptions, "https://internal.example/", ""},
      {exceptions, "https://git.internal.example/", ""},
      {exceptions, "https://notinternal.example/", "http://p:1"},
      {exceptions, "https://corp.example/", "http://p:1"},
      {exceptions, "https://a.corp.example/", ""},
      {exceptions, "https://lab.example/", "http://p:1"},
      {exceptions, "https://x.lab.example/", ""},
      {exceptions, "http://10.1.2.3/", ""},
      {exceptions, "http://11.1.2.3/", "http://p:1"},
      {exceptions, "http://192.0.2.7:9/", ""},
      {exceptions, "https://[2001:db8::1]:8443/", ""},
      {exceptions, "https://[2001:db8::1]/", "http://p:1"},
      {exceptions, "http://[fd12::5]/", ""},
      {exceptions, "http://gitlab.example:8080/", ""},
      {exceptions, "http://gitlab.example/", "http://p:1"},
  };
  for (const row& r : rows) {
    auto u = url::parse(r.target);
    ASSERT_TRUE(u) << r.target;
    EXPECT_EQ(proxyFor(r.env, *u), r.want) << r.target;
  }
}

TEST(proxyFor, ProxyValueForms) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"localhost:3128", "http://localhost:3128"},
      {"https://me:s%40cret@proxy.example:443/ignored?x", "https://me:s%40cret@proxy.example:443"},
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"http://", ""},
  };
  auto target = url::parse("https://api.github.com/");
  ASSERT_TRUE(target);
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(proxyFor({.https_proxy = value}, *target), want) << value;
  }
  EXPECT_EQ(proxyFor({.https_proxy = "p:1", .no_proxy = "*"}, *target), "");
  // Under CGI a client can set HTTP_PROXY through its "Proxy:" header.
  auto plain = url::parse("http://hooks.example/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(proxyFor({.http_proxy = "p:1", .cgi = true}, *plain), "");
}

}  // namespace
}  // namespace bugdrop::httpclient
