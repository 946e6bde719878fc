// The submission endpoint: "/api/submit".
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "forward/forward.h"
#include "index/indexer.h"
#include "intake/limits.h"
#include "platform/http/http.h"
#include "report/payload.h"
#include "stats/stats.h"

namespace bugdrop::intake {

using report::append;
using report::optionalList;
using report::payload;

struct submitResponse {
  std::string ReportURL;  // left out of the JSON answer when empty
};

// The one handler object, built at start-up.
struct submitServer {
  const forward::destinations* destinations = nullptr;  // null: forwarded nowhere
  index::indexer* index = nullptr;                      // null: no report index
  std::string apiPrefix;
  // The report store: each report goes to STORE/YYYY-MM-DD/HHMMSS-ID.
  std::string storeRoot = "bugs";
  stats::serviceMetrics* metrics = nullptr;  // null: nothing counted
  intakeLimits* limits = nullptr;            // null: no intake limits

  // Answers one request to "/api/submit".
  void ServeHTTP(http::responseWriter& w, http::request& r) const;
};

// Writes the summary, hands the report to the index (when there is one), then forwards
// it to each configured destination in order and hands the outcome to the index too;
// yields the answer record or the first step's error.
[[nodiscard]] Result<submitResponse> saveReport(const submitServer& s, std::stop_token ctx,
                                                const std::string& report_dir,
                                                std::string_view listing_url, const payload& p);

}  // namespace bugdrop::intake
