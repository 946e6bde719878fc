#include "forward/webhook_payload.h"

#include <utility>

#include "platform/json/json_writer.h"

namespace bugdrop::forward {

namespace {

// Starts the member key of an object, after a comma unless it is the object's first.
void appendKey(std::string& out, const char* key) {
  if (out.back() != '{') out.push_back(',');
  json::appendString(out, key);
  out.push_back(':');
}

// Receivers tell "never sent" from "sent empty" by null versus [].
void appendList(std::string& out, const optionalList& list) {
  if (list)
    json::appendStringArray(out, *list);
  else
    out.append("null");
}

}  // namespace

std::string encodeGenericWebhookPayload(const genericWebhookPayload& p) {
  const payload& r = p.Payload;
  std::string out;
  out.reserve(256 + r.UserText.size() + p.ListingURL.size() + p.ReportURL.size());
  out.push_back('{');
  appendKey(out, "id");
  json::appendString(out, r.ID);
  appendKey(out, "user_text");
  json::appendString(out, r.UserText);
  appendKey(out, "app");
  json::appendString(out, r.AppName);
  appendKey(out, "data");
  out.push_back('{');
  bool first = true;
  // std::map orders its keys with char_traits<char>::compare, i.e. by unsigned
  // bytes, which is the order receivers get.
  for (const auto& [key, value] : r.Data) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, value);
  }
  out.push_back('}');
  // clang-format off
  const std::pair<const char*, const optionalList*> lists[] = {
      {"labels", &r.Labels}, {"logs", &r.Logs}, {"logErrors", &r.LogErrors},
      {"files", &r.Files},   {"fileErrors", &r.FileErrors},
  };
  // clang-format on
  for (const auto& [key, list] : lists) {
    appendKey(out, key);
    appendList(out, *list);
  }
  appendKey(out, "report_url");
  json::appendString(out, p.ReportURL);
  appendKey(out, "listing_url");
  json::appendString(out, p.ListingURL);
  out.append("}\n");
  return out;
}

}  // namespace bugdrop::forward
