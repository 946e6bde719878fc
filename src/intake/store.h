// The report directory's files: logs stored gzip-compressed, attachments stored as
// uploaded, the summary "details.log.gz", and the two name patterns that keep every
// stored name a single, harmless path element.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/io.h"

namespace bugdrop::intake {

// Compiles the two name patterns; called once at start-up before anything else. A
// pattern that does not compile ends the process.
void initNamePatterns();

// True when name fits "^[a-zA-Z0-9_-]+\.(jpg|png|txt|json)$".
bool matchesFilenamePattern(std::string_view name);
// True when name fits "^[a-zA-Z0-9_-][a-zA-Z0-9_.-]*\.(log|txt)(\.gz)?$".
bool matchesLogPattern(std::string_view name);

// Yields the stored name of a log: filename (with ".gz" added) when it is an
// acceptable log name, else "logs-%04d.log.gz" with log_num. "details.log.gz" is
// never acceptable, since the summary owns it.
std::string logStoredName(int log_num, std::string_view filename);

// Stores one log, gzip-compressed at level 6, as report_dir/logStoredName(...);
// yields the stored name, or the first error of opening, copying, ending the gzip
// stream or closing the file (a partial file may remain).
[[nodiscard]] Result<std::string> saveLogPart(int log_num, std::string_view filename,
                                              io::reader& reader, const std::string& report_dir);

// Stores one attachment byte for byte as report_dir/leaf_name; yields leaf_name, or
// "Invalid upload filename" (nothing created), or the first error of opening, copying
// or closing the file.
[[nodiscard]] Result<std::string> saveFormPart(std::string_view leaf_name, io::reader& reader,
                                               const std::string& report_dir);

// Compresses data in memory and writes it as the new file dirname/fpath (0644);
// fails with "file already exists" when something is there already.
[[nodiscard]] Status gzipAndSave(std::string_view data, const std::string& dirname,
                                 std::string_view fpath);

}  // namespace bugdrop::intake
