// Multipart reports: the form's parts read in order, logs and attachments stored as
// they arrive, short fields collected into the record.
#pragma once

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

// Reads a multipart/form-data body into a new record, storing its logs and
// attachments in report_dir. Fails (nothing written to the response) when the body
// is not readable multipart data; storing failures only add LogErrors/FileErrors.
[[nodiscard]] Result<payload> parseMultipartRequest(http::request& r,
                                                    const std::string& report_dir);

// Handles one part completely and closes it: a "log" or "compressed-log" part is
// stored with saveLogPart, a "file" part with saveFormPart (their failures become
// LogErrors/FileErrors texts and a log line), every other field is read whole into
// record. Fails only when such a field cannot be read, which ends the request.
[[nodiscard]] Status parseFormPart(multipart::part& p, payload& record,
                                   const std::string& report_dir);

}  // namespace bugdrop::intake
