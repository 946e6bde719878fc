// The forwarding steps saveReport runs in order. Each does nothing and succeeds when
// its destination is not configured.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "submit/payload.h"

namespace bugdrop::submit {

// Declared only, as the steps take it by reference; a step that reads its fields includes
// submit/submit_server.h itself.
struct submitServer;

// Sets response.ReportURL only when an issue was created; an app without a usable repository
// mapping leaves it alone and still succeeds.
[[nodiscard]] Status submitGithubIssue(std::stop_token ctx, const submitServer& s,
                                       std::string_view listing_url, submitResponse& response,
                                       const payload& p);
// Writes the same response.ReportURL as the GitHub step, so if both create an issue, the address
// from the later one stays.
[[nodiscard]] Status submitGitlabIssue(const submitServer& s, std::string_view listing_url,
                                       submitResponse& response, const payload& p);
[[nodiscard]] Status submitSlackNotification(const submitServer& s, std::string_view listing_url,
                                             const payload& p);
// The names in p.Files and p.Logs are looked up in report_dir to attach them.
[[nodiscard]] Status sendEmail(const submitServer& s, const std::string& report_dir,
                               const payload& p);
[[nodiscard]] Status submitGenericWebhook(const submitServer& s, std::string_view listing_url,
                                          std::string_view report_url, const payload& p);

}  // namespace bugdrop::submit
