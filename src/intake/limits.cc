/*
 * Decides whether a submission may go on and under which client address it is counted.
 * intakeLimitsFrom turns the configuration into an intakeLimits; clientKey then reduces a request
 * to a string, and rateLimiter::admit charges that string one token from its own bucket and one
 * from the global bucket. Addresses are held as 16 bytes, IPv4 in its mapped form, so one prefix
 * comparison serves both families. The caller passes the time in, and the table, buckets and log
 * times of a limiter are shared under one mutex.
 */
#include "intake/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/strings.h"
#include "platform/url/host_port.h"

namespace bugdrop::intake {

Result<rate> parseRate(std::string_view text) {
  auto bad = [&] {
    return fail("\"" + std::string(text) + "\" is not a rate such as 30/m (per s, m or h)");
  };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view count = text.substr(0, slash);
  std::string_view unit = text.substr(slash + 1);
  rate out;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), out.count);
  // from_chars also reads "inf" and "nan". The first is caught by isinf, the second by the form
  // !(count > 0), which holds for NaN. The end check refuses leftovers, as in "30x/m".
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() ||
      !(out.count > 0) || std::isinf(out.count)) {
    return bad();
  }
  if (unit == "s") {
    out.period = std::chrono::seconds(1);
  } else if (unit == "m") {
    out.period = std::chrono::minutes(1);
  } else if (unit == "h") {
    out.period = std::chrono::hours(1);
  } else {
    return bad();
  }
  return out;
}

std::optional<limitClock::duration> tokenBucket::take(limitClock::time_point now) {
  // Refills on demand from the time gone since the last refill. Threads may read the clock in one
  // order and get here in another; an earlier now adds nothing and leaves last_ alone, so no span
  // is credited twice.
  if (now > last_) {
    std::chrono::duration<double> gone = now - last_;
    tokens_ = std::min(capacity_, tokens_ + gone.count() * per_second_);
    last_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return std::nullopt;
  }
  // With 0.5 tokens and 0.5 gained a second, (1 - 0.5) / 0.5 gives 1 s. A refusal takes nothing,
  // so trying again does not lengthen the wait.
  std::chrono::duration<double> wait((1 - tokens_) / per_second_);
  return std::chrono::duration_cast<limitClock::duration>(wait);
}

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

// Rounds up, since a client sent back too early would be refused again: 1.2 s becomes 2. The
// result stays between 1 and 86400, one day.
int wholeSeconds(limitClock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, 24 * 3600));
}

// The time moves only when a line is due, so the minute runs from the last logged refusal. Under
// steady refusals that still gives a line a minute.
bool dueForLog(std::optional<limitClock::time_point>& logged, limitClock::time_point now) {
  if (logged && now - *logged < kLogEvery) return false;
  logged = now;
  return true;
}

}  // namespace

rateLimiter::rateLimiter(limitSettings s) : settings_(s) {
  if (settings_.per_client && settings_.burst <= 0) settings_.burst = settings_.per_client->count;
  // With a limit of 0, admit would call back() on an empty list for the first client.
  if (settings_.max_clients == 0) settings_.max_clients = 1;
}

admission rateLimiter::admit(const std::string& key, limitClock::time_point now) {
  std::lock_guard lock(mu_);
  client* c = nullptr;
  if (settings_.per_client) {
    if (auto it = index_.find(key); it != index_.end()) {
      // splice relinks the node without copying it, so the iterator and the key view in index_
      // stay valid. Refused clients move to the front too.
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      if (lru_.size() >= settings_.max_clients) {
        // The index key is a view into the node's string, so it has to go before the node does.
        index_.erase(lru_.back().key);
        lru_.pop_back();
      }
      lru_.push_front(client{
          key, tokenBucket(settings_.burst, settings_.per_client->perSecond(), now), std::nullopt});
      // Keyed by the node's own copy of the string; a view of the key argument would dangle once
      // the caller's string is gone.
      index_.emplace(lru_.front().key, lru_.begin());
    }
    c = &lru_.front();
    // The client's bucket is asked first, so a client over its own rate never draws on the tokens
    // shared by all.
    if (auto wait = c->bucket.take(now)) {
      return {limitVerdict::client_rate, wholeSeconds(*wait), dueForLog(c->logged, now)};
    }
  }
  if (settings_.global) {
    if (!global_) global_.emplace(settings_.global->count, settings_.global->perSecond(), now);
    if (auto wait = global_->take(now)) {
      // Refused for all: this client's own allowance is not spent on it.
      if (c != nullptr) c->bucket.giveBack();
      return {limitVerdict::global_rate, wholeSeconds(*wait), dueForLog(global_logged_, now)};
    }
  }
  return {};
}

std::size_t rateLimiter::clients() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

namespace {

std::optional<std::array<uint8_t, 16>> parseAddress(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(a.begin(), a.begin() + 12, kMapped);
}

bool contains(const network& n, const std::array<uint8_t, 16>& a) {
  int bits = n.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.bytes[i] & mask)) return false;
  }
  return true;
}

bool trustedPeer(const std::vector<network>& trusted, const std::array<uint8_t, 16>& a) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const network& n) { return contains(n, a); });
}

std::string keyOf(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN];
  if (isV4(a)) {
    inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
    return buf;
  }
  // Clearing the low 8 bytes gives all addresses of a /64 one key: 2001:db8:1:2:3:4:5:6 becomes
  // "2001:db8:1:2::/64".
  std::array<uint8_t, 16> net{};
  std::copy(a.begin(), a.begin() + 8, net.begin());
  inet_ntop(AF_INET6, net.data(), buf, sizeof buf);
  return std::string(buf) + "/64";
}

// The address of one hop as a proxy header gives it: a bare address, an address with
// a port ("192.0.2.1:4711", "[2001:db8::1]:4711"), quoted in Forwarded.
std::optional<std::array<uint8_t, 16>> hopAddress(std::string_view hop) {
  hop = trimBlanks(hop);
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"') {
    hop = hop.substr(1, hop.size() - 2);
  }
  // The whole text is tried first because a bare IPv6 address has colons that do not mark a port.
  if (auto a = parseAddress(hop)) return a;
  if (hop.size() >= 2 && hop.front() == '[' && hop.back() == ']') {
    return parseAddress(hop.substr(1, hop.size() - 2));
  }
  if (auto hp = url::splitHostPort(hop)) return parseAddress(hp->host);
  return std::nullopt;
}

// The "for" values of Forwarded elements, in order ("for=192.0.2.60;proto=http, ...").
std::vector<std::string_view> forwardedFor(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::string_view found;
    while (!element.empty()) {
      std::size_t semi = element.find(';');
      std::string_view pair = trimBlanks(element.substr(0, semi));
      element = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
      if (pair.size() > 4 && equalFold(pair.substr(0, 4), "for=")) found = pair.substr(4);
    }
    // An element without "for" still adds an empty entry, so the hops to its left do not move up
    // next to the proxy.
    out.push_back(found);
  }
  return out;
}

// Keeps empty entries: "a," gives "a" and "", and an empty value gives one empty entry.
std::vector<std::string_view> splitCommas(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = value.find(',');
    out.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<network> parseNetwork(std::string_view text) {
  auto bad = [&] { return fail("\"" + std::string(text) + "\" is not an address or network"); };
  std::string_view address = text;
  std::optional<int> prefix;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int p = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bad();
    prefix = p;
  }
  auto a = parseAddress(address);
  if (!a) return bad();
  network n{.bytes = *a, .prefix = 128};
  if (prefix) {
    int most = address.find(':') == std::string_view::npos ? 32 : 128;
    if (*prefix < 0 || *prefix > most) return bad();
    n.prefix = most == 32 ? *prefix + 96 : *prefix;
  }
  return n;
}

std::string clientKey(const http::request& r, const std::vector<network>& trusted) {
  auto peer_host = url::splitHostPort(r.RemoteAddr);
  auto peer = parseAddress(peer_host ? std::string_view(peer_host->host) : r.RemoteAddr);
  // A peer that does not parse as an address is keyed by its raw text, and its headers are not
  // read.
  if (!peer) return r.RemoteAddr;
  if (trusted.empty() || !trustedPeer(trusted, *peer)) return keyOf(*peer);

  // Every field line of the header, in order, as one list.
  std::vector<std::string_view> hops;
  for (std::string_view line : r.Header.values("X-Forwarded-For")) {
    for (std::string_view hop : splitCommas(line)) hops.push_back(hop);
  }
  // Forwarded is read only when there is no X-Forwarded-For entry at all; the two lists are never
  // mixed.
  if (hops.empty()) {
    for (std::string_view line : r.Header.values("Forwarded")) {
      for (std::string_view hop : forwardedFor(line)) hops.push_back(hop);
    }
  }
  // From the right, each hop was written by the trusted proxy after it; the first one
  // that is not itself trusted is the client. A hop that is no address ("unknown",
  // garbage) ends the walk at the last proxy that could be believed.
  std::array<uint8_t, 16> client = *peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = hopAddress(*it);
    if (!hop) break;
    client = *hop;
    if (!trustedPeer(trusted, client)) break;
  }
  return keyOf(client);
}

Result<std::unique_ptr<intakeLimits>> intakeLimitsFrom(const config& cfg) {
  // Trusted proxies alone set no limit, so they are not even parsed here. A negative upload count
  // passes this line and is refused below.
  if (cfg.IntakeRateLimit.empty() && cfg.MaxConcurrentUploads == 0) return nullptr;
  auto out = std::make_unique<intakeLimits>();
  if (cfg.MaxConcurrentUploads < 0) return fail("max_concurrent_uploads: must not be negative");
  out->max_uploads = cfg.MaxConcurrentUploads;
  for (const std::string& proxy : cfg.TrustedProxies) {
    auto n = parseNetwork(proxy);
    if (!n) return fail("trusted_proxies: " + n.error().text);
    out->trusted.push_back(*n);
  }
  if (cfg.IntakeRateLimit.empty()) return out;
  limitSettings settings;
  for (const auto& [key, value] : cfg.IntakeRateLimit) {
    if (key == "per_client" || key == "global") {
      auto r = parseRate(value);
      if (!r) return fail("intake_rate_limit: " + key + ": " + r.error().text);
      (key == "global" ? settings.global : settings.per_client) = *r;
    } else if (key == "burst") {
      double burst = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), burst);
      // take needs a whole token, which a bucket smaller than 1 could never hold. NaN fails burst
      // >= 1 and is refused as well.
      if (ec != std::errc() || end != value.data() + value.size() || !(burst >= 1) ||
          std::isinf(burst)) {
        return fail("intake_rate_limit: burst: \"" + value + "\" is not a number of 1 or more");
      }
      settings.burst = burst;
    } else {
      return fail("intake_rate_limit: unknown key \"" + key + "\" (per_client, burst, global)");
    }
  }
  // A burst on its own sets no rate, so rates stays null.
  if (settings.per_client || settings.global) {
    out->rates = std::make_unique<rateLimiter>(settings);
  }
  return out;
}

}  // namespace bugdrop::intake
