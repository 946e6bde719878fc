// The metrics side of start-up: the service's metric set built from the
// configuration, the request counter wrapped around the public routes, and the
// second listener that serves GET /metrics, kept off the public port.
#pragma once

#include <memory>

#include "config/config.h"
#include "platform/http/http.h"
#include "stats/stats.h"

namespace bugdrop::start {

// The metric set when metrics_listen is set, else null. Applications named in the
// GitHub or GitLab project mappings get report counts of their own.
std::unique_ptr<stats::serviceMetrics> serviceMetricsFor(const config& cfg);

// Counts every answered request of inner by route group and status class.
http::handler countRequests(stats::serviceMetrics& metrics, http::handler inner);

// Answers GET and HEAD /metrics with the scrape; other methods get 405.
void serveScrape(const stats::serviceMetrics& metrics, http::responseWriter& w, http::request& r);

// Binds cfg.MetricsListen (a failure ends the process, as for the public port), logs
// the address it got and serves /metrics from a thread of its own for the life of the
// process.
void startMetricsListener(const config& cfg, const stats::serviceMetrics& metrics);

}  // namespace bugdrop::start
