// JSON reports: the body of a submission sent as one JSON document, decoded into the
// report record with its logs stored as they are met.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/http.h"
#include "report/payload.h"

namespace bugdrop::intake {

using report::append;
using report::optionalList;
using report::payload;

// One element of "logs". The views point into the decoded document.
struct jsonLogEntry {
  std::string_view ID;     // "id"
  std::string_view Lines;  // "lines"
};

// The JSON body. Keys match regardless of letter case and the last of several keys
// for the same field wins; null leaves a string as it was and clears a list or map
// ("labels" then becomes absent). The string views point into the decoded document.
struct jsonPayload {
  std::string_view Text;                           // "text"
  std::string_view AppName;                        // "app"
  std::string_view Version;                        // "version"
  std::string_view UserAgent;                      // "user_agent"
  std::vector<jsonLogEntry> Logs;                  // "logs"
  std::map<std::string, std::string> Data;         // "data"
  std::optional<std::vector<std::string>> Labels;  // "labels"
};

// Decodes the first JSON value of document (rewritten in place; it must outlive the
// result). The value null gives an empty body. Fails with the reader's error ("EOF",
// "unexpected EOF", a syntax error) or, for a value of the wrong type, with a text
// that names the place and both kinds: `json: "text" must be a string, not a number`.
[[nodiscard]] Result<jsonPayload> decodeJSONPayload(std::string& document);

// Decodes document as decodeJSONPayload does and builds the report record, storing
// each log in report_dir with saveLogPart. A log that cannot be stored is logged and
// becomes a LogErrors entry; only a decoding error fails.
[[nodiscard]] Result<payload> parseJSONBody(std::string& document, const std::string& report_dir);

// Reads r's body (all of it, in memory) and yields parseJSONBody of it; a body read
// error fails as well. Writes nothing to the response.
[[nodiscard]] Result<payload> parseJSONRequest(http::request& r, const std::string& report_dir);

// Yields s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace bugdrop::intake
