/*
 * Turns YAML text into a configuration record through a table that pairs a key with a setter.
 * parseConfig walks the root map in file order and calls the matching setter, which picks a decode
 * overload by the member's type and writes into the record. A null overwrites the member with an
 * empty value, even where it has a default. The first failure ends the walk and is returned in
 * place of the record, so no half-filled record gets out.
 */
#include "config/load_config.h"

#include <functional>

#include "platform/core/fd.h"
#include "platform/yaml/yaml.h"

namespace bugdrop {
namespace {

using yaml::kind;
using yaml::node;

// The kind of value n holds, in words: by its structure, or for a scalar by the
// YAML 1.1 tag it carries or would resolve to.
std::string kindOf(const node& n) {
  // clang-format off
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"!!seq", "a list"},     {"!!map", "a map"},                     {"!!str", "a string"},
      {"!!int", "an integer"}, {"!!float", "a floating-point number"}, {"!!bool", "a boolean"},
      {"!!null", "null"},
  };
  // clang-format on
  std::string tag = yaml::shortTag(n);
  for (auto [t, words] : kWords)
    if (t == tag) return std::string(words);
  return "a value tagged " + tag;
}

// The message names the line and the kinds but never the value: the file holds
// tokens and passwords, and a webhook URL given where a list belongs may carry one.
std::unexpected<Error> wrongKind(const node& n, std::string_view want) {
  return fail("yaml: line " + std::to_string(n.Line) + ": expected " + std::string(want) +
              ", not " + kindOf(n));
}

Status decode(const node& n, std::string& out) {
  if (yaml::isNull(n)) {
    out.clear();
    return {};
  }
  // Whatever a scalar would resolve to (yes, 0123, 1.0), a string field keeps its text.
  if (n.Kind != kind::scalar) return wrongKind(n, "a string");
  out = n.Value;
  return {};
}

Status decode(const node& n, bool& out) {
  if (yaml::isNull(n)) {
    out = false;
    return {};
  }
  // The tag is checked before the text, so a quoted "yes", which is a string, is refused although
  // the bare word is true.
  if (n.Kind == kind::scalar && yaml::shortTag(n) == "!!bool") {
    if (auto b = yaml::parseBool(n.Value)) {
      out = *b;
      return {};
    }
  }
  return wrongKind(n, "a boolean");
}

Status decode(const node& n, int64_t& out) {
  if (yaml::isNull(n)) {
    // Null writes 0 and does not keep the default: "send_timeout: ~" gives 0, not 60.
    out = 0;
    return {};
  }
  if (n.Kind == kind::scalar && yaml::shortTag(n) == "!!int") {
    if (auto i = yaml::parseInt(n.Value)) {
      out = *i;
      return {};
    }
    // The tag says integer but the text gave no int64_t, as with 9223372036854775808, one above
    // the largest value.
    return fail("yaml: line " + std::to_string(n.Line) +
                ": integer out of the signed 64-bit range");
  }
  return wrongKind(n, "an integer");
}

Status decode(const node& n, std::vector<std::string>& out) {
  out.clear();
  if (yaml::isNull(n)) return {};
  if (n.Kind != kind::sequence) return wrongKind(n, "a list of strings");
  for (const auto& item : n.Items) {
    // The new slot is filled in place, and a null item stays as an empty string: [a, ~] gives two
    // elements.
    Status s = decode(*item, out.emplace_back());
    if (!s) return s;
  }
  return {};
}

// The value's overload is chosen by V and must be declared above this template: argument-dependent
// lookup does not search this unnamed namespace.
template <class V>
Status decode(const node& n, std::map<std::string, V>& out, std::string_view type) {
  out.clear();
  if (yaml::isNull(n)) return {};
  if (n.Kind != kind::mapping) return wrongKind(n, type);
  for (const auto& [k, v] : n.Entries) {
    std::string key;
    // Keys go through the string decoder, so 5 becomes "5" and a list as a key is an error.
    Status s = decode(*k, key);
    if (!s) return s;
    V value{};
    s = decode(*v, value);
    if (!s) return s;
    out[std::move(key)] = std::move(value);
  }
  return {};
}

struct field {
  std::string_view key;
  std::function<Status(const node&, config&)> set;
};

template <class T>
field plain(std::string_view key, T config::*member) {
  return {key, [member](const node& n, config& c) { return decode(n, c.*member); }};
}
// Maps need their own helper because their decode takes a third argument. The table keeps type as
// a view, so the text must outlive the table, as a string literal does.
template <class V>
field mapField(std::string_view key, std::map<std::string, V> config::*member,
               std::string_view type) {
  return {key, [member, type](const node& n, config& c) { return decode(n, c.*member, type); }};
}

const std::vector<field>& fields() {
  // Built once, on the first call. A config member without a row here cannot be set from the file,
  // since its key counts as unknown.
  static const std::vector<field> kFields = {
      plain("listings_auth_user", &config::BugsUser),
      plain("listings_auth_pass", &config::BugsPass),
      plain("api_prefix", &config::APIPrefix),
      plain("github_token", &config::GithubToken),
      mapField("github_project_mappings", &config::GithubProjectMappings, "a map of strings"),
      plain("github_api_url", &config::GithubAPIURL),
      plain("gitlab_url", &config::GitlabURL),
      plain("gitlab_token", &config::GitlabToken),
      mapField("gitlab_project_mappings", &config::GitlabProjectMappings, "a map of integers"),
      mapField("gitlab_project_labels", &config::GitlabProjectLabels, "a map of lists of strings"),
      plain("gitlab_issue_confidential", &config::GitlabIssueConfidential),
      plain("slack_webhook_url", &config::SlackWebhookURL),
      plain("email_addresses", &config::EmailAddresses),
      plain("email_from", &config::EmailFrom),
      plain("smtp_server", &config::SMTPServer),
      plain("smtp_username", &config::SMTPUsername),
      plain("smtp_password", &config::SMTPPassword),
      plain("generic_webhook_urls", &config::GenericWebhookURLs),
      plain("report_index", &config::ReportIndex),
      plain("client_header_timeout", &config::ClientHeaderTimeout),
      plain("client_body_timeout", &config::ClientBodyTimeout),
      plain("send_timeout", &config::SendTimeout),
      plain("keepalive_timeout", &config::KeepaliveTimeout),
      plain("max_connections", &config::MaxConnections),
      plain("max_background_sends", &config::MaxBackgroundSends),
      plain("shutdown_grace_seconds", &config::ShutdownGraceSeconds),
      plain("metrics_listen", &config::MetricsListen),
      mapField("intake_rate_limit", &config::IntakeRateLimit, "a map of strings"),
      plain("trusted_proxies", &config::TrustedProxies),
      plain("max_concurrent_uploads", &config::MaxConcurrentUploads),
      plain("retention_days", &config::RetentionDays),
      plain("generic_webhook_secret", &config::GenericWebhookSecret),
  };
  return kFields;
}

}  // namespace

Result<config> parseConfig(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return fail(doc.error());
  config out;
  // A null root returns the record with its member defaults, such as 75 for KeepaliveTimeout.
  if (!*doc || yaml::isNull(**doc)) return out;
  const node& root = **doc;
  if (root.Kind != kind::mapping) return wrongKind(root, "a map of settings");
  for (const auto& [k, v] : root.Entries) {
    // A list or map used as a key cannot name a setting, so it is skipped with its value
    // unchecked.
    if (k->Kind != kind::scalar) continue;
    for (const auto& f : fields()) {
      if (f.key != k->Value) continue;
      // Setters overwrite or clear first, so a repeated key takes its last value and lists are not
      // merged. An earlier bad value still fails.
      Status s = f.set(*v, out);
      if (!s) return fail(s.error());
      break;
    }
  }
  return out;
}

Result<config> loadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  // YAML errors pass through without the path; only read errors name the file.
  return parseConfig(*text);
}

}  // namespace bugdrop
