// The service's own metrics: what intake, forwarding and the HTTP layer count, under
// the "bugdrop_" prefix, rendered for Prometheus. Built once at start-up when
// metrics_listen is set; every label set is fixed then, so a client cannot grow it
// (an application name outside the project mappings counts as "other").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace bugdrop::stats {

enum class outcome { stored, bad_request, too_large, internal_error, refused };
enum class destination { github, gitlab, slack, email, webhook };
enum class route { submit, listing, health, other };
enum class refusal { client_rate, global_rate, concurrent_uploads };
enum class fileKind { log, attachment };

class serviceMetrics {
 public:
  // apps: the application names that get a label of their own.
  serviceMetrics(std::vector<std::string> apps, std::string version, double start_time_seconds);
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  void report(std::string_view app, outcome o);
  void receivedBytes(uint64_t n) { received_bytes_.add(n); }
  void storedBytes(uint64_t n) { stored_bytes_.add(n); }
  void storedFiles(fileKind kind, bool stored, uint64_t n);
  // One send to a destination: its result and how long it took.
  void forwarded(destination d, bool ok, double seconds);
  metrics::gauge& webhooksInFlight() { return webhooks_in_flight_; }
  // One answered request; status is bucketed into its class ("2xx").
  void request(route r, int status);
  // Where the scrape reads the public port's open connections; set before the
  // metrics listener starts.
  void openConnectionsFrom(std::function<std::size_t()> count) {
    open_connections_ = std::move(count);
  }
  // Where the scrape reads the report index's lag (changes queued, age of the oldest in
  // seconds), when the index is on; set before the metrics listener starts.
  struct indexLag {
    std::size_t pending = 0;
    double oldest_seconds = 0;
  };
  void indexLagFrom(std::function<indexLag()> lag) { index_lag_ = std::move(lag); }
  void refused(refusal why) { refused_[static_cast<std::size_t>(why)].add(); }

  // The whole scrape.
  std::string render() const;

  // The route group of a request path.
  static route routeOf(std::string_view path);

 private:
  std::vector<std::string> apps_;  // sorted; "other" is index apps_.size()
  std::string version_;
  double start_time_;
  std::unique_ptr<metrics::counter[]> reports_;  // [app][outcome]
  metrics::counter received_bytes_;
  metrics::counter stored_bytes_;
  metrics::counter stored_files_[2][2];  // [kind][stored, failed]
  metrics::counter forward_[5][2];       // [destination][success, failure]
  std::vector<std::unique_ptr<metrics::histogram>> forward_seconds_;
  metrics::gauge webhooks_in_flight_;
  metrics::counter requests_[4][5];  // [route][1xx..5xx]
  std::function<std::size_t()> open_connections_;
  std::function<indexLag()> index_lag_;
  metrics::counter refused_[3];
};

}  // namespace bugdrop::stats
