/*
 * Checks rate parsing, the limiter, the choice of client address and network parsing through their
 * public functions. The limiter tests pass made-up times to admit instead of sleeping, so each
 * expected wait follows from the rate by arithmetic. The address tests build requests with a peer
 * and proxy headers and compare the resulting key.
 */
#include "intake/limits.h"

#include <gtest/gtest.h>

namespace bugdrop::intake {
namespace {

using namespace std::chrono_literals;

// Leaves max_clients at its default, far above what the tests reach unless they lower it. A burst
// of 0 stands for one period's count.
limitSettings settings(std::optional<rate> per_client, double burst, std::optional<rate> global) {
  limitSettings s;
  s.per_client = per_client;
  s.burst = burst;
  s.global = global;
  return s;
}

TEST(parseRate, ReadsCountAndPeriod) {
  struct testCase {
    const char* text;
    double per_second;  // 0: refused
  };
  // "30/m" is 30 / 60 = 0.5 a second. "30/m " is refused because the unit is compared whole,
  // trailing blank included.
  const testCase cases[] = {
      {"30/m", 0.5}, {"50/s", 50}, {"3600/h", 1}, {"0.5/s", 0.5}, {"30", 0},    {"30/d", 0},
      {"/m", 0},     {"0/s", 0},   {"-1/s", 0},   {"x/s", 0},     {"30/m ", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    auto r = parseRate(c.text);
    if (c.per_second == 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_DOUBLE_EQ(r->perSecond(), c.per_second) << c.text;
    }
  }
}

TEST(rateLimiter, BurstThenRefusalThenRecovery) {
  const auto t0 = limitClock::time_point{} + 1000s;
  // A bucket of 3 that gains 30 / 60 = 0.5 tokens a second.
  rateLimiter limiter(settings(rate{30, 60s}, 3, std::nullopt));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.admit("192.0.2.1", t0).verdict, limitVerdict::admitted) << i;
  }
  admission refused = limiter.admit("192.0.2.1", t0);
  EXPECT_EQ(refused.verdict, limitVerdict::client_rate);
  EXPECT_EQ(refused.retry_after, 2);  // one token per 2 s
  EXPECT_TRUE(refused.log);
  // Refused again within the minute: counted, not logged again.
  admission again = limiter.admit("192.0.2.1", t0 + 1s);
  // One second has brought the bucket to 0.5 tokens, so the other half is 1 s away.
  EXPECT_EQ(again.verdict, limitVerdict::client_rate);
  EXPECT_EQ(again.retry_after, 1);
  EXPECT_FALSE(again.log);
  // Another client has its own bucket.
  EXPECT_EQ(limiter.admit("192.0.2.2", t0 + 1s).verdict, limitVerdict::admitted);
  // One token back after 2 s, then refused again; the full burst after 6 s.
  EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 2s).verdict, limitVerdict::admitted);
  // The single token gained since t0 went to the call before; the refusal between them took none.
  EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 2s).verdict, limitVerdict::client_rate);
  // 58 s would bring 29 tokens, but the bucket stops at 3, so exactly three pass.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 60s).verdict, limitVerdict::admitted) << i;
  }
  // A minute after its last line, a refusal is logged again.
  admission later = limiter.admit("192.0.2.1", t0 + 60s);
  EXPECT_EQ(later.verdict, limitVerdict::client_rate);
  // The last logged refusal was at t0. Exactly 60 s later is no longer less than the minute, so a
  // line is due.
  EXPECT_TRUE(later.log);
  // Refused with 0.5 tokens, one second after the last logged line.
  EXPECT_FALSE(limiter.admit("192.0.2.1", t0 + 61s).log);
}

TEST(rateLimiter, GlobalBucketRefusesEveryoneWithoutSpendingTheirOwn) {
  const auto t0 = limitClock::now();
  // Each client may send 2 an hour, with a bucket of 2 since burst is 0; all clients together 2 a
  // second.
  rateLimiter limiter(settings(rate{2, 1h}, 0, rate{2, 1s}));
  EXPECT_EQ(limiter.admit("a", t0).verdict, limitVerdict::admitted);
  EXPECT_EQ(limiter.admit("b", t0).verdict, limitVerdict::admitted);
  // a and b have emptied the global bucket. c passes its own bucket first and is then stopped by
  // the global one.
  admission refused = limiter.admit("c", t0);
  EXPECT_EQ(refused.verdict, limitVerdict::global_rate);
  // The next global token is 0.5 s away, which rounds up to 1.
  EXPECT_EQ(refused.retry_after, 1);
  // c's own two were given back: both pass once the global bucket refills.
  EXPECT_EQ(limiter.admit("c", t0 + 1s).verdict, limitVerdict::admitted);
  EXPECT_EQ(limiter.admit("c", t0 + 1s).verdict, limitVerdict::admitted);
  // The global bucket has refilled by now, but c has spent its two and gains only 2 / 3600 of a
  // token a second.
  EXPECT_EQ(limiter.admit("c", t0 + 2s).verdict, limitVerdict::client_rate);
}

TEST(rateLimiter, TableKeepsTheMostRecentClientsOnly) {
  const auto t0 = limitClock::now();
  // One token an hour makes the verdict show whether a client is remembered: a known one is
  // refused, a forgotten one admitted.
  limitSettings bounded = settings(rate{1, 1h}, 0, std::nullopt);
  bounded.max_clients = 100;
  rateLimiter limiter(bounded);
  EXPECT_EQ(limiter.admit("kept", t0).verdict, limitVerdict::admitted);
  for (int i = 0; i < 1000; ++i) {
    (void)limiter.admit("flood-" + std::to_string(i), t0);
    // "kept" stays recent, so the flood only pushes out its own addresses.
    if (i % 50 == 0) {
      // Looked up every 50 new addresses in a table of 100, "kept" never gets to the back. The
      // refusal proves its empty bucket is still there.
      EXPECT_EQ(limiter.admit("kept", t0).verdict, limitVerdict::client_rate);
    }
  }
  EXPECT_EQ(limiter.clients(), 100u);
  // An address pushed out comes back with a full bucket.
  EXPECT_EQ(limiter.admit("flood-0", t0).verdict, limitVerdict::admitted);
  // The newest flood address is still in the table; taking flood-0 back in pushed out only the
  // oldest entry.
  EXPECT_EQ(limiter.admit("flood-999", t0).verdict, limitVerdict::client_rate);
}

TEST(clientKey, ProxyHeadersCountOnlyFromTrustedPeers) {
  std::vector<network> trusted;
  for (const char* n : {"127.0.0.1/32", "10.0.0.0/8", "2001:db8:aa::/48"}) {
    auto parsed = parseNetwork(n);
    ASSERT_TRUE(parsed) << n;
    trusted.push_back(*parsed);
  }
  struct testCase {
    const char* peer;
    // A list of pairs, not a map, because a header may come twice and the order of its lines
    // matters.
    std::vector<std::pair<const char*, const char*>> headers;
    const char* key;
  };
  // clang-format off
  const testCase cases[] = {
      {"198.51.100.7:5000", {}, "198.51.100.7"},
      // A forged header from a peer that is not a trusted proxy is ignored.
      {"198.51.100.7:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "198.51.100.7"},
      {"198.51.100.7:5000", {{"Forwarded", "for=203.0.113.9"}}, "198.51.100.7"},
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // The client may prepend anything; the rightmost untrusted entry counts.
      {"127.0.0.1:5000", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9, 10.1.2.3"}}, "203.0.113.9"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9, garbage"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9:4711"}}, "203.0.113.9"},
      {"127.0.0.1:5000", {{"Forwarded", "for=1.1.1.1, for=203.0.113.9;proto=https;by=10.0.0.1"}},
       "203.0.113.9"},
      {"127.0.0.1:5000", {{"Forwarded", "For=\"[2001:db8:cafe::17]:4711\""}}, "2001:db8:cafe::/64"},
      {"127.0.0.1:5000", {{"Forwarded", "for=\"[2001:db8:cafe::17]\""}}, "2001:db8:cafe::/64"},
      {"127.0.0.1:5000", {{"Forwarded", "for=unknown"}}, "127.0.0.1"},
      // X-Forwarded-For wins: a proxy that sets it passes a client's Forwarded on unread.
      {"127.0.0.1:5000", {{"Forwarded", "for=1.1.1.1"}, {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"[2001:db8:aa::1]:5000", {{"X-Forwarded-For", "2001:db8:1:2:3:4:5:6"}}, "2001:db8:1:2::/64"},
      {"[2001:db8:bb::1]:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "2001:db8:bb::/64"},
      {"[::ffff:10.0.0.1]:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new request for each case, so no header carries over to the next.
    http::request r;
    r.RemoteAddr = c.peer;
    for (const auto& [name, value] : c.headers) r.Header.add(name, value);
    EXPECT_EQ(clientKey(r, trusted), c.key) << c.peer << " " << c.headers.size();
  }
  http::request r;
  r.RemoteAddr = "127.0.0.1:5000";
  r.Header.add("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(clientKey(r, {}), "127.0.0.1") << "no trusted proxies: the peer counts";
}

TEST(parseNetwork, RefusesWhatIsNoNetwork) {
  // "10.0.0/8" fails as an address, since inet_pton wants all four parts. "-1" does read as a
  // number and is stopped by the range check.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "::/129", "localhost",
                          "10.0.0.0/8x", "10.0.0.0/-1"}) {
    EXPECT_FALSE(parseNetwork(bad)) << bad;
  }
  auto single = parseNetwork("192.0.2.1");
  ASSERT_TRUE(single);
  // 128 for IPv4 too: the prefix covers the mapped 16-byte form, so only this one address matches.
  EXPECT_EQ(single->prefix, 128);
}

}  // namespace
}  // namespace bugdrop::intake
