#include "forward/forward.h"
#include "forward/issue_text.h"
#include "platform/smtp/sender.h"

namespace bugdrop::forward {
namespace {

// The sender used when email_from is empty.
constexpr const char* kDefaultSender = "Bugdrop <bugdrop@localhost>";

}  // namespace

Status sendEmail(const emailTarget& t, const std::string& report_dir, const payload& p) {
  if (t.to.empty()) return {};

  smtp::message m;
  m.From = t.from.empty() ? kDefaultSender : t.from;
  m.To = t.to;
  m.Subject = "[" + p.AppName + "] " + buildReportTitle(p);
  m.Text = buildReportBody(p, "\n", "\"");

  // A file that cannot be read is left out; the mail still goes with the others.
  auto attachAll = [&](const optionalList& names) {
    if (!names) return;
    for (const auto& name : *names) (void)smtp::attachFile(m, report_dir + "/" + name);
  };
  attachAll(p.Files);
  attachAll(p.Logs);

  if (!t.username.empty() || !t.password.empty()) {
    smtp::plainAuth auth{"", t.username, t.password};
    return smtp::sendMail(t.server, &auth, m);
  }
  return smtp::sendMail(t.server, nullptr, m);
}

}  // namespace bugdrop::forward
