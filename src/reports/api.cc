/*
 * Answers the read-only JSON endpoints for reports from the index store. The request path picks
 * one of three answers: a page of matches, facet counts or one report by ID. JSON is built by
 * appending to one string, and the last character of that string tells the key helper whether a
 * comma is due, so the order of calls shapes the output. The body is finished before the status is
 * sent, so a failed query can still be answered with an error status.
 */
#include "reports/api.h"

#include "intake/report_id.h"
#include "platform/core/logger.h"
#include "platform/json/json_writer.h"

namespace bugdrop::reports {
namespace {

void appendKey(std::string& out, std::string_view key) {
  // A comma is due unless the key opens an object or array. After {"id":"x" the last character is
  // a quote, so the next key gets one; right after { it gets none. The string must not be empty,
  // since back() needs a character.
  if (out.back() != '{' && out.back() != '[') out.push_back(',');
  json::appendString(out, key);
  out.push_back(':');
}

void appendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::appendString(out, *s);
  } else {
    // The key is already written, so a missing value still needs something after the colon.
    out.append("null");
  }
}

void sendJSON(http::responseWriter& w, std::string body) {
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write(body);
}

void internalError(http::responseWriter& w, const Error& e) {
  // The detail goes to the log only; the client gets a fixed text.
  log::println("Report index query failed:", e);
  jsonError(w, 500, "internal error");
}

void appendFacet(std::string& out, std::string_view name,
                 const std::vector<index::facetCount>& counts) {
  appendKey(out, name);
  out.push_back('[');
  for (const auto& c : counts) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"value\":");
    json::appendString(out, c.Value);
    out.append(",\"count\":").append(std::to_string(c.Count)).push_back('}');
  }
  out.push_back(']');
}

// The fields a result row and the whole report share, without the closing brace.
void appendCommon(std::string& out, const index::record& r) {
  out.push_back('{');
  appendKey(out, "id");
  json::appendString(out, r.ID);
  appendKey(out, "received");
  json::appendString(out, index::formatRFC3339(r.Received));
  appendKey(out, "app");
  json::appendString(out, r.AppName);
  appendKey(out, "version");
  json::appendString(out, r.Version);
  appendKey(out, "labels");
  json::appendStringArray(out, r.Labels);
}

void appendLinks(std::string& out, const index::record& r, std::string_view api_prefix) {
  appendKey(out, "logs");
  json::appendStringArray(out, r.Logs);
  appendKey(out, "files");
  json::appendStringArray(out, r.Files);
  appendKey(out, "issue_url");
  appendOptional(out, r.IssueURL);
  appendKey(out, "listing_url");
  json::appendString(out, intake::listingURL(api_prefix, r.ID));
}

void appendReport(std::string& out, const index::record& r, std::string_view api_prefix) {
  appendCommon(out, r);
  appendKey(out, "user_agent");
  json::appendString(out, r.UserAgent);
  appendKey(out, "text");
  json::appendString(out, r.UserText);
  appendKey(out, "details");
  // The opening brace makes the first detail key start without a comma, and the closing one below
  // makes the key after the object start with one.
  out.push_back('{');
  for (const auto& [k, v] : r.Data) {
    appendKey(out, k);
    json::appendString(out, v);
  }
  out.push_back('}');
  appendLinks(out, r, api_prefix);
  appendKey(out, "log_failures");
  json::appendStringArray(out, r.LogErrors);
  appendKey(out, "file_failures");
  json::appendStringArray(out, r.FileErrors);
  appendKey(out, "failed_steps");
  json::appendStringArray(out, r.FailedSteps);
  appendKey(out, "size");
  out.append(std::to_string(r.Size));
  out.push_back('}');
}

}  // namespace

void jsonError(http::responseWriter& w, int status, std::string_view text) {
  std::string body = "{\"error\": ";
  json::appendString(body, text);
  body.append("}\n");
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(body);
}

// Unlike the full report, a row carries only an excerpt of the text and no details or failure
// lists.
void appendSummary(std::string& out, const index::record& r, std::string_view api_prefix) {
  appendCommon(out, r);
  appendKey(out, "text_excerpt");
  json::appendString(out, index::textExcerpt(r.UserText));
  appendLinks(out, r, api_prefix);
  out.push_back('}');
}

void apiServer::ServeHTTP(http::responseWriter& w, http::request& r) const {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    jsonError(w, 405, "method not allowed");
    return;
  }
  std::string_view rest = r.Path;
  // remove_prefix must not exceed the view's size, hence the min. "/api/reports" and
  // "/api/reports/" both leave an empty rest, and "/api/reports/facets" leaves "facets".
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/reports").size()));
  if (rest.starts_with('/')) rest.remove_prefix(1);

  if (rest.empty() || rest == "facets") {
    auto q = index::parseQuery(r.RawQuery);
    if (!q) {
      jsonError(w, 400, q.error().text);
      return;
    }
    std::string body = "{";
    if (rest.empty()) {
      auto found = store->search(*q);
      if (!found) return internalError(w, found.error());
      appendKey(body, "reports");
      body.push_back('[');
      for (const auto& rec : found->Reports) {
        if (body.back() != '[') body.push_back(',');
        appendSummary(body, rec, apiPrefix);
      }
      body.push_back(']');
      appendKey(body, "next_cursor");
      appendOptional(body, found->NextCursor);
    } else {
      auto counts = store->facetCounts(*q);
      if (!counts) return internalError(w, counts.error());
      appendFacet(body, "app", counts->App);
      appendFacet(body, "version", counts->Version);
      appendFacet(body, "label", counts->Label);
    }
    body.push_back('}');
    sendJSON(w, std::move(body));
    return;
  }
  if (!index::isReportID(rest)) {
    jsonError(w, 404, "no such report");
    return;
  }
  auto found = store->get(rest);
  if (!found) return internalError(w, found.error());
  // Two layers: the outer result holds a failed query, the inner value is empty when no report has
  // this ID.
  if (!*found) {
    jsonError(w, 404, "no such report");
    return;
  }
  // May start empty because appendCommon pushes the opening brace before the first appendKey.
  std::string body;
  appendReport(body, **found, apiPrefix);
  sendJSON(w, std::move(body));
}

}  // namespace bugdrop::reports
