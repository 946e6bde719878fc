// The configuration record: one per process, filled from the YAML file at start-up
// and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bugdrop {

struct config {
  std::string BugsUser;                                      // listings_auth_user
  std::string BugsPass;                                      // listings_auth_pass
  std::string APIPrefix;                                     // api_prefix
  std::string GithubToken;                                   // github_token
  std::map<std::string, std::string> GithubProjectMappings;  // github_project_mappings
  std::string GithubAPIURL;                                  // github_api_url (GitHub Enterprise)
  std::string GitlabURL;                                     // gitlab_url
  std::string GitlabToken;                                   // gitlab_token
  std::map<std::string, int64_t> GitlabProjectMappings;      // gitlab_project_mappings
  std::map<std::string, std::vector<std::string>> GitlabProjectLabels;  // gitlab_project_labels
  bool GitlabIssueConfidential = false;                                 // gitlab_issue_confidential
  std::string SlackWebhookURL;                                          // slack_webhook_url
  std::vector<std::string> EmailAddresses;                              // email_addresses
  std::string EmailFrom;                                                // email_from
  std::string SMTPServer;                                               // smtp_server
  std::string SMTPUsername;                                             // smtp_username
  std::string SMTPPassword;                                             // smtp_password
  std::vector<std::string> GenericWebhookURLs;                          // generic_webhook_urls
  std::string ReportIndex;                                              // report_index
  // Limits on what one client may hold; 0 turns a limit off.
  int64_t ClientHeaderTimeout = 60;  // client_header_timeout, seconds
  int64_t ClientBodyTimeout = 60;    // client_body_timeout, seconds
  int64_t SendTimeout = 60;          // send_timeout, seconds
  int64_t KeepaliveTimeout = 75;     // keepalive_timeout, seconds
  int64_t MaxConnections = 16384;    // max_connections
  int64_t MaxBackgroundSends = 256;  // max_background_sends: webhook sends at once
  // How long a shutdown lets requests in flight and background sends finish.
  int64_t ShutdownGraceSeconds = 25;  // shutdown_grace_seconds
  std::string MetricsListen;          // metrics_listen
  // Intake limits; empty or 0: unlimited.
  std::map<std::string, std::string> IntakeRateLimit;  // intake_rate_limit
  std::vector<std::string> TrustedProxies;             // trusted_proxies
  int64_t MaxConcurrentUploads = 0;                    // max_concurrent_uploads
  int64_t RetentionDays = 0;                           // retention_days; 0: keep forever
  std::string GenericWebhookSecret;                    // generic_webhook_secret; empty: unsigned
};

}  // namespace bugdrop
