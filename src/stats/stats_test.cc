/*
 * Drives the counters with known and unknown input, then compares whole lines of the rendered
 * text. One test covers the fixed label sets, the status classes, the histogram buckets and the
 * index gauges, which appear only once their source is set.
 */
#include "stats/stats.h"

#include <gtest/gtest.h>

namespace bugdrop::stats {
namespace {

// The newlines on both sides force a whole-line match, so an expected value of 2 is not satisfied
// by 20.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(serviceMetrics, LabelSetsStayFixedWhateverClientsSend) {
  // The duplicate kivo and the explicit other must both collapse, leaving two named rows plus the
  // shared one.
  serviceMetrics m({"kivo", "other", "kivo", "zed"}, "1.2.3", 1734700000.5);
  m.report("kivo", outcome::stored);
  m.report("kivo", outcome::stored);
  m.report("unmapped-app", outcome::bad_request);
  m.report("other", outcome::bad_request);
  m.report("", outcome::refused);
  m.request(serviceMetrics::routeOf("/api/listing/2024-03-05/"), 404);
  m.request(serviceMetrics::routeOf("/api/submit"), 200);
  m.request(serviceMetrics::routeOf("/api/submitx"), 200);
  m.request(serviceMetrics::routeOf("/health"), 599);
  m.request(serviceMetrics::routeOf("/health"), 600);  // no class: not counted
  m.forwarded(destination::webhook, false, 0.2);
  m.storedFiles(fileKind::attachment, false, 2);
  std::string text = m.render();

  EXPECT_TRUE(has(text, R"(bugdrop_reports_total{app="kivo",outcome="stored"} 2)"));
  // One count comes from unmapped-app and one from the application really called other.
  EXPECT_TRUE(has(text, R"(bugdrop_reports_total{app="other",outcome="bad_request"} 2)"));
  EXPECT_TRUE(has(text, R"(bugdrop_reports_total{app="other",outcome="refused"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_reports_total{app="zed",outcome="stored"} 0)"));
  EXPECT_EQ(text.find("unmapped-app"), std::string::npos);
  // One series per app and outcome: three apps (kivo, zed, other) times five.
  std::size_t series = 0;
  // Stepping p past each match keeps find from returning the same one again.
  for (std::size_t p = 0; (p = text.find("\nbugdrop_reports_total{", p)) != std::string::npos;
       ++p) {
    ++series;
  }
  EXPECT_EQ(series, 15u);

  EXPECT_TRUE(has(text, R"(bugdrop_http_requests_total{route="listing",code="4xx"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_http_requests_total{route="submit",code="2xx"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_http_requests_total{route="other",code="2xx"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_http_requests_total{route="health",code="5xx"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_forward_total{destination="webhook",result="failure"} 1)"));
  // 0.2 seconds lies above the 0.1 bound and within 0.25, the first bucket to include it.
  EXPECT_TRUE(
      has(text, R"(bugdrop_forward_duration_seconds_bucket{destination="webhook",le="0.25"} 1)"));
  EXPECT_TRUE(has(text, R"(bugdrop_stored_files_total{kind="attachment",result="failed"} 2)"));
  EXPECT_TRUE(has(text, R"(bugdrop_build_info{version="1.2.3"} 1)"));
  EXPECT_TRUE(has(text, "process_start_time_seconds 1734700000.5"));
  EXPECT_EQ(text.find("bugdrop_index_"), std::string::npos) << "no index, no index lag";

  // Set after the first render, so the same object shows both the absent and the present form.
  m.indexLagFrom([] { return serviceMetrics::indexLag{3, 1.5}; });
  text = m.render();
  EXPECT_TRUE(has(text, "bugdrop_index_pending_changes 3"));
  EXPECT_TRUE(has(text, "bugdrop_index_lag_seconds 1.5"));
}

}  // namespace
}  // namespace bugdrop::stats
