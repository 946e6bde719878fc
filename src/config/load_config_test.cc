/*
 * Checks parseConfig on inline YAML and loadConfig on a real temporary file. The tests go from a
 * well-filled record, through nulls, defaults, boolean words and ignored keys, to refusals whose
 * text is compared. Each test parses its own text, so none depends on another's result or order.
 * Before a value or error is read, an ASSERT checks which of the two the result holds, because
 * reading the other one is not valid.
 */
#include "config/load_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bugdrop::start {
namespace {

// Bare 0123, yes and 1.50 would resolve to an integer, a boolean and a float, yet they land in
// string members and must keep their spelling.
TEST(parseConfig, FillsEveryFieldFromItsKey) {
  auto c = parseConfig(R"(
listings_auth_user: alice
listings_auth_pass: "s3cret: yes"
api_prefix: https://bugs.example.com/api/
github_token: 0123
github_project_mappings: {app: owner/repo, other: o/r}
github_api_url: http://127.0.0.1:1/
gitlab_url: https://gitlab.example.com
gitlab_token: yes
gitlab_project_mappings:
  app: 0x10
  big: -9223372036854775808
  none: ~
gitlab_project_labels:
  app: [bug, "needs triage"]
  empty: []
gitlab_issue_confidential: ON
slack_webhook_url: 'http://127.0.0.1:2/hook'
email_addresses:
  - a@example.com
  - b@example.com
email_from: bugs@example.com
smtp_server: 127.0.0.1:25
smtp_username: user
smtp_password: 1.50
generic_webhook_urls: [http://127.0.0.1:3/a, http://127.0.0.1:3/b]
)");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->BugsUser, "alice");
  EXPECT_EQ(c->BugsPass, "s3cret: yes");
  EXPECT_EQ(c->APIPrefix, "https://bugs.example.com/api/");
  EXPECT_EQ(c->GithubToken, "0123");
  EXPECT_EQ(c->GithubProjectMappings,
            (std::map<std::string, std::string>{{"app", "owner/repo"}, {"other", "o/r"}}));
  EXPECT_EQ(c->GithubAPIURL, "http://127.0.0.1:1/");
  EXPECT_EQ(c->GitlabURL, "https://gitlab.example.com");
  EXPECT_EQ(c->GitlabToken, "yes");
  // 0x10 is read as hexadecimal 16, the smallest int64_t fits, and a null entry keeps its key with
  // 0.
  EXPECT_EQ(c->GitlabProjectMappings,
            (std::map<std::string, int64_t>{{"app", 16}, {"big", INT64_MIN}, {"none", 0}}));
  // An empty list also keeps its key, so a project configured without labels differs from an
  // absent one.
  EXPECT_EQ(c->GitlabProjectLabels, (std::map<std::string, std::vector<std::string>>{
                                        {"app", {"bug", "needs triage"}}, {"empty", {}}}));
  EXPECT_TRUE(c->GitlabIssueConfidential);
  EXPECT_EQ(c->SlackWebhookURL, "http://127.0.0.1:2/hook");
  EXPECT_EQ(c->EmailAddresses, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(c->EmailFrom, "bugs@example.com");
  EXPECT_EQ(c->SMTPServer, "127.0.0.1:25");
  EXPECT_EQ(c->SMTPUsername, "user");
  EXPECT_EQ(c->SMTPPassword, "1.50");
  EXPECT_EQ(c->GenericWebhookURLs,
            (std::vector<std::string>{"http://127.0.0.1:3/a", "http://127.0.0.1:3/b"}));
}

// The first four texts have no root map and return early; the fifth has a map whose values are
// null, so each goes through its member's decoder.
TEST(parseConfig, NullFormsAndMissingKeysLeaveFieldsEmpty) {
  for (const char* text : {"", "# nothing here\n\n# at all\n", "---\n", "~\n",
                           "github_token:\napi_prefix: ~\nemail_addresses: null\n"
                           "gitlab_issue_confidential: Null\ngitlab_project_labels: NULL\n"
                           "smtp_server: \n"}) {
    auto c = parseConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().text;
    EXPECT_EQ(c->GithubToken, "") << text;
    EXPECT_EQ(c->APIPrefix, "") << text;
    EXPECT_TRUE(c->EmailAddresses.empty()) << text;
    EXPECT_FALSE(c->GitlabIssueConfidential) << text;
    EXPECT_TRUE(c->GitlabProjectLabels.empty()) << text;
    EXPECT_EQ(c->SMTPServer, "") << text;
  }
  // Quoted, the null words are strings like any other.
  auto c = parseConfig("github_token: \"null\"\ngitlab_token: '~'\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GithubToken, "null");
  EXPECT_EQ(c->GitlabToken, "~");
}

// The defaults are the member initialisers in config, which parsing leaves alone when a key is
// absent; changing one there means changing it here.
TEST(parseConfig, ConnectionLimitsHaveDefaultsAndTakeIntegers) {
  auto defaults = parseConfig("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ClientHeaderTimeout, 60);
  EXPECT_EQ(defaults->ClientBodyTimeout, 60);
  EXPECT_EQ(defaults->SendTimeout, 60);
  EXPECT_EQ(defaults->KeepaliveTimeout, 75);
  EXPECT_EQ(defaults->MaxConnections, 16384);
  EXPECT_EQ(defaults->MaxBackgroundSends, 256);
  EXPECT_EQ(defaults->ShutdownGraceSeconds, 25);
  auto set = parseConfig(
      "client_header_timeout: 5\nclient_body_timeout: 6\nsend_timeout: 7\n"
      "keepalive_timeout: 0\nmax_connections: 100\nshutdown_grace_seconds: 3\n");
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->ClientHeaderTimeout, 5);
  EXPECT_EQ(set->ClientBodyTimeout, 6);
  EXPECT_EQ(set->SendTimeout, 7);
  // An explicit 0 must replace the default 75, since 0 turns the limit off and is not the same as
  // a missing key.
  EXPECT_EQ(set->KeepaliveTimeout, 0);
  EXPECT_EQ(set->MaxConnections, 100);
  EXPECT_EQ(set->ShutdownGraceSeconds, 3);
  EXPECT_FALSE(parseConfig("send_timeout: soon\n"));
}

TEST(parseConfig, OperationsKeysAreOffUnlessSet) {
  auto defaults = parseConfig("");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->MetricsListen.empty() && defaults->IntakeRateLimit.empty() &&
              defaults->TrustedProxies.empty() && defaults->GenericWebhookSecret.empty());
  EXPECT_EQ(defaults->MaxConcurrentUploads, 0);
  EXPECT_EQ(defaults->RetentionDays, 0);
  auto set = parseConfig(
      "metrics_listen: 127.0.0.1:9111\n"
      "intake_rate_limit: {per_client: 30/m, burst: 10, global: 50/s}\n"
      "trusted_proxies: [127.0.0.1/32, 10.0.0.0/8]\n"
      "max_concurrent_uploads: 64\nretention_days: 90\ngeneric_webhook_secret: 0123\n");
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->MetricsListen, "127.0.0.1:9111");
  // Rates stay text at this stage: 10 is a YAML integer but lands in a map of strings as "10".
  EXPECT_EQ(set->IntakeRateLimit,
            (std::map<std::string, std::string>{
                {"per_client", "30/m"}, {"burst", "10"}, {"global", "50/s"}}));
  EXPECT_EQ(set->TrustedProxies, (std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8"}));
  EXPECT_EQ(set->MaxConcurrentUploads, 64);
  EXPECT_EQ(set->RetentionDays, 90);
  EXPECT_EQ(set->GenericWebhookSecret, "0123");
  EXPECT_FALSE(parseConfig("intake_rate_limit: 30/m\n"));
  EXPECT_FALSE(parseConfig("retention_days: forever\n"));
}

// YAML 1.1 also takes yes, no, on, off and single letters as booleans, in several casings, as long
// as they are unquoted.
TEST(parseConfig, ConfidentialTakesTheBooleanWords) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"yes", true}, {"Y", true},  {"True", true}, {"on", true},
               {"NO", false}, {"n", false}, {"Off", false}, {"false", false}};
  for (const auto& c : cases) {
    auto got = parseConfig(std::string("gitlab_issue_confidential: ") + c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().text;
    EXPECT_EQ(got->GitlabIssueConfidential, c.want) << c.value;
  }
}

// Keys match byte for byte, so Github_Token is as unknown as github_tokn. Values under unknown
// keys are not decoded, so the nested map does no harm.
TEST(parseConfig, UnknownAndMisspeltKeysAreIgnored) {
  auto c = parseConfig(
      "Github_Token: x\ngithub_tokn: y\nnested: {deep: [1]}\n? [a, b]\n: c\n"
      "github_token: z\n");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->GithubToken, "z");
}

TEST(parseConfig, AnchorsAndLaterDuplicatesApply) {
  auto c = parseConfig(
      "email_addresses: &to [a@x]\ngeneric_webhook_urls: *to\n"
      "github_token: one\ngithub_token: two\n");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->GenericWebhookURLs, std::vector<std::string>{"a@x"});
  // Entries are applied in file order and the second one overwrites the first.
  EXPECT_EQ(c->GithubToken, "two");
}

TEST(parseConfig, WrongKindRefusesTheFileNamingTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"api_prefix: x\ngithub_token:\n  - a\n", "yaml: line 3: expected a string, not a list"},
      {"github_token: {a: b}\n", "yaml: line 1: expected a string, not a map"},
      {"x: 1\nemail_addresses: a@x\n", "yaml: line 2: expected a list of strings, not a string"},
      {"email_addresses: [[a]]\n", "yaml: line 1: expected a string, not a list"},
      {"gitlab_issue_confidential: maybe\n", "yaml: line 1: expected a boolean, not a string"},
      {"gitlab_issue_confidential: \"yes\"\n", "yaml: line 1: expected a boolean, not a string"},
      {"gitlab_issue_confidential: 1\n", "yaml: line 1: expected a boolean, not an integer"},
      {"gitlab_project_mappings:\n  app: one\n", "yaml: line 2: expected an integer, not a string"},
      {"gitlab_project_mappings:\n  app: 9223372036854775808\n",
       "yaml: line 2: integer out of the signed 64-bit range"},
      {"gitlab_project_mappings: {app: '5'}\n", "expected an integer, not a string"},
      {"gitlab_project_mappings: {app: 1.5}\n", "expected an integer, not a floating-point number"},
      {"gitlab_project_mappings: {app: !!binary aGk=}\n",
       "expected an integer, not a value tagged !!binary"},
      {"gitlab_project_mappings: [1]\n", "expected a map of integers, not a list"},
      {"gitlab_project_labels: {app: bug}\n", "expected a list of strings, not a string"},
      {"github_project_mappings: {[a]: b}\n", "expected a string, not a list"},
      {"- github_token\n", "yaml: line 1: expected a map of settings, not a list"},
      {"just words\n", "yaml: line 1: expected a map of settings, not a string"},
      {"a: 1\ngithub_token: \"x\ngitlab_token: y\n", "while scanning a quoted scalar at line 2"},
      {"github_token: a\n\tgitlab_token: b\n", "yaml: line 2: "},
  };
  for (const auto& c : cases) {
    auto got = parseConfig(c.text);
    // ASSERT leaves the whole test at the first accepted text, since there would be no error to
    // read.
    ASSERT_FALSE(got) << c.text;
    // A substring search lets an entry give just the part that matters, as the syntax errors and
    // several map cases do.
    EXPECT_NE(got.error().text.find(c.want), std::string::npos)
        << c.text << " gave: " << got.error().text;
  }
}

// The three texts reach different refusals: a scalar for a list, the same one level down inside a
// map, and a word that is no boolean.
TEST(parseConfig, WrongKindErrorNeverShowsTheValue) {
  // A secret given in the wrong shape must not reach the log.
  for (const char* text :
       {"generic_webhook_urls: https://hooks.example.com/t0ps3cret\n",
        "gitlab_project_labels: {app: t0ps3cret}\n", "gitlab_issue_confidential: t0ps3cret\n"}) {
    auto got = parseConfig(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text.find("t0ps3cret"), std::string::npos) << got.error().text;
  }
}

TEST(loadConfig, ReadsTheFileOrNamesWhyNot) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/load_config_test.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  std::string dir = dir_template;
  std::string path = dir + "/bugdrop.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before loadConfig reads it.
  std::ofstream(path) << "github_token: abc\n";

  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->GithubToken, "abc");

  auto missing = loadConfig(dir + "/nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir + "/nope.yaml: no such file or directory");

  // Opening a directory for reading succeeds on Linux and the read then fails, hence "read" and
  // not "open" in the message.
  auto directory = loadConfig(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "read " + dir + ": is a directory");

  // rmdir removes only an empty directory, so the file has to go first.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace bugdrop::start
