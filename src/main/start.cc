#include "main/start.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <string>
#include <string_view>
#include <vector>

#include "config/load_config.h"
#include "index/indexer.h"
#include "index/store.h"
#include "intake/store.h"
#include "intake/submit_server.h"
#include "listing/log_server.h"
#include "main/api_prefix.h"
#include "main/basic_auth.h"
#include "main/metrics_endpoint.h"
#include "main/options.h"
#include "main/secrets.h"
#include "main/shutdown.h"
#include "platform/core/background.h"
#include "platform/core/io.h"
#include "platform/core/logger.h"
#include "platform/github/github_client.h"
#include "platform/gitlab/gitlab_client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/http_client.h"
#include "platform/random/random.h"
#include "platform/slack/slack_client.h"
#include "platform/url/redact.h"
#include "reports/api.h"
#include "reports/pages.h"
#include "retention/retention.h"

namespace bugdrop::start {
namespace {

constexpr std::string_view kDefaultGithubAPIURL = "https://api.github.com/";
constexpr std::string_view kListingRealm = "Kivo bug reports";
// How often the index is compared with the store, after the pass at start.
constexpr auto kBackfillEvery = std::chrono::minutes(3);
// The report store, relative to the working directory.
constexpr const char* kStoreRoot = "bugs";

// Start-up notices are bare lines on standard output, each in one write so that a
// reader following the output (a log collector, a test) sees whole lines at once. They
// hide secrets as the logger's lines do.
void notice(std::string_view text) {
  std::string line = log::redact(text);
  line.push_back('\n');
  (void)io::writeToFd(STDOUT_FILENO, line);
}

void health(http::responseWriter& w, http::request&) {
  w.writeHeader(200);
  (void)w.write("ok");
}

}  // namespace

std::unique_ptr<httpclient::httpClient> configureGenericWebhookClient(const config& cfg) {
  if (cfg.GenericWebhookURLs.empty()) {
    notice("No generic_webhook_urls configured.");
    return nullptr;
  }
  // A password in a URL's user part and the values of its query are credentials: the
  // notice shows them as "xxxxx", as the webhook step's own log lines do.
  std::vector<std::string> shown;
  shown.reserve(cfg.GenericWebhookURLs.size());
  for (const std::string& u : cfg.GenericWebhookURLs) shown.push_back(url::redactText(u, true));
  notice(log::join("Will forward metadata of all requests to ", shown));
  httpclient::clientOptions o;
  o.timeout = std::chrono::minutes(5);
  return std::make_unique<httpclient::httpClient>(o);
}

namespace {

// The connection limits of the configuration; a negative value stops start-up.
http::serverLimits serverLimitsFrom(const config& cfg) {
  auto seconds = [](std::string_view key, int64_t v) {
    if (v < 0)
      log::fatal(std::string(key) + " must be 0 (no limit) or more, not " + std::to_string(v));
    return std::chrono::seconds(v);
  };
  http::serverLimits l;
  l.header_timeout = seconds("client_header_timeout", cfg.ClientHeaderTimeout);
  l.body_timeout = seconds("client_body_timeout", cfg.ClientBodyTimeout);
  l.send_timeout = seconds("send_timeout", cfg.SendTimeout);
  l.keepalive_timeout = seconds("keepalive_timeout", cfg.KeepaliveTimeout);
  if (cfg.MaxConnections < 0) {
    log::fatal("max_connections must be 0 (no limit) or more, not " +
               std::to_string(cfg.MaxConnections));
  }
  l.max_connections = static_cast<std::size_t>(cfg.MaxConnections);
  if (cfg.ShutdownGraceSeconds < 0) {
    log::fatal("shutdown_grace_seconds must be 0 or more, not " +
               std::to_string(cfg.ShutdownGraceSeconds));
  }
  return l;
}

}  // namespace

int run(int argc, char** argv) {
  // A peer or a log reader gone away must cost a failed write, never the process:
  // without this, one log line to a closed pipe ends the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that they all inherit the mask.
  blockStopSignals();
  // libcurl converts a non-ASCII host name to its ASCII form from the locale's
  // character set; the configuration is UTF-8, so without this a webhook address on
  // such a host would not parse. Only the character type is taken from the locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  intake::initNamePatterns();

  std::vector<std::string_view> args(argv, argv + argc);
  auto opts = parseOptions(args);
  if (!opts) {
    (void)io::writeToFd(opts.error().toStdout ? STDOUT_FILENO : STDERR_FILENO, opts.error().output);
    return opts.error().status;
  }

  auto loaded = loadConfig(opts->configPath);
  if (!loaded) log::fatal("Invalid config file: " + loaded.error().text);
  // Everything built from here on is shared read-only by every request thread and
  // lives until the process ends (serving never returns).
  const config cfg = std::move(*loaded);
  for (const std::string& secret : configuredSecrets(cfg)) log::addSecret(secret);

  std::unique_ptr<github::client> gh;
  if (!cfg.GithubToken.empty()) {
    std::string url =
        cfg.GithubAPIURL.empty() ? std::string(kDefaultGithubAPIURL) : cfg.GithubAPIURL;
    gh = std::make_unique<github::client>(cfg.GithubToken, url);
  } else {
    notice("No github_token configured. Reporting bugs to github is disabled.");
  }

  std::unique_ptr<gitlab::client> gl;
  if (!cfg.GitlabToken.empty()) {
    auto made = gitlab::client::create(cfg.GitlabToken, cfg.GitlabURL);
    if (!made) {
      log::fatal("Failed to create GitLab client:",
                 url::redactIn(made.error().text, cfg.GitlabURL));
    }
    gl = std::move(*made);
  } else {
    notice("No gitlab_token configured. Reporting bugs to gitlab is disaled.");
  }

  std::unique_ptr<slack::slackClient> slack_client;
  if (!cfg.SlackWebhookURL.empty()) {
    slack_client = slack::newSlackClient(cfg.SlackWebhookURL);
  } else {
    notice("No slack_webhook_url configured. Reporting bugs to slack is disabled.");
  }

  if (!cfg.EmailAddresses.empty() && cfg.SMTPServer.empty()) {
    log::fatal(
        "Email address(es) specified but no smtp_server configured. Wrong configuration, "
        "aborting...");
  }

  std::unique_ptr<httpclient::httpClient> webhook_client = configureGenericWebhookClient(cfg);

  auto prefix = apiPrefix(cfg.APIPrefix, opts->bindAddr);
  if (!prefix) log::fatal(prefix.error());
  log::line("Using " + *prefix + "/listing as public URI");

  random::seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));

  // The report index is opt-in: without report_index nothing of it exists, on disk
  // or among the routes.
  std::unique_ptr<index::store> report_index;
  std::unique_ptr<index::indexer> indexer;
  if (!cfg.ReportIndex.empty()) {
    auto opened = index::openStore(cfg.ReportIndex);
    if (!opened) log::fatal("Unable to open the report index:", opened.error());
    report_index = std::move(*opened);
    indexer = std::make_unique<index::indexer>(*report_index, kStoreRoot, kBackfillEvery);
    log::line("Indexing reports in " + index::displayName(cfg.ReportIndex));
  }

  const std::unique_ptr<stats::serviceMetrics> metrics = serviceMetricsFor(cfg);

  http::router routes;
  forward::destinations destinations =
      forward::destinationsFrom(cfg, gh.get(), gl.get(), slack_client.get(), webhook_client.get());
  destinations.metrics = destinations.webhooks.metrics = metrics.get();
  if (cfg.MaxBackgroundSends < 1) {
    log::fatal("max_background_sends must be 1 or more, not " +
               std::to_string(cfg.MaxBackgroundSends));
  }
  background::slots webhook_slots(static_cast<std::size_t>(cfg.MaxBackgroundSends));
  destinations.webhooks.slots = &webhook_slots;
  destinations.webhooks.max_sends = cfg.MaxBackgroundSends;
  auto intake_limits = intake::intakeLimitsFrom(cfg);
  if (!intake_limits) log::fatal("Invalid config file: " + intake_limits.error().text);
  const intake::submitServer submitter{&destinations, indexer.get(), *prefix,
                                       kStoreRoot,    metrics.get(), intake_limits->get()};
  routes.handle("/api/submit", [&submitter](http::responseWriter& w, http::request& r) {
    submitter.ServeHTTP(w, r);
  });

  // A missing or unwritable store is not checked here: each submission reports
  // its own failure to create its directory.
  (void)::mkdir(kStoreRoot, 0777);

  const listing::logServer listing(kStoreRoot);
  http::handler listing_handler = listing::stripPrefix(
      "/api/listing/",
      [&listing](http::responseWriter& w, http::request& r) { listing.ServeHTTP(w, r); });
  if (!cfg.BugsUser.empty() && !cfg.BugsPass.empty()) {
    listing_handler = basicAuth(std::move(listing_handler), cfg.BugsUser, cfg.BugsPass,
                                std::string(kListingRealm));
  } else if (!cfg.BugsUser.empty() || !cfg.BugsPass.empty()) {
    // Half a credential means the operator wanted the listing protected; serving every
    // stored report openly instead would fail unsafe.
    log::fatal(
        "Only one of listings_auth_user and listings_auth_pass configured. Refusing to serve "
        "/api/listing without authentication, aborting...");
  } else {
    notice(
        "No listings_auth_user/pass configured. No authentication is running for "
        "/api/listing");
  }
  routes.handle("/api/listing/", std::move(listing_handler));
  routes.handle("/health", health);

  const reports::apiServer search_api{report_index.get(), *prefix};
  const reports::pageServer search_pages{report_index.get(), "bugs"};
  if (report_index) {
    // The search shows what the listing holds, so it is behind the same gate.
    auto protect = [&cfg](http::handler h) {
      if (cfg.BugsUser.empty()) return h;
      return basicAuth(std::move(h), cfg.BugsUser, cfg.BugsPass, std::string(kListingRealm));
    };
    http::handler api = protect(
        [&search_api](http::responseWriter& w, http::request& r) { search_api.ServeHTTP(w, r); });
    routes.handle("/api/reports", api);
    routes.handle("/api/reports/", api);
    routes.handle("/reports/", protect([&search_pages](http::responseWriter& w, http::request& r) {
                    search_pages.ServeHTTP(w, r);
                  }));
    indexer->start();
  }

  if (cfg.RetentionDays < 0)
    log::fatal("Invalid config file: retention_days: must not be negative");
  if (cfg.RetentionDays > 0) {
    retention::removedReport removed;
    if (indexer) removed = [idx = indexer.get()](std::string_view id) { idx->remove(id); };
    retention::startSweeping(kStoreRoot, cfg.RetentionDays, std::move(removed));
  }

  http::handler serve = [&routes](http::responseWriter& w, http::request& r) {
    routes.serve(w, r);
  };
  if (metrics) serve = countRequests(*metrics, std::move(serve));

  const http::serverLimits limits = serverLimitsFrom(cfg);
  log::println("Listening on", opts->bindAddr);
  auto server = http::server::listen(opts->bindAddr);
  if (!server) log::fatal(server.error());
  if (metrics) {
    metrics->openConnectionsFrom([&s = *server] { return s.openConnections(); });
    if (indexer) {
      metrics->indexLagFrom([idx = indexer.get()] {
        index::indexer::lagFigure lag = idx->lag();
        return stats::serviceMetrics::indexLag{lag.pending,
                                               std::chrono::duration<double>(lag.oldest).count()};
      });
    }
    startMetricsListener(cfg, *metrics);
  }
  serveUntilStopped(*server, serve, limits, std::chrono::seconds(cfg.ShutdownGraceSeconds));
}

}  // namespace bugdrop::start
