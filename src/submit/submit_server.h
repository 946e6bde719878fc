// The submission endpoint: "/api/submit".
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "main/config.h"
#include "platform/http/http.h"
#include "submit/payload.h"

namespace bugdrop {
namespace github { class client; }
namespace gitlab { class client; }
namespace slack { class slackClient; }
namespace httpclient { class httpClient; }
}  // namespace bugdrop

namespace bugdrop::submit {

// The one handler object, built at start-up; a null client means "not configured".
struct submitServer {
  const github::client* ghClient = nullptr;
  const gitlab::client* glClient = nullptr;
  std::string apiPrefix;
  const slack::slackClient* slack = nullptr;
  const httpclient::httpClient* genericWebhookClient = nullptr;
  const config* cfg = nullptr;

  // Answers one request to "/api/submit".
  void ServeHTTP(http::responseWriter& w, http::request& r) const;
};

// Writes the summary, then forwards the report to each configured destination in
// order; yields the answer record or the first step's error.
[[nodiscard]] Result<submitResponse> saveReport(const submitServer& s, std::stop_token ctx,
                                                const std::string& report_dir,
                                                std::string_view listing_url, const payload& p);

}  // namespace bugdrop::submit
