/*
 * Checks the tar writer in two ways: by the raw bytes at ustar's fixed header offsets, and by
 * reading archives back with libarchive as an independent reader. Small builders make the headers,
 * a tarWriter turns them into bytes in a string, and readBack tells whether the reader reached a
 * proper end. Headers and data go out as soon as they are written, so some tests inspect the
 * string before the archive is closed. A last test covers the look-up of user and group names by
 * id.
 */
#include "platform/tar/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/tar/user_names.h"

namespace bugdrop::tar {
namespace {

// readBack fills this by position, so the order of the fields matters.
struct readEntry {
  std::string name;
  int64_t size;
  unsigned mode;
  int64_t mtime;
  std::string uname;
  std::string gname;
  std::string content;
  int64_t uid = 0;
  int64_t gid = 0;
};

// Reads an archive back with libarchive's own reader; fails the test on a damaged one.
std::vector<readEntry> readBack(const std::string& bytes, bool* complete = nullptr) {
  std::vector<readEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // The strings are copied here because libarchive reuses the entry for the next header. It
    // yields null for a user or group name it does not have, which becomes "".
    readEntry r{archive_entry_pathname(e),
                archive_entry_size(e),
                static_cast<unsigned>(archive_entry_perm(e)),
                archive_entry_mtime(e),
                archive_entry_uname(e) ? archive_entry_uname(e) : "",
                archive_entry_gname(e) ? archive_entry_gname(e) : "",
                "",
                archive_entry_uid(e),
                archive_entry_gid(e)};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.content.append(buf, n);
    // Leaving here drops the damaged entry and keeps rc at ARCHIVE_OK, so the archive is reported
    // as incomplete below.
    if (n < 0) break;
    out.push_back(r);
  }
  if (complete) *complete = rc == ARCHIVE_EOF;
  archive_read_free(a);
  return out;
}

// Cuts a fixed-width header field at its first NUL; a field filled to its full width has none and
// comes back whole.
std::string field(const std::string& block, std::size_t offset, std::size_t size) {
  std::string f = block.substr(offset, size);
  return f.substr(0, f.find('\0'));
}

entryHeader named(std::string name, std::string uname = "", std::string gname = "") {
  entryHeader h;
  h.name = std::move(name);
  h.uname = std::move(uname);
  h.gname = std::move(gname);
  return h;
}

entryHeader withIds(int64_t uid, int64_t gid, int64_t mtime) {
  entryHeader h = named("r/a.txt");
  h.uid = uid;
  h.gid = gid;
  h.mtime = mtime;
  return h;
}

// Only announces the size; a test must supply the content itself or leave the entry short.
entryHeader sized(std::string name, int64_t size) {
  entryHeader h = named(std::move(name));
  h.size = size;
  return h;
}

class failingWriter final : public io::writer {
 public:
  Status write(std::string_view) override { return fail("write to 127.0.0.1:5555: broken pipe"); }
};

TEST(tarWriter, WritesPlainUstarHeadersAndReadsBack) {
  io::stringWriter out;
  {
    tarWriter tw(out);
    entryHeader h{"r_1/details.log.gz", 04755, 1000, 1000, "alice", "staff", 5, 1700000000};
    ASSERT_TRUE(tw.writeHeader(h));
    ASSERT_TRUE(tw.writeData("hello"));
    // An entry of size 0 needs no writeData call and no padding. Starting it also pads "hello"
    // with 512 - 5 = 507 zeros.
    entryHeader empty{"r_1/empty.txt", 0600, 0, 0, "", "", 0, 1};
    ASSERT_TRUE(tw.writeHeader(empty));
    ASSERT_TRUE(tw.close());
  }
  // Two headers, one data block, the two-block end marker, nothing else: no PAX header.
  ASSERT_EQ(out.out.size(), 512u * 5);
  std::string first = out.out.substr(0, 512);
  EXPECT_EQ(first[156], '0') << "typeflag";
  // The literal is split because "\0" followed directly by "00" would be read as a single octal
  // escape; the explicit length keeps the embedded NUL.
  EXPECT_EQ(out.out.substr(257, 8), std::string("ustar\0"
                                                "00",
                                                8));
  EXPECT_EQ(field(first, 0, 100), "r_1/details.log.gz");
  EXPECT_EQ(std::stoul(field(first, 100, 8), nullptr, 8), 04755u);
  EXPECT_EQ(std::stoul(field(first, 124, 12), nullptr, 8), 5u);
  EXPECT_EQ(std::stoul(field(first, 136, 12), nullptr, 8), 1700000000u);
  EXPECT_EQ(field(first, 265, 32), "alice");
  EXPECT_EQ(field(first, 297, 32), "staff");
  EXPECT_EQ(field(first, 157, 100), "") << "linkname";
  // The end marker starts at 1536: the first header, its one data block and the second header, 512
  // bytes each.
  EXPECT_EQ(out.out.substr(512 * 3), std::string(1024, '\0'));

  bool complete = false;
  auto entries = readBack(out.out, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, "hello");
  EXPECT_EQ(entries[0].mode, 04755u);
  EXPECT_EQ(entries[1].name, "r_1/empty.txt");
  EXPECT_EQ(entries[1].size, 0);
}

TEST(tarWriter, AddsPaxHeaderOnlyForValuesUstarCannotHold) {
  // PAX text is UTF-8 and libarchive converts it to the process's locale, so in the default "C"
  // locale the non-ASCII names could not be compared.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::string dir(140, 'd');
  // The cases sit on both sides of each limit. An 8-byte octal field holds 7 digits and a NUL, so
  // uid and gid fit up to 07777777 (2097151). A 12-byte field holds 11 digits, or 33 bits, so size
  // and mtime fit up to 2^33 - 1. A name of 140 + 1 + 100 bytes splits at its slash, while a
  // 156-byte directory has no slash early enough to leave a prefix of at most 155.
  struct testCase {
    std::string label;
    entryHeader header;
    bool wants_pax;
  } cases[] = {
      {"name of 100 bytes", named(std::string(100, 'n')), false},
      {"name split at a slash into prefix and rest", named(dir + "/" + std::string(100, 'f')),
       false},
      {"rest of 101 bytes", named("r/" + std::string(101, 'f')), true},
      {"non-ASCII name", named("r/\xc3\xa9t\xc3\xa9.txt"), true},
      {"name of 101 bytes without a slash", named(std::string(101, 'n')), true},
      {"prefix of 156 bytes", named(std::string(156, 'd') + "/f"), true},
      {"user name filling its 32-byte field", named("r/a.txt", std::string(32, 'u')), false},
      {"user name of 33 bytes", named("r/a.txt", std::string(33, 'u')), true},
      {"non-ASCII user name", named("r/a.txt", "j\xc3\xb6rg"), true},
      {"group name of 40 bytes", named("r/a.txt", "", std::string(40, 'g')), true},
      {"size of 8 GiB less one", sized("r/big", (int64_t(1) << 33) - 1), false},
      {"size beyond the octal field", sized("r/big", int64_t(1) << 34), true},
      {"uid filling its octal field", withIds(07777777, 300000, 0), false},
      {"uid beyond its octal field", withIds(010000000, 0, 0), true},
      {"gid beyond its octal field", withIds(0, 010000000, 0), true},
      {"mtime after 2038", withIds(0, 0, int64_t(1) << 32), false},
      {"mtime beyond its octal field", withIds(0, 0, int64_t(1) << 33), true},
  };
  for (auto& c : cases) {
    io::stringWriter out;
    tarWriter tw(out);
    ASSERT_TRUE(tw.writeHeader(c.header)) << c.label;
    // Byte 156 is the type flag of the first block written: 'x' when a PAX header comes before the
    // entry's own, '0' when it does not.
    EXPECT_EQ(out.out[156] == 'x', c.wants_pax) << c.label << ": typeflag " << out.out[156];
    // The entries with a size announce gigabytes that are never written, so close would fail on
    // them as short; only their headers are checked.
    if (c.header.size == 0) {
      ASSERT_TRUE(tw.close()) << c.label;
      auto entries = readBack(out.out);
      ASSERT_EQ(entries.size(), 1u) << c.label;
      EXPECT_EQ(entries[0].name, c.header.name) << c.label;
      EXPECT_EQ(entries[0].uname, c.header.uname) << c.label;
      EXPECT_EQ(entries[0].gname, c.header.gname) << c.label;
      EXPECT_EQ(entries[0].uid, c.header.uid) << c.label;
      EXPECT_EQ(entries[0].gid, c.header.gid) << c.label;
      EXPECT_EQ(entries[0].mtime, c.header.mtime) << c.label;
    }
  }
}

TEST(tarWriter, ShortEntryEndsArchiveWithoutPaddingOrEndMarker) {
  io::stringWriter out;
  tarWriter tw(out);
  ASSERT_TRUE(tw.writeHeader(sized("r/a.log.gz", 1000)));
  ASSERT_TRUE(tw.writeData(std::string(300, 'x')));
  auto st = tw.finishEntry();
  ASSERT_FALSE(st);
  // 1000 bytes announced less 300 written leaves 700.
  EXPECT_EQ(st.error().text, "tar: entry r/a.log.gz is short by 700 bytes");
  // The short ending is remembered, so both later calls fail without adding a byte, which the size
  // check below relies on.
  EXPECT_FALSE(tw.writeHeader(named("r/b.txt")));
  EXPECT_FALSE(tw.close());
  EXPECT_EQ(out.out.size(), 512u + 300u) << "no zeros may stand in for the missing bytes";

  // Starts as true so that the check fails unless readBack itself clears it.
  bool complete = true;
  readBack(out.out, &complete);
  EXPECT_FALSE(complete);
}

TEST(tarWriter, WriteBeyondSizeKeepsWhatFitsAndArchiveStaysWhole) {
  io::stringWriter out;
  tarWriter tw(out);
  ASSERT_TRUE(tw.writeHeader(sized("r/grows.txt", 4)));
  auto st = tw.writeData("abcdefgh");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "tar: entry r/grows.txt is longer than its header says");
  // The four bytes that fit bring the entry to its announced size, so the refused rest does not
  // count against it and close pads and ends the archive normally.
  ASSERT_TRUE(tw.close());
  bool complete = false;
  auto entries = readBack(out.out, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, "abcd");
}

TEST(tarWriter, OutputErrorIsReportedInItsOwnWords) {
  failingWriter out;
  tarWriter tw(out);
  // The header is passed to the output at once, so the error already shows here and not only at
  // close.
  auto st = tw.writeHeader(named("r/a.txt"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write to 127.0.0.1:5555: broken pipe");
}

TEST(userNames, LooksUpAndLeavesUnknownIdsEmpty) {
  passwd* me = getpwuid(getuid());
  // The test needs the account it runs under to have a password database entry.
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(userName(getuid()), me->pw_name);
  EXPECT_EQ(userName(getuid()), me->pw_name) << "cached";
  EXPECT_EQ(groupName(0), "root");
  // This id fits in 32 unsigned bits but not in a signed int, and the test expects no user or
  // group to have it.
  EXPECT_EQ(userName(3999999999), "");
  EXPECT_EQ(groupName(3999999999), "");
}

}  // namespace
}  // namespace bugdrop::tar
