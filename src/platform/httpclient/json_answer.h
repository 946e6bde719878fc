// Reading the few members a REST service's JSON answer is consulted for (an issue's
// web address, an error message): member names match regardless of ASCII case, the
// last matching member wins, and null leaves a value unset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::httpclient {

// Reads body as one JSON object and yields, for each of names, the string value of
// that top-level member ("" when absent or null). An empty body or a null document
// yields empty strings. Fails with the reader's text ("unexpected EOF", "invalid
// character ..."), or with a text naming the answer as `answer` says it ("GitHub's
// answer"): `json: GitHub's answer must be an object, not an array`, or
// `json: "html_url" in GitHub's answer must be a string, not a number`.
[[nodiscard]] Result<std::vector<std::string>> readStringMembers(
    std::string body, const std::vector<std::string_view>& names, std::string_view answer);

// Yields the message an error answer carries: its "message" member, else its "error"
// member ("" when a JSON object has neither); a body that is not a JSON object is
// yielded itself, surrounding white space removed and cut at 1 KiB.
std::string errorMessage(std::string_view body);

}  // namespace bugdrop::httpclient
