/*
 * Counts events in tables whose size is settled in the constructor, and writes them out as one
 * metrics text. Each enum value serves as an index both into its counters and into the label names
 * below, so recording needs no lookup by label text. Only the application name is searched for, in
 * a sorted list, with one extra slot for names not in it. Rendering walks the same tables in the
 * same order, and reads open connections and index lag through callbacks that must be set before
 * scraping starts.
 */
#include "stats/stats.h"

#include <algorithm>
#include <array>

namespace bugdrop::stats {
namespace {

// The order must match the outcome enum, since a value's position picks both counter and label.
// The size is also the row width of reports_, so a new outcome has to be added in both places.
constexpr std::array<std::string_view, 5> kOutcomes = {"stored", "bad_request", "too_large",
                                                       "internal_error", "refused"};
constexpr std::array<std::string_view, 5> kDestinations = {"github", "gitlab", "slack", "email",
                                                           "webhook"};
constexpr std::array<std::string_view, 4> kRoutes = {"submit", "listing", "health", "other"};
// Position is the status class minus one: 404 gives 3, the "4xx" entry.
constexpr std::array<std::string_view, 5> kCodes = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<std::string_view, 3> kRefusals = {"client_rate", "global_rate",
                                                       "concurrent_uploads"};
constexpr std::array<std::string_view, 2> kKinds = {"log", "attachment"};
// Success comes first here and in kSendResults, matching the 0 that storedFiles and forwarded use
// for it.
constexpr std::array<std::string_view, 2> kStoredResults = {"stored", "failed"};
constexpr std::array<std::string_view, 2> kSendResults = {"success", "failure"};

// From a quick local answer to a tracker's five-minute time limit.
constexpr double kForwardBounds[] = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// Relies on the enums counting up from zero without gaps, as they do when no enumerator is given a
// value.
template <class E>
std::size_t at(E e) {
  return static_cast<std::size_t>(e);
}

}  // namespace

// Sorting comes first because unique drops only neighbouring duplicates and report does a binary
// search. For kivo, other, kivo, zed the list becomes kivo, zed, and with the extra row for other
// there are 3 * 5 = 15 counters. The list must not change afterwards, as its positions index
// reports_.
serviceMetrics::serviceMetrics(std::vector<std::string> apps, std::string version,
                               double start_time_seconds)
    : apps_(std::move(apps)), version_(std::move(version)), start_time_(start_time_seconds) {
  std::sort(apps_.begin(), apps_.end());
  apps_.erase(std::unique(apps_.begin(), apps_.end()), apps_.end());
  // "other" is a label value of its own: an application of that name shares it.
  std::erase(apps_, "other");
  reports_ = std::make_unique<metrics::counter[]>((apps_.size() + 1) * kOutcomes.size());
  for (std::size_t i = 0; i < kDestinations.size(); ++i) {
    forward_seconds_.push_back(std::make_unique<metrics::histogram>(kForwardBounds));
  }
}

// lower_bound yields the first name not less than app, so equality still has to be checked; a miss
// takes the last row. With kivo and zed listed, a bad_request for zed lands in 1 * 5 + 1 = 6, and
// one for an unknown name in 2 * 5 + 1 = 11.
void serviceMetrics::report(std::string_view app, outcome o) {
  auto it = std::lower_bound(apps_.begin(), apps_.end(), app);
  std::size_t index = it != apps_.end() && *it == app ? it - apps_.begin() : apps_.size();
  reports_[index * kOutcomes.size() + at(o)].add();
}

void serviceMetrics::storedFiles(fileKind kind, bool stored, uint64_t n) {
  if (n > 0) stored_files_[at(kind)][stored ? 0 : 1].add(n);
}

// The duration is observed for failures too, so the histogram covers every send and not just the
// successful ones.
void serviceMetrics::forwarded(destination d, bool ok, double seconds) {
  forward_[at(d)][ok ? 0 : 1].add();
  forward_seconds_[at(d)]->observe(seconds);
}

// Statuses outside 100 to 599 are dropped, since they would index past the row: 600 gives 5, and 0
// gives -1.
void serviceMetrics::request(route r, int status) {
  int group = status / 100 - 1;
  if (group < 0 || group > 4) return;
  requests_[at(r)][static_cast<std::size_t>(group)].add();
}

// Submit and health must match exactly, so "/api/submitx" is other, while anything beginning with
// "/api/listing" counts as listing.
route serviceMetrics::routeOf(std::string_view path) {
  if (path == "/api/submit") return route::submit;
  if (path.starts_with("/api/listing")) return route::listing;
  if (path == "/health") return route::health;
  return route::other;
}

// Writes each family's header before its samples. Counters still at zero are written as well, so a
// series exists from the first scrape on.
std::string serviceMetrics::render() const {
  metrics::exposition e;
  e.family("bugdrop_reports_total",
           "Report submissions by application (those in the project mappings, else other) "
           "and outcome.",
           "counter");
  // Runs one past the last name on purpose: that final pass is the row for other.
  for (std::size_t a = 0; a <= apps_.size(); ++a) {
    std::string_view app = a < apps_.size() ? std::string_view(apps_[a]) : "other";
    for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
      e.sample("bugdrop_reports_total", {{"app", app}, {"outcome", kOutcomes[o]}},
               reports_[a * kOutcomes.size() + o].value());
    }
  }
  e.family("bugdrop_received_bytes_total", "Request body bytes received by the submit endpoint.",
           "counter");
  e.sample("bugdrop_received_bytes_total", {}, received_bytes_.value());
  e.family("bugdrop_stored_bytes_total",
           "Bytes written into report directories (compressed logs, attachments, summaries).",
           "counter");
  e.sample("bugdrop_stored_bytes_total", {}, stored_bytes_.value());
  e.family("bugdrop_stored_files_total", "Logs and attachments stored, and those that failed.",
           "counter");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    for (std::size_t r = 0; r < kStoredResults.size(); ++r) {
      e.sample("bugdrop_stored_files_total", {{"kind", kKinds[k]}, {"result", kStoredResults[r]}},
               stored_files_[k][r].value());
    }
  }
  e.family("bugdrop_forward_total", "Sends to each forwarding destination by result.", "counter");
  for (std::size_t d = 0; d < kDestinations.size(); ++d) {
    for (std::size_t r = 0; r < kSendResults.size(); ++r) {
      e.sample("bugdrop_forward_total",
               {{"destination", kDestinations[d]}, {"result", kSendResults[r]}},
               forward_[d][r].value());
    }
  }
  e.family("bugdrop_forward_duration_seconds", "How long each send to a destination took.",
           "histogram");
  for (std::size_t d = 0; d < kDestinations.size(); ++d) {
    e.samples("bugdrop_forward_duration_seconds", {{"destination", kDestinations[d]}},
              *forward_seconds_[d]);
  }
  e.family("bugdrop_webhook_sends_in_flight", "Generic webhook sends running in the background.",
           "gauge");
  e.sample("bugdrop_webhook_sends_in_flight", {}, webhooks_in_flight_.value());
  e.family("bugdrop_http_requests_total", "Requests answered, by route group and status class.",
           "counter");
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    for (std::size_t c = 0; c < kCodes.size(); ++c) {
      e.sample("bugdrop_http_requests_total", {{"route", kRoutes[r]}, {"code", kCodes[c]}},
               requests_[r][c].value());
    }
  }
  e.family("bugdrop_open_connections", "Client connections open on the public listener.", "gauge");
  // Calling an empty std::function would throw, so without a source the gauge reads 0.
  e.sample("bugdrop_open_connections", {},
           static_cast<uint64_t>(open_connections_ ? open_connections_() : 0));
  e.family("bugdrop_intake_refused_total",
           "Submissions refused by the intake limits, by the limit that refused them.", "counter");
  for (std::size_t r = 0; r < kRefusals.size(); ++r) {
    e.sample("bugdrop_intake_refused_total", {{"reason", kRefusals[r]}}, refused_[r].value());
  }
  // Without a lag source both families are left out altogether. The source is called once, so the
  // two gauges come from the same reading.
  if (index_lag_) {
    indexLag lag = index_lag_();
    e.family("bugdrop_index_pending_changes",
             "Report changes waiting to be written to the report index.", "gauge");
    e.sample("bugdrop_index_pending_changes", {}, static_cast<uint64_t>(lag.pending));
    e.family("bugdrop_index_lag_seconds",
             "Age of the oldest change waiting for the report index; 0 when none waits.", "gauge");
    e.sample("bugdrop_index_lag_seconds", {}, lag.oldest_seconds);
  }
  e.family("bugdrop_build_info", "The running release; always 1.", "gauge");
  e.sample("bugdrop_build_info", {{"version", version_}}, int64_t{1});
  e.family("process_start_time_seconds", "Start time of the process since the Unix epoch.",
           "gauge");
  e.sample("process_start_time_seconds", {}, start_time_);
  return e.text();
}

}  // namespace bugdrop::stats
