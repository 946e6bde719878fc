#include "main/metrics_endpoint.h"

#include <chrono>
#include <thread>

#include "main/version.h"
#include "platform/core/logger.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/url/host_port.h"

namespace bugdrop::start {
namespace {

// Passes everything through and remembers the status.
class statusRecorder final : public http::responseWriter {
 public:
  explicit statusRecorder(http::responseWriter& w) : w_(w) {}
  http::headers& header() override { return w_.header(); }
  void writeHeader(int status) override {
    if (!w_.wroteHeader()) status_ = status;
    w_.writeHeader(status);
  }
  Status write(std::string_view bytes) override { return w_.write(bytes); }
  Status sendFile(int fd, int64_t offset, int64_t count) override {
    return w_.sendFile(fd, offset, count);
  }
  void flush() override { w_.flush(); }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  void abandon() override { w_.abandon(); }
  int status() const { return status_; }

 private:
  http::responseWriter& w_;
  int status_ = 200;
};

}  // namespace

std::unique_ptr<stats::serviceMetrics> serviceMetricsFor(const config& cfg) {
  if (cfg.MetricsListen.empty()) return nullptr;
  std::vector<std::string> apps;
  for (const auto& [app, _] : cfg.GithubProjectMappings) apps.push_back(app);
  for (const auto& [app, _] : cfg.GitlabProjectMappings) apps.push_back(app);
  std::chrono::duration<double> since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::make_unique<stats::serviceMetrics>(std::move(apps), std::string(version()),
                                                 since_epoch.count());
}

http::handler countRequests(stats::serviceMetrics& metrics, http::handler inner) {
  return [&metrics, inner = std::move(inner)](http::responseWriter& w, http::request& r) {
    statusRecorder recorder(w);
    inner(recorder, r);
    metrics.request(stats::serviceMetrics::routeOf(r.Path), recorder.status());
  };
}

void serveScrape(const stats::serviceMetrics& metrics, http::responseWriter& w, http::request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    http::error(w, "Method not allowed", 405);
    return;
  }
  std::string text = metrics.render();
  w.header().set("Content-Type", std::string(metrics::kContentType));
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(200);
  (void)w.write(text);
}

void startMetricsListener(const config& cfg, const stats::serviceMetrics& metrics) {
  auto listener = http::server::listen(cfg.MetricsListen);
  if (!listener) log::fatal("Unable to serve metrics:", listener.error());
  auto where = url::splitHostPort(cfg.MetricsListen);
  std::string host = where ? where->host : "";
  log::println("Serving metrics on",
               url::joinHostPort(host, std::to_string(listener->port())) + "/metrics");
  std::thread([&metrics, server = std::move(*listener)]() mutable {
    http::router routes;
    routes.handle("/metrics", [&metrics](http::responseWriter& w, http::request& r) {
      serveScrape(metrics, w, r);
    });
    Error stopped =
        server.serve([&routes](http::responseWriter& w, http::request& r) { routes.serve(w, r); });
    log::println("Metrics listener stopped:", stopped);
  }).detach();
}

}  // namespace bugdrop::start
