#include "main/secrets.h"

#include "platform/base64/base64.h"
#include "platform/slack/slack_client.h"
#include "platform/smtp/sender.h"
#include "platform/url/redact.h"
#include "platform/url/url.h"

namespace bugdrop::start {

std::vector<std::string> configuredSecrets(const config& cfg) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view s) {
    if (!s.empty()) out.emplace_back(s);
  };
  add(cfg.GithubToken);
  add(cfg.GitlabToken);
  add(cfg.BugsPass);
  add(cfg.SMTPPassword);
  add(cfg.GenericWebhookSecret);
  if (!cfg.SMTPUsername.empty() || !cfg.SMTPPassword.empty()) {
    add(smtp::plainResponse({"", cfg.SMTPUsername, cfg.SMTPPassword}));
  }
  auto addAddress = [&](const std::string& raw, bool query) {
    url::credentials c = url::credentialsOf(raw, query);
    for (const std::string& text : c.texts) add(text);
    if (!c.basic.empty()) add(base64::encode(c.basic));
  };
  addAddress(cfg.GithubAPIURL, false);
  addAddress(cfg.GitlabURL, false);
  addAddress(cfg.SlackWebhookURL, true);
  for (const std::string& hook : cfg.GenericWebhookURLs) addAddress(hook, true);
  // The Slack path without its leading "/", as it is written and as it goes on the wire.
  auto addPath = [&](std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    add(path);
  };
  addPath(slack::afterHost(cfg.SlackWebhookURL));
  if (auto parsed = url::parse(cfg.SlackWebhookURL); parsed) {
    addPath(slack::afterHost(parsed->String()));
  }
  return out;
}

}  // namespace bugdrop::start
