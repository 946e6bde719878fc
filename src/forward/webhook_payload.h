// The body every generic webhook receives: the report record with the issue URL and
// the listing URL, and its one JSON encoding.
#pragma once

#include <string>

#include "report/payload.h"

namespace bugdrop::forward {

using report::append;
using report::optionalList;
using report::payload;

struct genericWebhookPayload {
  payload Payload;        // embedded: its fields are the body's own first nine keys
  std::string ReportURL;  // "" when no issue was opened
  std::string ListingURL;
};

// Encodes p as one compact JSON object followed by a line feed, with the keys "id",
// "user_text", "app", "data", "labels", "logs", "logErrors", "files", "fileErrors",
// "report_url" and "listing_url" in this order; "data" with its keys in byte order,
// an absent list as null and a present empty one as []. Strings are escaped as
// json::appendString does (<, >, & and U+2028/U+2029 escaped, \ufffd for each byte
// that is not valid UTF-8). Cannot fail.
std::string encodeGenericWebhookPayload(const genericWebhookPayload& p);

}  // namespace bugdrop::forward
