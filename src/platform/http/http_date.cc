#include "platform/http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "platform/core/strings.h"

namespace bugdrop::http {
namespace {

namespace chrono = std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// Written digit by digit rather than with snprintf, which costs more than the rest of
// a small answer's header: every answer carries a Date and every file a Last-Modified.
std::size_t render(std::time_t t, httpDateRoom& room) {
  char* const out = room.data();
  const chrono::sys_seconds at{chrono::seconds{t}};
  const auto day = chrono::floor<chrono::days>(at);
  const chrono::year_month_day ymd{day};
  const chrono::hh_mm_ss time{at - day};
  const chrono::weekday weekday{day};
  const int year = static_cast<int>(ymd.year());
  const auto hour = static_cast<int>(time.hours().count());
  const auto minute = static_cast<int>(time.minutes().count());
  const auto second = static_cast<int>(time.seconds().count());
  const std::string_view wday = kDays[weekday.c_encoding()];
  const std::string_view month = kMonths[static_cast<unsigned>(ymd.month()) - 1];
  if (year < 0 || year > 9999) {
    int n =
        std::snprintf(out, room.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT", wday.data(),
                      static_cast<unsigned>(ymd.day()), month.data(), year, hour, minute, second);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char* p = out;
  p = std::copy(wday.begin(), wday.end(), p);
  *p++ = ',';
  *p++ = ' ';
  put2(p, static_cast<int>(static_cast<unsigned>(ymd.day())));
  p += 2;
  *p++ = ' ';
  p = std::copy(month.begin(), month.end(), p);
  *p++ = ' ';
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p += 4;
  *p++ = ' ';
  put2(p, hour);
  p[2] = ':';
  put2(p + 3, minute);
  p[5] = ':';
  put2(p + 6, second);
  p += 8;
  constexpr std::string_view kZone = " GMT";
  p = std::copy(kZone.begin(), kZone.end(), p);
  return static_cast<std::size_t>(p - out);
}

// The three forms, as patterns: W a weekday, L a long weekday, N a month (names
// match ignoring case), D two digits of day, _ a day with a blank for its leading zero,
// Y four digits of year, y two, h m s two digits each; anything else stands for itself.
constexpr std::string_view kForms[] = {
    "W, D N Y h:m:s GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    "L, D-N-y h:m:s GMT",  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    "W N _ h:m:s Y",       // asctime: Sun Nov  6 08:49:37 1994
};

template <std::size_t N>
int scanName(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (s.size() >= names[i].size() && equalFold(s.substr(0, names[i].size()), names[i])) {
      s.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Exactly width digits; with space_pad a leading blank may stand for a zero.
int scanDigits(std::string_view& s, std::size_t width, bool space_pad = false) {
  if (s.size() < width) return -1;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[i];
    if (space_pad && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  s.remove_prefix(width);
  return v;
}

// month counts from 0; the weekday a client sent is not checked against the date.
std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || month > 11 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const chrono::year_month_day ymd{chrono::year{year},
                                   chrono::month{static_cast<unsigned>(month + 1)},
                                   chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const chrono::sys_seconds at = chrono::sys_days{ymd} + chrono::hours{hour} +
                                 chrono::minutes{minute} + chrono::seconds{second};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

}  // namespace

std::string formatHTTPDate(std::time_t t) {
  httpDateRoom room;
  return std::string(formatHTTPDate(t, room));
}

std::string_view formatHTTPDate(std::time_t t, httpDateRoom& room) {
  return std::string_view(room.data(), render(t, room));
}

std::string_view currentHTTPDate() {
  struct cache {
    std::time_t second = -1;
    httpDateRoom text = {};
    std::size_t size = 0;
  };
  thread_local cache c;
  std::time_t now = std::time(nullptr);
  if (now != c.second) {
    c.size = render(now, c.text);
    c.second = now;
  }
  return std::string_view(c.text.data(), c.size);
}

std::optional<std::time_t> parseHTTPDate(std::string_view value) {
  for (std::string_view form : kForms) {
    std::string_view s = value;
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
    bool ok = true;
    for (char p : form) {
      int got = 0;
      switch (p) {
        case 'W':
          got = scanName(s, kDays);
          break;
        case 'L':
          got = scanName(s, kLongDays);
          break;
        case 'N':
          got = month = scanName(s, kMonths);
          break;
        case 'D':
          got = day = scanDigits(s, 2);
          break;
        case '_':
          got = day = scanDigits(s, 2, true);
          break;
        case 'Y':
          got = year = scanDigits(s, 4);
          break;
        // Two-digit years: 69..99 are 19xx, the rest 20xx (the POSIX strptime pivot).
        case 'y':
          got = scanDigits(s, 2);
          year = got < 0 ? -1 : got >= 69 ? 1900 + got : 2000 + got;
          break;
        case 'h':
          got = hour = scanDigits(s, 2);
          break;
        case 'm':
          got = minute = scanDigits(s, 2);
          break;
        case 's':
          got = second = scanDigits(s, 2);
          break;
        default:
          got = s.starts_with(p) ? 0 : -1;
          if (got == 0) s.remove_prefix(1);
      }
      if (got < 0) {
        ok = false;
        break;
      }
    }
    if (ok && s.empty()) return toTime(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace bugdrop::http
