// The index's view of one stored report: what a search filters on and what a result
// row or the report page shows, built either from the intake's record right after the
// summary is stored or, for a report already on disk, from its summary and file names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "report/payload.h"

namespace bugdrop::index {

struct record {
  std::string ID;        // "2024-03-05/142301-K7QZ2MBA"
  int64_t Received = 0;  // seconds since the epoch, UTC: the time in the ID
  std::string AppName;
  std::string Version;    // the "Version" detail
  std::string UserAgent;  // the "User-Agent" detail
  std::string UserText;
  std::vector<std::string> Labels;
  std::map<std::string, std::string> Data;
  std::vector<std::string> Logs;   // stored names
  std::vector<std::string> Files;  // stored names
  std::vector<std::string> LogErrors;
  std::vector<std::string> FileErrors;
  int64_t Size = 0;                     // bytes of the logs and files as stored
  std::optional<std::string> IssueURL;  // the tracker issue, when one was made
  std::vector<std::string> FailedSteps;

  bool hasFailures() const {
    return !LogErrors.empty() || !FileErrors.empty() || !FailedSteps.empty();
  }
};

// True for a report ID as the intake makes them: "YYYY-MM-DD/HHMMSS-" and eight
// base32 characters.
bool isReportID(std::string_view id);

// Yields the UTC time written in a report ID (or in a bare "YYYY-MM-DD" day, its
// midnight); none when the text is neither or names no real date.
std::optional<int64_t> receivedFromID(std::string_view id);

// Seconds since the epoch for a proleptic Gregorian UTC date and time.
int64_t unixTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Formats t as "2024-03-05T14:23:01Z".
std::string formatRFC3339(int64_t t);

// Builds the record of a report the intake has just stored under report_dir (sizes
// are read from the files there; a file that cannot be read counts 0 bytes).
record fromPayload(const report::payload& p, const std::string& report_dir);
// The same, taking the texts out of p instead of copying them.
record fromPayload(report::payload&& p, const std::string& report_dir);

// Reads a stored report back from disk: root/id/details.log.gz and the directory's
// file names (logs end in ".gz", everything else but the summary is an attachment).
// Fails when the summary is missing or unreadable.
[[nodiscard]] Result<record> readStored(const std::string& root, std::string_view id);

// Fills the summary's fields of out from the summary text as the intake writes it.
void parseSummary(std::string_view text, record& out);

// Joins a list into one text that splitList() takes apart exactly: entries end in a
// line feed, a backslash or a line feed inside an entry is escaped.
std::string joinList(const std::vector<std::string>& list);
std::vector<std::string> splitList(std::string_view joined);

// The first line of the user text, cut to at most max_bytes without splitting a
// UTF-8 sequence.
std::string textExcerpt(std::string_view text, std::size_t max_bytes = 200);

}  // namespace bugdrop::index
