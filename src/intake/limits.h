// Intake limits: token buckets per client address and one for all clients, which
// refuse a submission before its body is read, and the client address itself, taken
// from X-Forwarded-For or Forwarded only when the peer is a trusted proxy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::intake {

using limitClock = std::chrono::steady_clock;

// "N/s", "N/m" or "N/h": N submissions a second, minute or hour (N > 0).
struct rate {
  double count = 0;
  std::chrono::seconds period{1};
  double perSecond() const { return count / static_cast<double>(period.count()); }
};
[[nodiscard]] Result<rate> parseRate(std::string_view text);

// Holds up to capacity tokens and gains them at per_second; a submission takes one.
class tokenBucket {
 public:
  tokenBucket(double capacity, double per_second, limitClock::time_point now)
      : capacity_(capacity), per_second_(per_second), tokens_(capacity), last_(now) {}
  // Takes a token if one is there; otherwise yields how long until one will be.
  [[nodiscard]] std::optional<limitClock::duration> take(limitClock::time_point now);
  // Gives back a token taken by mistake.
  void giveBack() { tokens_ = std::min(capacity_, tokens_ + 1); }

 private:
  double capacity_;
  double per_second_;
  double tokens_;
  limitClock::time_point last_;
};

struct limitSettings {
  std::optional<rate> per_client;
  double burst = 0;            // the per-client bucket's size; 0: one period's count of per_client
  std::optional<rate> global;  // its bucket holds one period's count
  std::size_t max_clients = 100000;
};

enum class limitVerdict { admitted, client_rate, global_rate };

struct admission {
  limitVerdict verdict = limitVerdict::admitted;
  int retry_after = 0;  // whole seconds, at least 1, when refused
  bool log = false;     // the first refusal of this client (or of all) in a minute
};

// The buckets. The per-client table keeps the clients seen most recently; beyond
// max_clients the least recent one is forgotten, so a flood of addresses costs a
// bounded amount of memory (a forgotten client starts again with a full bucket).
class rateLimiter {
 public:
  explicit rateLimiter(limitSettings s);
  [[nodiscard]] admission admit(const std::string& client, limitClock::time_point now);
  std::size_t clients() const;

 private:
  struct client {
    std::string key;
    tokenBucket bucket;
    std::optional<limitClock::time_point> logged;
  };
  limitSettings settings_;
  mutable std::mutex mu_;
  std::list<client> lru_;  // most recent first
  std::unordered_map<std::string_view, std::list<client>::iterator> index_;
  std::optional<tokenBucket> global_;
  std::optional<limitClock::time_point> global_logged_;
};

// An address range "10.0.0.0/8", "2001:db8::/32", or a single address.
struct network {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  int prefix = 128;
};
[[nodiscard]] Result<network> parseNetwork(std::string_view text);

// The submitting client's address as the limits key it: the peer's, or, when the peer
// is in trusted, the rightmost untrusted entry of X-Forwarded-For (else of Forwarded).
// IPv4 in dotted form; IPv6 as its /64 network, as one host usually holds all of one.
std::string clientKey(const http::request& r, const std::vector<network>& trusted);

// Everything that may refuse a submission before its body is read, built at start-up
// from intake_rate_limit, trusted_proxies and max_concurrent_uploads.
struct intakeLimits {
  std::unique_ptr<rateLimiter> rates;  // null: no rate limit
  std::vector<network> trusted;
  int64_t max_uploads = 0;  // 0: unlimited
  std::atomic<int64_t> uploads{0};
  std::atomic<int64_t> busy_logged{0};  // steady-clock seconds of the last "too many uploads" line
};

// The limits the configuration sets, or null when it sets none; fails with a text
// naming the key at fault.
[[nodiscard]] Result<std::unique_ptr<intakeLimits>> intakeLimitsFrom(const config& cfg);

}  // namespace bugdrop::intake
