#include "platform/smtp/sender.h"
#include "submit/forward.h"
#include "submit/issue_text.h"
#include "submit/submit_server.h"

namespace bugdrop::submit {
namespace {

// The sender used when email_from is empty.
constexpr const char* kDefaultSender = "Bugdrop <bugdrop@localhost>";

}  // namespace

Status sendEmail(const submitServer& s, const std::string& report_dir, const payload& p) {
  const config& cfg = *s.cfg;
  if (cfg.EmailAddresses.empty()) return {};

  smtp::message m;
  m.From = cfg.EmailFrom.empty() ? kDefaultSender : cfg.EmailFrom;
  m.To = cfg.EmailAddresses;
  m.Subject = "[" + p.AppName + "] " + buildReportTitle(p);
  m.Text = buildReportBody(p, "\n", "\"");

  // A file that cannot be read is left out; the mail still goes with the others.
  auto attachAll = [&](const optionalList& names) {
    if (!names) return;
    for (const auto& name : *names) (void)smtp::attachFile(m, report_dir + "/" + name);
  };
  attachAll(p.Files);
  attachAll(p.Logs);

  if (!cfg.SMTPUsername.empty() || !cfg.SMTPPassword.empty()) {
    smtp::plainAuth auth{"", cfg.SMTPUsername, cfg.SMTPPassword};
    return smtp::sendMail(cfg.SMTPServer, &auth, m);
  }
  return smtp::sendMail(cfg.SMTPServer, nullptr, m);
}

}  // namespace bugdrop::submit
