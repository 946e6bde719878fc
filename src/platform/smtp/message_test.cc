/*
 * Checks the mail composer in three ways: against literal expected messages, against a second
 * composer kept here as a reference, and through properties such as line length and header form.
 * Tests start from one sample message and mostly a fixed stamp, so that two compositions of the
 * same message can be compared byte for byte. Attached files are real files in a temporary
 * directory, since the writer takes their bytes from disk only while composing; the directory must
 * therefore outlive the composition. Changing those files between attaching and composing is how
 * the tests reach the cases of grown, shrunken and missing files.
 */
#include "platform/smtp/message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/core/fd.h"
#include "platform/smtp/address.h"
#include "platform/smtp/encoding.h"

namespace bugdrop::smtp {
namespace {

// Fixed values take the place of the clock, process id and randomness of newStamp, which would
// make literal comparisons impossible. The boundary has 60 hex digits, the same form newStamp
// yields.
const envelopeStamp kStamp{"Tue, 05 Mar 2024 14:23:01 +0100", "<1.2.3@host>",
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A directory of its own for a test's attached files, removed with it.
class fileDir {
 public:
  fileDir() {
    // The counter separates directories made within one process, the process id those of test
    // processes running at the same time.
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("message_test_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~fileDir() { std::filesystem::remove_all(path_); }
  // An existing file of that name is replaced, which lets a test change a file after attaching it.
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned.
  std::string write(const std::string& name, std::string_view content) const {
    std::string path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Attaches a file with content under name, with the given type.
  void attach(message& m, const std::string& name, std::string_view content,
              std::string type) const {
    std::string path = write(name, content);
    // Fills the entry by hand instead of calling attachFile, so a test can choose the type freely,
    // including "" for the default one. Size records the length at this moment; a later write() to
    // the same name leaves it as it was.
    m.Attachments.push_back({name, std::move(type), path, content.size()});
  }

 private:
  std::filesystem::path path_;
};

message sample() {
  message m;
  m.From = "Bugdrop <bugdrop@localhost>";
  m.To = {"ops@example.com", "Dev Team <dev@example.com>"};
  m.Subject = "[kivo-web] App crashes";
  m.Text = "User message:\n\nboom\n\nVersion: \"1.2\"\n";
  return m;
}

// The line feeds of the sample text must come out as CR LF, and without attachments the boundary
// of the stamp appears nowhere.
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
  fileDir dir;
  dir.attach(m, "a.png", "\x89PNG", "image/png");
  // 60 bytes encode to 80 base64 characters: one full line of 76 ("enp6" 19 times) and a second
  // line with the remaining 4. The empty type must come out as application/octet-stream.
  dir.attach(m, "logs-0000.log.gz", std::string(60, 'z'), "");
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  const std::string b = kStamp.Boundary;
  // Compares only from MIME-Version on, because the address, subject and date headers before it
  // are covered by the plain-text test.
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
  // The 2 keeps the CR LF of the last header line, so the loop below finds a line end for that
  // line too.
  std::string headers = out->substr(0, out->find("\r\n\r\n") + 2);
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  // The line break survives only as the encoded text =0D=0A inside the subject, where it no longer
  // ends a header line.
  EXPECT_NE(headers.find("Subject: =?UTF-8?q?=5Bevil=0D=0ABcc=3A_victim"), std::string::npos)
      << headers;
  // Every header line is a field or a folded continuation starting with a blank.
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    std::string line = headers.substr(pos, end - pos);
    // In this regex dialect a dot matches neither CR nor LF, so a stray one inside a line fails
    // the match as well.
    EXPECT_TRUE(line.starts_with(" ") || std::regex_match(line, std::regex("[A-Za-z-]+: .*")))
        << line;
    pos = end + 2;
  }
}

TEST(compose, OverlongPlainSubjectIsFoldedAsEncodedWords) {
  message m = sample();
  // Plain ASCII that needs no encoding for its characters, only for its length: "Subject: " takes
  // 9 bytes and the subject 7 + 2000, together 2016, well over the 998 allowed in a line.
  m.Subject = "[kivo] " + std::string(2000, 'a');
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  std::string headers = out->substr(0, out->find("\r\n\r\n"));
  std::size_t pos = 0;
  std::string decoded;
  while (pos <= headers.size()) {
    // The last header line has no CR LF here, so find yields npos and min turns that into the end
    // of the text; pos then passes the end and the loop stops.
    std::size_t end = std::min(headers.find("\r\n", pos), headers.size());
    std::string line = headers.substr(pos, end - pos);
    EXPECT_LE(line.size(), 76u) << line;
    std::smatch word;
    // Matches the first line, with its field name, and the folded ones, which start with a blank.
    // Group 2 is the payload, still Q-encoded, so the joined text is compared in that form and
    // shows that folding lost or repeated nothing.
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
  // Two addresses in one entry must be refused, since each entry of To stands for exactly one
  // recipient.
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
  // The fields of the id are nanoseconds, process id and random number, in that order.
  EXPECT_EQ(id[2].str(), std::to_string(getpid()));
  EXPECT_LT(std::stoull(id[3].str()), (1ull << 63) - 1);
  EXPECT_TRUE(std::regex_match(a.Boundary, std::regex("[0-9a-f]{60}"))) << a.Boundary;
  EXPECT_NE(a.Boundary, b.Boundary);
  EXPECT_NE(a.MessageId, b.MessageId);
}

TEST(attachFile, TakesBaseNameTypeAndSizeAndRefusesWhatIsNoRegularFile) {
  fileDir dir;
  std::string shot = dir.write("shot.png", std::string(100000, 'p'));
  std::string log = dir.write("logs-0000.log.gz", "gz");
  // Creates a file just to obtain its path, then removes it, because mkfifo fails when the name is
  // taken.
  std::string fifo = dir.write("x", "");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  message m;
  ASSERT_TRUE(attachFile(m, shot));
  ASSERT_TRUE(attachFile(m, log));
  // An empty name yields the directory's path with its trailing separator, so the first entry
  // names a file that does not exist. The second exists but is a FIFO; a blocking open for reading
  // would wait there for a writer.
  for (const std::string& bad : {dir.write("", "") + "gone.txt", fifo}) {
    auto refused = attachFile(m, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().text.find(bad), std::string::npos) << refused.error().text;
  }
  ASSERT_EQ(m.Attachments.size(), 2u) << "a failed attach leaves the message unchanged";
  EXPECT_EQ(m.Attachments[0].Filename, "shot.png");
  EXPECT_EQ(m.Attachments[0].ContentType, "image/png");
  EXPECT_EQ(m.Attachments[0].Path, shot);
  EXPECT_EQ(m.Attachments[0].Size, 100000u);
  EXPECT_EQ(m.Attachments[1].Filename, "logs-0000.log.gz");
  EXPECT_EQ(m.Attachments[1].ContentType, "application/gzip");
}

// The composer as it was before messages were streamed: every file read whole, the
// whole message built in memory. The streamed message must match it byte for byte.
std::string referenceCompose(const message& m, const envelopeStamp& stamp) {
  auto header = [](std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  std::string to;
  for (const auto& entry : m.To) to += (to.empty() ? "" : ", ") + headerAddress(entry);
  std::string out;
  header(out, "From", headerAddress(m.From));
  header(out, "To", to);
  // 9 is the length of "Subject: " and 998 the longest line RFC 5322 allows without its CR LF, so
  // a plain subject may have up to 989 bytes.
  bool encode = needsEncoding(m.Subject) || 9 + m.Subject.size() > 998;
  header(out, "Subject", encode ? qEncodeWords(m.Subject, 9) : m.Subject);
  header(out, "Date", stamp.Date);
  header(out, "Message-Id", stamp.MessageId);
  header(out, "MIME-Version", "1.0");
  if (m.Attachments.empty()) {
    header(out, "Content-Type", "text/plain; charset=UTF-8");
    header(out, "Content-Transfer-Encoding", "quoted-printable");
    return out + "\r\n" + quotedPrintable(m.Text);
  }
  const std::string& b = stamp.Boundary;
  header(out, "Content-Type", "multipart/mixed;\r\n boundary=" + b);
  out += "\r\n--" + b + "\r\n";
  header(out, "Content-Transfer-Encoding", "quoted-printable");
  header(out, "Content-Type", "text/plain; charset=UTF-8");
  out += "\r\n" + quotedPrintable(m.Text);
  for (const auto& a : m.Attachments) {
    // The CR LF before the dashes belongs to the delimiter, not to the part. After base64 lines,
    // which end in their own CR LF, it shows as an empty line.
    out += "\r\n--" + b + "\r\n";
    header(out, "Content-Disposition", "attachment;\r\n filename=\"" + a.Filename + "\"");
    header(out, "Content-Id", "<" + a.Filename + ">");
    header(out, "Content-Transfer-Encoding", "base64");
    header(out, "Content-Type", a.ContentType.empty() ? "application/octet-stream" : a.ContentType);
    // Reads the file without checking for failure, so each attachment must still exist; a test
    // with a vanished file has to leave it out of the message it passes here.
    out += "\r\n" + base64Lines(*readFile(a.Path));
  }
  return out + "\r\n--" + b + "--\r\n";
}

// Pseudo-random bytes that depend only on the seed, so a failure can be repeated. Unsigned
// overflow wraps by definition, and the bits from 16 up are used because the low bits of such a
// generator repeat after short periods.
std::string bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

TEST(writeMessage, StreamsExactlyWhatTheWholeMessageComposerWrote) {
  // 65493 bytes, the largest multiple of 57 within 64 KiB. 57 bytes fill one base64 line of 76
  // characters without padding, so blocks of this size can be encoded one by one and joined.
  constexpr std::size_t kReadBlock = 57 * 1149;
  struct file {
    std::string name, type, content;
  };
  // Sizes lie around the edges: 56 bytes give a full line with padding, 57 one without, 58 spill
  // into a second line, and the log row has one byte more than a read block and exactly two
  // blocks.
  const struct {
    const char* label;
    std::string subject, text;
    std::vector<file> files;
  } rows[] = {
      {"no attachments", "[kivo] App crashes", "line\n.\n..dots\ncaf\xc3\xa9 = x", {}},
      {"text and binary attachments",
       "[kivo] App crashes",
       "hi",
       {{"notes.txt", "text/plain", "plain text\n.line\n"},
        {"a.png", "image/png", bytes(56, 1)},
        {"b.png", "image/png", bytes(57, 2)},
        {"c.bin", "", bytes(58, 3)},
        {"empty.bin", "", ""}}},
      {"a log across read blocks",
       "[kivo] big",
       "t",
       {{"console.log.gz", "application/gzip", bytes(kReadBlock + 1, 4)},
        {"logs-0001.log.gz", "application/gzip", bytes(2 * kReadBlock, 5)},
        {"tail.log.gz", "application/gzip", bytes(300000, 6)}}},
      {"odd names",
       "[kivo] names",
       "t",
       {{"we ird \"name\".txt", "text/plain", "q"},
        {"\xc3\xbc"
         "n\xc3\xaf"
         " c\xc3\xb6"
         "d\xc3\xa9"
         ".bin",
         "", bytes(100, 7)},
        {"a;b=c", "", "x"}}},
      {"non-ASCII subject",
       "[kivo] Absturz beim \xc3\x96"
       "ffnen \xe2\x80\x93 " +
           repeat("\xc3\xa4", 40),
       "\xe6\x97\xa5",
       {{"a.png", "image/png", bytes(1000, 8)}}},
  };
  for (const auto& row : rows) {
    // A new directory for each row, as names such as a.png occur in several rows.
    fileDir dir;
    message m = sample();
    m.Subject = row.subject;
    m.Text = row.text;
    for (const file& f : row.files) dir.attach(m, f.name, f.content, f.type);
    std::string streamed;
    std::size_t blocks = 0, largest = 0;
    ASSERT_TRUE(writeMessage(m, kStamp, [&](std::string_view block) {
      streamed += block;
      ++blocks;
      largest = std::max(largest, block.size());
      return Status{};
    })) << row.label;
    EXPECT_EQ(streamed, referenceCompose(m, kStamp)) << row.label;
    // In blocks, none much larger than a read block's encoding.
    EXPECT_LE(largest, 2 * 64 * 1024 + 4096) << row.label;
    if (streamed.size() > 1'000'000) {
      EXPECT_GT(blocks, 8u) << row.label;
    }
  }
}

TEST(writeMessage, FilesAreSentAsTheyAreNowAndTheStructureStaysWhole) {
  fileDir dir;
  message m = sample();
  dir.attach(m, "grew.bin", "short", "");
  dir.attach(m, "gone.png", "soon gone", "image/png");
  dir.attach(m, "shrank.bin", std::string(1000, 's'), "");
  // Goes through write() and not attach(), so the message keeps the recorded size of 5 while the
  // file now holds 18 bytes.
  dir.write("grew.bin", "longer than before");
  std::filesystem::remove(m.Attachments[1].Path);
  dir.write("shrank.bin", "s");
  auto out = compose(m, kStamp);
  ASSERT_TRUE(out) << out.error().text;
  // The expected message is built from the present contents, without gone.png: a missing file
  // leaves no empty part behind, and a changed size alters nothing but the bytes sent.
  message now = sample();
  dir.attach(now, "grew.bin", "longer than before", "");
  dir.attach(now, "shrank.bin", "s", "");
  EXPECT_EQ(*out, referenceCompose(now, kStamp));
  EXPECT_TRUE(out->ends_with("\r\n--" + kStamp.Boundary + "--\r\n"));
}

TEST(writeMessage, StopsAtTheSinksFailure) {
  fileDir dir;
  message m = sample();
  // Large enough that the writer needs more than two blocks, so a writer that ignored the failure
  // would call the sink a third time.
  dir.attach(m, "big.bin", bytes(500000, 9), "");
  int calls = 0;
  auto st = writeMessage(m, kStamp, [&](std::string_view) {
    // The explicit Status gives both branches of the conditional the same type.
    return ++calls == 2 ? Status(fail("smtp: write: broken pipe")) : Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "smtp: write: broken pipe");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace bugdrop::smtp
