/*
 * Turns a report into an index record, from a payload in memory or from the directory it was
 * stored in, and converts the times and texts that go with it. An ID's time runs through
 * receivedFromID, parseDay and unixTime to epoch seconds; formatRFC3339 goes back. readStored
 * unpacks the summary, lets parseSummary fill the text fields, then takes names and sizes from the
 * directory. joinList and splitList must change together, since one undoes the other's escapes.
 */
#include "index/record.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "index/digits.h"
#include "platform/core/fd.h"
#include "platform/gzip/gzip_reader.h"

namespace bugdrop::index {
namespace {

constexpr std::string_view kSummaryName = "details.log.gz";

bool isBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// Expects a month from 1 to 12, as it indexes the table; parseDay checks that first, in the same
// condition. February has 28 days in 1900 and 29 in 2000.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" as year, month, day; none when malformed or not a calendar date.
std::optional<int64_t> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!isDigits(y) || !isDigits(m) || !isDigits(d)) return std::nullopt;
  int year = number(y), month = number(m), day = number(d);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return unixTime(year, month, day);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string detail(const std::map<std::string, std::string>& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : it->second;
}

// Splits text into lines; the last line is kept only when it is not empty.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

int64_t unixTime(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil (Howard Hinnant's algorithm), valid for every year of the range.
  int64_t y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, so a leap day falls at the end of one. Subtracting 399 rounds
  // negative years down to their era. For 2024-03-05, era is 5, yoe 24, doy 4 and doe 8770, which
  // makes 19787 days.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool isReportID(std::string_view id) {
  if (id.size() != 26 || id[10] != '/' || id[17] != '-') return false;
  if (!receivedFromID(id)) return false;
  return std::all_of(id.begin() + 18, id.end(), isBase32);
}

std::optional<int64_t> receivedFromID(std::string_view id) {
  auto day = parseDay(id.substr(0, 10));
  if (!day) return std::nullopt;
  if (id.size() == 10) return day;
  // Text after the seconds is accepted unread; isReportID is the strict test.
  if (id.size() < 17 || id[10] != '/') return std::nullopt;
  std::string_view hms = id.substr(11, 6);
  if (!isDigits(hms)) return std::nullopt;
  int h = number(hms.substr(0, 2)), m = number(hms.substr(2, 2)), s = number(hms.substr(4, 2));
  // Second 60 allows for a leap second and yields the same number as the first second of the next
  // minute.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  return *day + h * 3600 + m * 60 + s;
}

std::string formatRFC3339(int64_t t) {
  // Rounds down, so that secs is never negative: -1 gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59Z.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil from days, the inverse of unixTime's computation.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: day 19787 has doe 8770, so yoe is 8764 / 365 =
  // 24.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

record fromPayload(const report::payload& p, const std::string& report_dir) {
  return fromPayload(report::payload(p), report_dir);
}

record fromPayload(report::payload&& p, const std::string& report_dir) {
  record r;
  // Has to run before the ID is moved out of p; an ID that names no time gives 0.
  r.Received = receivedFromID(p.ID).value_or(0);
  r.ID = std::move(p.ID);
  r.AppName = std::move(p.AppName);
  r.Version = detail(p.Data, "Version");
  r.UserAgent = detail(p.Data, "User-Agent");
  r.UserText = std::move(p.UserText);
  r.Data = std::move(p.Data);
  auto take = [](report::optionalList& from) {
    return from ? std::move(*from) : std::vector<std::string>{};
  };
  r.Labels = take(p.Labels);
  r.Logs = take(p.Logs);
  r.Files = take(p.Files);
  r.LogErrors = take(p.LogErrors);
  r.FileErrors = take(p.FileErrors);
  for (const auto& name : r.Logs) r.Size += fileSize(report_dir + "/" + name);
  for (const auto& name : r.Files) r.Size += fileSize(report_dir + "/" + name);
  return r;
}

// Adds to the lists of out rather than replacing them, so it expects a fresh record. The number of
// logs helps to recognise the header and is not kept.
void parseSummary(std::string_view text, record& out) {
  // The user text comes first and may hold anything, the header lines among them, so
  // the fixed part is the last place where the whole header the intake writes starts
  // (detail values, after it, rarely hold line feeds and come from the application).
  constexpr std::string_view kLogs = "\n\nNumber of logs: ";
  constexpr std::string_view kApp = "\nApplication: ";
  constexpr std::string_view kLabels = "Labels: ";
  std::size_t at = 0;
  std::string_view rest;
  // Walks back from the end. The test for 0 stops the search at the start of the text, where at -
  // 1 would wrap round to npos and begin again from the end.
  for (at = text.rfind(kLogs); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(kLogs, at - 1)) {
    std::string_view after = text.substr(at + kLogs.size());
    std::size_t digits = after.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) continue;
    if (after.substr(digits).starts_with(kApp)) {
      rest = after.substr(digits + kApp.size());
      break;
    }
  }
  if (at == std::string_view::npos) {
    out.UserText = std::string(text);
    return;
  }
  out.UserText = std::string(text.substr(0, at));
  std::vector<std::string_view> ls = lines(rest);
  std::size_t i = 0;
  if (i < ls.size()) out.AppName = std::string(ls[i++]);
  if (i < ls.size() && ls[i].starts_with(kLabels)) {
    std::string_view labels = ls[i++].substr(kLabels.size());
    while (!labels.empty()) {
      std::size_t comma = labels.find(", ");
      out.Labels.emplace_back(labels.substr(0, comma));
      if (comma == std::string_view::npos) break;
      labels.remove_prefix(comma + 2);
    }
  }
  // Null while details are read. Once a failure heading has set it, it never goes back to null, so
  // later lines with a colon are not taken for details.
  std::vector<std::string>* failures = nullptr;
  std::string* last_value = nullptr;
  for (; i < ls.size(); ++i) {
    std::string_view l = ls[i];
    if (l == "Log upload failures:") {
      failures = &out.LogErrors;
    } else if (l == "Attachment upload failures:") {
      failures = &out.FileErrors;
    } else if (failures != nullptr && l.starts_with("    ")) {
      failures->emplace_back(l.substr(4));
    } else if (std::size_t colon = l.find(": "); failures == nullptr && colon != l.npos) {
      // Splits at the first colon and space, so "colon: a: b" gives the value "a: b". The pointer
      // stays valid as more details are added, because std::map does not move its entries.
      last_value = &(out.Data[std::string(l.substr(0, colon))] = std::string(l.substr(colon + 2)));
    } else if (last_value != nullptr && failures == nullptr) {
      // A value that held a line feed goes on over the next lines.
      last_value->append("\n").append(l);
    }
  }
  // Comes after the loop, since a following line may still extend a value.
  out.Version = detail(out.Data, "Version");
  out.UserAgent = detail(out.Data, "User-Agent");
}

Result<record> readStored(const std::string& root, std::string_view id) {
  const std::string dir = root + "/" + std::string(id);
  auto compressed = readFile(dir + "/" + std::string(kSummaryName));
  if (!compressed) return fail(compressed.error());
  io::stringReader in(*compressed);
  auto gz = gzip::gzipReader::open(in);
  if (!gz) return fail(dir + "/" + std::string(kSummaryName) + ": " + gz.error().text);
  auto text = io::readAll(**gz);
  if (!text) return fail(dir + "/" + std::string(kSummaryName) + ": " + text.error().text);

  record r;
  r.ID = std::string(id);
  r.Received = receivedFromID(id).value_or(0);
  parseSummary(*text, r);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(osError("open", dir, errno));
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Leaving out the summary keeps it from counting as a log, as its name ends in .gz too, and
    // from adding to Size.
    if (name == "." || name == ".." || name == kSummaryName) continue;
    (name.ends_with(".gz") ? r.Logs : r.Files).emplace_back(name);
    r.Size += fileSize(dir + "/" + std::string(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes repeated reads give the same lists.
  std::sort(r.Logs.begin(), r.Logs.end());
  std::sort(r.Files.begin(), r.Files.end());
  return r;
}

// An empty list gives empty text and a list of one empty entry gives a single line feed, so the
// two stay distinct.
std::string joinList(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& entry : list) {
    for (char c : entry) {
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '\n') {
        out.append("\\n");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<std::string> splitList(std::string_view joined) {
  std::vector<std::string> out;
  std::string entry;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    char c = joined[i];
    if (c == '\n') {
      // Entries are stored only at a line feed, so text after the last one is dropped.
      out.push_back(std::move(entry));
      entry.clear();
    } else if (c == '\\' && i + 1 < joined.size()) {
      // The index steps over the escaped character, so a backslash pair followed by n gives a
      // backslash and an n, not a line feed.
      entry.push_back(joined[++i] == 'n' ? '\n' : joined[i]);
    } else {
      entry.push_back(c);
    }
  }
  return out;
}

std::string textExcerpt(std::string_view text, std::size_t max_bytes) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.size() <= max_bytes) return std::string(first);
  // first[cut] is the first byte left out, in range because first is longer than max_bytes. While
  // it continues a character, the cut moves back to the lead byte, which drops that character
  // whole.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
  return std::string(first.substr(0, cut));
}

}  // namespace bugdrop::index
