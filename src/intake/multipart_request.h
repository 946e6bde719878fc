// Multipart reports: the form's parts read in order, logs and attachments stored as
// they arrive, short fields collected into the record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "platform/http/http.h"
#include "report/payload.h"

namespace bugdrop::multipart {
class part;
}

namespace bugdrop::intake {

using report::append;
using report::optionalList;
using report::payload;

// What the "compressed-log" parts of one submission may decompress to, all together.
// A few megabytes of gzip can expand a thousandfold; past this the log being stored
// ends at the cap and is recorded as failed.
inline constexpr int64_t kMaxDecompressedLogBytes = int64_t{1} << 30;

// Reads a multipart/form-data body into a new record, storing its logs and
// attachments in report_dir. Fails (nothing written to the response) when the body
// is not readable multipart data; storing failures only add LogErrors/FileErrors.
// decompressed_cap bounds the compressed logs' decompressed bytes (tests lower it).
[[nodiscard]] Result<payload> parseMultipartRequest(
    http::request& r, const std::string& report_dir,
    int64_t decompressed_cap = kMaxDecompressedLogBytes);

// Handles one part completely and closes it: a "log" or "compressed-log" part is
// stored with saveLogPart, a "file" part with saveFormPart (their failures become
// LogErrors/FileErrors texts and a log line), every other field is read whole into
// record. Fails only when such a field cannot be read, which ends the request.
// A "compressed-log" part draws its decompressed bytes from budget.
struct decompressionBudget {
  int64_t cap = kMaxDecompressedLogBytes;
  int64_t left = kMaxDecompressedLogBytes;
};
[[nodiscard]] Status parseFormPart(multipart::part& p, payload& record,
                                   const std::string& report_dir, decompressionBudget& budget);

}  // namespace bugdrop::intake
