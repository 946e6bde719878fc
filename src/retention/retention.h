// Retention: report directories older than retention_days are deleted, at start and
// then once an hour. Only names of the store's own forms are ever touched: day
// directories "YYYY-MM-DD" under the store root and report directories
// "HHMMSS-XXXXXXXX" in them. Nothing is followed through a symbolic link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bugdrop::retention {

// True for "YYYY-MM-DD" naming a real date, and for "HHMMSS-" followed by eight
// characters of the base32 alphabet.
bool isDayName(std::string_view name);
bool isReportName(std::string_view name);

// Called with the report ID ("2024-03-05/142301-K7QZ2MBA") of each report deleted.
using removedReport = std::function<void(std::string_view id)>;

// One pass over root: every report directory in a day directory whose day lies more
// than days whole UTC days before today goes, oldest first, one at a time, each
// logged; then its day directory, if that is empty. A day directory holding anything
// else stays. A report another process deleted first is no error. Yields how many
// reports this pass deleted.
int sweep(const std::string& root, int64_t days, std::chrono::sys_days today,
          const removedReport& removed);

// Runs sweep over root with today's UTC date now and then every hour, on a thread of
// its own for the life of the process.
void startSweeping(std::string root, int64_t days, removedReport removed);

}  // namespace bugdrop::retention
