#include "platform/smtp/message.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/core/fd.h"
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
  auto content = readFile(path);
  if (!content) return fail(content.error());

  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  std::string type = dot == std::string::npos ? "" : mimetypes::typeByExtension(name.substr(dot));
  m.Attachments.push_back({std::move(name), std::move(type), std::move(*content)});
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

Result<std::string> compose(const message& m, const envelopeStamp& stamp) {
  if (auto from = parseAddress(m.From); !from) return fail(from.error());
  std::string to;
  for (const auto& entry : m.To) {
    if (auto a = parseAddress(entry); !a) return fail(a.error());
    if (!to.empty()) to += ", ";
    to += headerAddress(entry);
  }

  std::string out;
  std::size_t content_size = 0;
  for (const auto& a : m.Attachments) content_size += a.Content.size();
  out.reserve(1024 + m.Text.size() * 3 + content_size / 57 * 78 + 78 + m.Attachments.size() * 256);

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
    return out;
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
    out += "\r\n--" + b + "\r\n";
    header(out, "Content-Disposition", "attachment;\r\n filename=\"" + a.Filename + "\"");
    header(out, "Content-Id", "<" + a.Filename + ">");
    header(out, "Content-Transfer-Encoding", "base64");
    header(out, "Content-Type", a.ContentType.empty() ? "application/octet-stream" : a.ContentType);
    out += "\r\n";
    out += base64Lines(a.Content);
  }
  out += "\r\n--" + b + "--\r\n";
  return out;
}

}  // namespace bugdrop::smtp
