// Multipart reports: the form's parts read in order, logs and attachments stored as
// they arrive, short fields collected into the record.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/http/http.h"
#include "submit/payload.h"

namespace bugdrop::submit {

// Reads a multipart/form-data body into a new record, storing its logs and
// attachments in report_dir. Fails (nothing written to the response) when the body
// is not readable multipart data; storing failures only add LogErrors/FileErrors.
[[nodiscard]] Result<payload> parseMultipartRequest(http::request& r, const std::string& report_dir);

}  // namespace bugdrop::submit
