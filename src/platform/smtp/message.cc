#include "platform/smtp/message.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/core/fd.h"
#include "platform/core/logger.h"
#include "platform/core/strings.h"
#include "platform/mimetypes/mime_types.h"
#include "platform/smtp/address.h"
#include "platform/smtp/encoding.h"

namespace bugdrop::smtp {
namespace {

void cryptoRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's source does not fail on Linux 3.17+ once seeded; falling back to
      // anything weaker would make boundaries guessable, so stop instead.
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string rfc5322Date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Day and month names spelt out here: strftime's %a and %b follow the locale.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, offset / 60, offset % 60);
  return buf;
}

void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

Status attachFile(message& m, const std::string& path) {
  // O_NONBLOCK: a FIFO put in place of a stored file must not hold the mail forever.
  auto fd = openRead(path, O_NONBLOCK);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");

  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  std::string type = dot == std::string::npos ? "" : mimetypes::typeByExtension(name.substr(dot));
  m.Attachments.push_back(
      {std::move(name), std::move(type), path, static_cast<uint64_t>(st.st_size)});
  return {};
}

envelopeStamp newStamp() {
  envelopeStamp stamp;
  auto now = std::chrono::system_clock::now();
  stamp.Date = rfc5322Date(std::chrono::system_clock::to_time_t(now));

  uint64_t r;
  do {
    cryptoRandom(&r, sizeof r);
    r &= (uint64_t{1} << 63) - 1;
  } while (r == (uint64_t{1} << 63) - 1);
  char host[256] = {};
  std::string hostname = "localhost.localdomain";
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') hostname = host;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  stamp.MessageId = "<" + std::to_string(ns) + "." + std::to_string(getpid()) + "." +
                    std::to_string(r) + "@" + hostname + ">";

  unsigned char bytes[30];
  cryptoRandom(bytes, sizeof bytes);
  stamp.Boundary = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return stamp;
}

namespace {

// Collects the message and hands it to the sink in blocks of about kBlock bytes.
class blockWriter {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  explicit blockWriter(const messageSink& sink) : sink_(sink) { out_.reserve(2 * kBlock); }

  std::string& buffer() { return out_; }

  // Passes the buffer on once it holds a block.
  [[nodiscard]] Status flushFull() { return out_.size() >= kBlock ? flush() : Status{}; }

  [[nodiscard]] Status flush() {
    if (out_.empty()) return {};
    Status st = sink_(out_);
    out_.clear();
    return st;
  }

 private:
  const messageSink& sink_;
  std::string out_;
};

// Writes the base64 lines of a's open file, read in blocks whose size is a whole
// number of 57-byte lines, so the lines come out as one encoding of the whole file.
[[nodiscard]] Status writeFilePart(const attachment& a, const uniqueFd& fd, blockWriter& w) {
  constexpr std::size_t kRead = 57 * 1149;  // just under 64 KiB
  std::string in(kRead, '\0');
  std::size_t filled = 0;
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd.get(), in.data() + filled, kRead - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::println("smtp: attachment", a.Filename, "cut short:", osError("read", a.Path, errno));
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    total += static_cast<uint64_t>(n);
    if (filled == kRead) {
      w.buffer() += base64Lines(std::string_view(in.data(), filled));
      filled = 0;
      if (auto st = w.flushFull(); !st) return st;
    }
  }
  w.buffer() += base64Lines(std::string_view(in.data(), filled));
  if (total != a.Size) {
    log::println("smtp: attachment", a.Filename,
                 "changed size since it was attached:", std::to_string(a.Size), "bytes then,",
                 std::to_string(total), "bytes sent");
  }
  return w.flushFull();
}

}  // namespace

Status writeMessage(const message& m, const envelopeStamp& stamp, const messageSink& sink) {
  if (auto from = parseAddress(m.From); !from) return fail(from.error());
  std::string to;
  for (const auto& entry : m.To) {
    if (auto a = parseAddress(entry); !a) return fail(a.error());
    if (!to.empty()) to += ", ";
    to += headerAddress(entry);
  }

  blockWriter w(sink);
  std::string& out = w.buffer();
  header(out, "From", headerAddress(m.From));
  header(out, "To", to);
  // Encoding also keeps a CR or LF from the application name or user text from ever
  // starting a header line of its own. A plain subject too long for one header line
  // (RFC 5322 2.1.1: 998 characters) is encoded as well, since encoded words can be
  // folded anywhere and servers refuse longer lines.
  constexpr std::string_view kSubject = "Subject: ";
  bool encode = needsEncoding(m.Subject) || kSubject.size() + m.Subject.size() > 998;
  header(out, "Subject", encode ? qEncodeWords(m.Subject, kSubject.size()) : m.Subject);
  header(out, "Date", stamp.Date);
  header(out, "Message-Id", stamp.MessageId);
  header(out, "MIME-Version", "1.0");

  if (m.Attachments.empty()) {
    header(out, "Content-Type", "text/plain; charset=UTF-8");
    header(out, "Content-Transfer-Encoding", "quoted-printable");
    out += "\r\n";
    out += quotedPrintable(m.Text);
    return w.flush();
  }

  const std::string& b = stamp.Boundary;
  header(out, "Content-Type", "multipart/mixed;\r\n boundary=" + b);
  out += "\r\n";
  // Part headers in name order.
  out += "--" + b + "\r\n";
  header(out, "Content-Transfer-Encoding", "quoted-printable");
  header(out, "Content-Type", "text/plain; charset=UTF-8");
  out += "\r\n";
  out += quotedPrintable(m.Text);
  for (const auto& a : m.Attachments) {
    // Opened before its part begins, so a file gone since it was attached leaves no
    // part behind.
    auto fd = openRead(a.Path, O_NONBLOCK);
    if (!fd) {
      log::println("smtp: attachment", a.Filename, "left out:", fd.error());
      continue;
    }
    out += "\r\n--" + b + "\r\n";
    header(out, "Content-Disposition", "attachment;\r\n filename=\"" + a.Filename + "\"");
    header(out, "Content-Id", "<" + a.Filename + ">");
    header(out, "Content-Transfer-Encoding", "base64");
    header(out, "Content-Type", a.ContentType.empty() ? "application/octet-stream" : a.ContentType);
    out += "\r\n";
    if (auto st = writeFilePart(a, *fd, w); !st) return st;
  }
  out += "\r\n--" + b + "--\r\n";
  return w.flush();
}

Result<std::string> compose(const message& m, const envelopeStamp& stamp) {
  std::string whole;
  Status st = writeMessage(m, stamp, [&whole](std::string_view block) {
    whole += block;
    return Status{};
  });
  if (!st) return fail(st.error());
  return whole;
}

}  // namespace bugdrop::smtp
