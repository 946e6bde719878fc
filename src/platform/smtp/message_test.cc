#include "platform/smtp/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace bugdrop::smtp {
namespace {

const envelopeStamp kStamp{"Tue, 05 Mar 2024 14:23:01 +0100", "<1.2.3@host>",
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

message sample() {
  message m;
  m.From = "Bugdrop <bugdrop@localhost>";
  m.To = {"ops@example.com", "Dev Team <dev@example.com>"};
  m.Subject = "[kivo-web] App crashes";
  m.Text = "User message:\n\nboom\n\nVersion: \"1.2\"\n";
  return m;
}

TEST(compose, SinglePartPlainText) {
  auto out = compose(sample(), kStamp);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out,
            "From: Bugdrop <bugdrop@localhost>\r\n"
            "To: ops@example.com, Dev Team <dev@example.com>\r\n"
            "Subject: [kivo-web] App crashes\r\n"
            "Date: Tue, 05 Mar 2024 14:23:01 +0100\r\n"
            "Message-Id: <1.2.3@host>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "User message:\r\n\r\nboom\r\n\r\nVersion: \"1.2\"\r\n");
}

TEST(compose, MultipartWithSortedPartHeadersAndBase64) {
  message m = sample();
  m.Text = "hi";
  m.Attachments.push_back({"a.png", "image/png", "\x89PNG"});
  m.Attachments.push_back({"logs-0000.log.gz", "", std::string(60, 'z')});
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  const std::string b = kStamp.Boundary;
  std::string body = out->substr(out->find("MIME-Version"));
  EXPECT_EQ(body,
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n boundary=" +
                b +
                "\r\n"
                "\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "\r\n"
                "hi\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Disposition: attachment;\r\n filename=\"a.png\"\r\n"
                "Content-Id: <a.png>\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: image/png\r\n"
                "\r\n"
                "iVBORw==\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Disposition: attachment;\r\n filename=\"logs-0000.log.gz\"\r\n"
                "Content-Id: <logs-0000.log.gz>\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/octet-stream\r\n"
                "\r\n" +
                repeat("enp6", 19) +
                "\r\n"
                "enp6\r\n"
                "\r\n--" +
                b + "--\r\n");
}

TEST(compose, SubjectCannotStartANewHeaderLine) {
  message m = sample();
  m.Subject = "[evil\r\nBcc: victim@example.com] App crashes";
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  std::string headers = out->substr(0, out->find("\r\n\r\n") + 2);
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Subject: =?UTF-8?q?=5Bevil=0D=0ABcc=3A_victim"), std::string::npos)
      << headers;
  // Every header line is a field or a folded continuation starting with a blank.
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    std::string line = headers.substr(pos, end - pos);
    EXPECT_TRUE(line.starts_with(" ") || std::regex_match(line, std::regex("[A-Za-z-]+: .*")))
        << line;
    pos = end + 2;
  }
}

TEST(compose, OverlongPlainSubjectIsFoldedAsEncodedWords) {
  message m = sample();
  m.Subject = "[kivo] " + std::string(2000, 'a');
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  std::string headers = out->substr(0, out->find("\r\n\r\n"));
  std::size_t pos = 0;
  std::string decoded;
  while (pos <= headers.size()) {
    std::size_t end = std::min(headers.find("\r\n", pos), headers.size());
    std::string line = headers.substr(pos, end - pos);
    EXPECT_LE(line.size(), 76u) << line;
    std::smatch word;
    if (std::regex_search(line, word, std::regex("^(Subject:)? =\\?UTF-8\\?q\\?([^?]*)\\?=$"))) {
      decoded += word[2].str();
    }
    pos = end + 2;
  }
  EXPECT_EQ(decoded, "=5Bkivo=5D_" + std::string(2000, 'a'));
}

TEST(compose, RefusesAddressesThatDoNotParse) {
  message bad_from = sample();
  bad_from.From = "Bugdrop";
  EXPECT_FALSE(compose(bad_from, kStamp));
  message bad_to = sample();
  bad_to.To.push_back("a@b.com, c@d.com");
  EXPECT_FALSE(compose(bad_to, kStamp));
}

TEST(newStamp, DateMessageIdAndBoundaryForms) {
  envelopeStamp a = newStamp();
  envelopeStamp b = newStamp();
  EXPECT_TRUE(std::regex_match(
      a.Date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                         "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}")))
      << a.Date;
  std::smatch id;
  ASSERT_TRUE(
      std::regex_match(a.MessageId, id, std::regex("<([0-9]+)\\.([0-9]+)\\.([0-9]+)@(.+)>")))
      << a.MessageId;
  EXPECT_EQ(id[2].str(), std::to_string(getpid()));
  EXPECT_LT(std::stoull(id[3].str()), (1ull << 63) - 1);
  EXPECT_TRUE(std::regex_match(a.Boundary, std::regex("[0-9a-f]{60}"))) << a.Boundary;
  EXPECT_NE(a.Boundary, b.Boundary);
  EXPECT_NE(a.MessageId, b.MessageId);
}

TEST(attachFile, ReadsWholeFileUnderItsBaseNameWithItsType) {
  auto dir = std::filesystem::temp_directory_path() / ("attach_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(dir / "shot.png", std::ios::binary) << content;
  std::ofstream(dir / "logs-0000.log.gz", std::ios::binary) << "gz";

  message m;
  ASSERT_TRUE(attachFile(m, (dir / "shot.png").string()));
  ASSERT_TRUE(attachFile(m, (dir / "logs-0000.log.gz").string()));
  auto missing = attachFile(m, (dir / "gone.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("gone.txt"), std::string::npos) << missing.error().text;
  ASSERT_EQ(m.Attachments.size(), 2u) << "a failed attach leaves the message unchanged";
  EXPECT_EQ(m.Attachments[0].Filename, "shot.png");
  EXPECT_EQ(m.Attachments[0].ContentType, "image/png");
  EXPECT_EQ(m.Attachments[0].Content, content);
  EXPECT_EQ(m.Attachments[1].Filename, "logs-0000.log.gz");
  EXPECT_EQ(m.Attachments[1].ContentType, "application/gzip");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bugdrop::smtp
