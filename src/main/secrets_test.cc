#include "main/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bugdrop::start {
namespace {

TEST(configuredSecrets, EveryCredentialInEveryFormPeersSee) {
  config cfg;
  cfg.GithubToken = "gh-token";
  cfg.GithubAPIURL = "https://u:gh-pass@ghe.example/api/v3/";
  cfg.GitlabToken = "gl-token";
  cfg.GitlabURL = "https://gitlab.example/";
  cfg.BugsPass = "listing-pass";
  cfg.SMTPUsername = "bugs";
  cfg.SMTPPassword = "smtp-pass";
  cfg.SlackWebhookURL = "https://hooks.slack.com/services/T0/B0/X";
  cfg.GenericWebhookURLs = {"http://hook.example/in?token=hook-query", "http://w:%zz@bad/"};
  const std::vector<std::string> want = {"gh-token",
                                         "gl-token",
                                         "listing-pass",
                                         "smtp-pass",
                                         "AGJ1Z3MAc210cC1wYXNz",  // base64 of "\0bugs\0smtp-pass"
                                         "gh-pass",
                                         "dTpnaC1wYXNz",  // base64 of "u:gh-pass"
                                         "hook-query",
                                         "%zz",
                                         "services/T0/B0/X"};
  std::vector<std::string> got = configuredSecrets(cfg);
  for (const std::string& w : want) {
    EXPECT_NE(std::ranges::find(got, w), got.end()) << w;
  }
  EXPECT_TRUE(configuredSecrets(config{}).empty());
}

}  // namespace
}  // namespace bugdrop::start
