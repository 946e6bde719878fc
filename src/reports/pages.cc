/*
 * Serves the HTML pages for browsing reports: a searchable list, a single report, and the style
 * sheet and script they load. The list page reads the query string twice, once as plain pairs that
 * fill the form and the links, once as a parsed query for the store. Pages are built as one
 * string, with pageStart opening the document and kPageEnd closing it, and are sent only when
 * complete, so an error can replace a half-built page. Stored text and query values are
 * HTML-escaped as they are added.
 */
#include "reports/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/fd.h"
#include "platform/core/logger.h"
#include "platform/gzip/gzip_reader.h"
#include "platform/url/escape.h"
#include "reports/assets.h"

namespace bugdrop::reports {
namespace {

constexpr std::size_t kExcerptLines = 200;
constexpr std::size_t kExcerptBytes = 256 * 1024;
constexpr std::string_view kAssets = "/reports/assets/";

using params = std::vector<std::pair<std::string, std::string>>;

std::string h(std::string_view s) { return http::htmlEscape(s); }

// The query string's pairs, decoded, in order, without the empty and malformed ones.
params decodeParams(std::string_view raw) {
  params out;
  for (auto& pair : index::queryPairs(raw)) {
    // A submitted form sends its blank text inputs too, so dropping empty values keeps them out of
    // the links.
    if (!pair.malformed && !pair.value.empty()) out.emplace_back(pair.key, pair.value);
  }
  return out;
}

// "?a=1&b=2" from p without its cursor, with key=value added (replacing key's values
// when replace), or "" when nothing is left.
std::string link(params p, std::string_view key = {}, std::string_view value = {},
                 bool replace = true) {
  // A cursor marks a place in the old result list, so a link that changes a filter must start
  // without it. It is removed before the new pair is added, which lets the pager pass cursor
  // itself as the key.
  std::erase_if(p, [&](const auto& kv) {
    return kv.first == "cursor" || (replace && !key.empty() && kv.first == key);
  });
  // With label=crash in p, adding label android with replace false gives
  // ?label=crash&label=android; with replace true only android stays.
  if (!key.empty()) p.emplace_back(std::string(key), std::string(value));
  std::string out;
  for (const auto& [k, v] : p) {
    out.append(out.empty() ? "?" : "&");
    out.append(url::escape(k, url::escapeMode::query_component))
        .append("=")
        .append(url::escape(v, url::escapeMode::query_component));
  }
  return out.empty() ? "?" : out;
}

std::string first(const params& p, std::string_view key) {
  for (const auto& [k, v] : p) {
    if (k == key) return v;
  }
  return {};
}

bool hasValue(const params& p, std::string_view key, std::string_view value) {
  for (const auto& [k, v] : p) {
    if (k == key && v == value) return true;
  }
  return false;
}

std::string listingPath(std::string_view id, std::string_view name = {}) {
  std::string out = "/api/listing/" + std::string(id) + "/";
  if (!name.empty()) out.append(url::escapePath(name));
  return out;
}

std::string reportPath(std::string_view id) { return "/reports/" + std::string(id); }

std::string humanSize(int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

// "2024-03-05 14:23:01" from the RFC 3339 form, for dense rows.
std::string shortTime(int64_t t) {
  std::string s = index::formatRFC3339(t);
  // Index 10 is the T after the ten-character date, and the last character is the Z. This relies
  // on the form 2024-03-05T14:23:01Z, with whole seconds and a four-digit year.
  s[10] = ' ';
  s.pop_back();
  return s;
}

void setPageHeaders(http::responseWriter& w) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", std::string(kPagePolicy));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "same-origin");
  w.header().set("Cache-Control", "no-store");
}

// Leaves html, body and main open for kPageEnd to close. The title is escaped here, so callers
// pass it raw.
std::string pageStart(std::string_view title) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out.append(h(title)).append(" · bugdrop</title>");
  out.append("<link rel=\"stylesheet\" href=\"/reports/assets/reports.css\">");
  out.append("<script src=\"/reports/assets/reports.js\" defer></script></head><body>");
  out.append("<header><h1><a href=\"/reports/\">bugdrop reports</a></h1></header><main>");
  return out;
}

constexpr std::string_view kPageEnd = "</main></body></html>\n";

void sendPage(http::responseWriter& w, int status, const std::string& body) {
  setPageHeaders(w);
  w.writeHeader(status);
  (void)w.write(body);
}

// Builds a page of its own, so whatever the caller had assembled is dropped. Both texts are
// escaped here.
void sendProblem(http::responseWriter& w, int status, std::string_view title,
                 std::string_view text) {
  std::string body = pageStart(title);
  body.append("<p class=\"error\">").append(h(text)).append("</p>");
  body.append(kPageEnd);
  sendPage(w, status, body);
}

void appendChips(std::string& out, const std::vector<std::string>& labels, const params& p) {
  for (const auto& l : labels) {
    // The new label is added to the filters in p. link escapes for the URL, then h escapes the &
    // between pairs for the attribute; both are needed, in this order.
    out.append("<a class=\"chip\" href=\"/reports/")
        .append(h(link(p, "label", l, false)))
        .append("\">")
        .append(h(l))
        .append("</a>");
  }
}

void appendForm(std::string& out, const params& p) {
  // Only the value is escaped. Name, label, type and placeholder go in as they are, so they must
  // be valid HTML already, which is why the phrase example spells its quotes as entities.
  auto input = [&](std::string_view name, std::string_view label, std::string_view type,
                   std::string_view placeholder) {
    out.append("<label>").append(label).append("<input type=\"").append(type);
    out.append("\" name=\"").append(name).append("\" value=\"").append(h(first(p, name)));
    out.append("\" placeholder=\"").append(placeholder).append("\"></label>");
  };
  out.append("<form class=\"search\" method=\"get\" action=\"/reports/\">");
  input("q", "Text", "search", "words or &#34;a phrase&#34;");
  input("app", "App", "text", "my-app");
  input("version", "Version", "text", "1.4*");
  input("label", "Label", "text", "");
  input("since", "Since", "date", "YYYY-MM-DD");
  input("until", "Until", "date", "YYYY-MM-DD");
  // The text box shows the first label only. The others travel in hidden inputs, so that
  // submitting label=crash&label=android again keeps android as well.
  bool first_label = true;
  for (const auto& [k, v] : p) {
    if (k != "label") continue;
    if (first_label) {
      first_label = false;
      continue;
    }
    out.append("<input type=\"hidden\" name=\"label\" value=\"").append(h(v)).append("\">");
  }
  out.append("<fieldset>");
  for (std::string_view has : {"issue", "logs", "files", "failures"}) {
    out.append("<label><input type=\"checkbox\" name=\"has\" value=\"").append(has).append("\"");
    if (hasValue(p, "has", has)) out.append(" checked");
    out.append(">").append(has).append("</label>");
  }
  out.append("</fieldset><button type=\"submit\">Search</button></form>");
}

void appendFacet(std::string& out, std::string_view title, std::string_view key,
                 const std::vector<index::facetCount>& counts, const params& p) {
  if (counts.empty()) return;
  out.append("<h2>").append(title).append("</h2><ul>");
  for (const auto& c : counts) {
    // A click on an app or version replaces the one in the query, while a clicked label is added
    // to those already there.
    out.append("<li><a href=\"/reports/")
        .append(h(link(p, key, c.Value, key != "label")))
        .append("\">")
        .append(h(c.Value))
        .append("</a><span>")
        .append(std::to_string(c.Count))
        .append("</span></li>");
  }
  out.append("</ul>");
}

void serveList(const pageServer& s, http::responseWriter& w, http::request& r) {
  const params p = decodeParams(r.RawQuery);
  std::string body = pageStart("Reports");
  // The form comes before the query check so that the 400 page still shows what was typed.
  appendForm(body, p);
  auto q = index::parseQuery(r.RawQuery);
  if (!q) {
    body.append("<p class=\"error\">").append(h(q.error().text)).append("</p>").append(kPageEnd);
    sendPage(w, 400, body);
    return;
  }
  auto found = s.store->search(*q);
  auto counts = s.store->facetCounts(*q);
  if (!found || !counts) {
    // At least one of the two failed. error() belongs to a failed result, so the search is tested
    // first and the error of the counts is used when the search succeeded.
    log::println("Report index query failed:", found ? counts.error() : found.error());
    sendProblem(w, 500, "Reports", "The report index could not be read.");
    return;
  }
  body.append("<div class=\"layout\"><aside>");
  appendFacet(body, "App", "app", counts->App, p);
  appendFacet(body, "Version", "version", counts->Version, p);
  appendFacet(body, "Label", "label", counts->Label, p);
  body.append("</aside><div>");
  if (found->Reports.empty()) {
    body.append("<p class=\"empty\">No reports match.</p>");
  } else {
    body.append(
        "<table class=\"reports\"><thead><tr><th>Received (UTC)</th><th>App</th>"
        "<th class=\"hide-narrow\">Version</th><th class=\"hide-narrow\">Labels</th>"
        "<th>Text</th><th class=\"hide-narrow\">Logs</th><th class=\"hide-narrow\">Files</th>"
        "<th>Issue</th></tr></thead><tbody>");
    for (const auto& rec : found->Reports) {
      std::string excerpt = index::textExcerpt(rec.UserText);
      body.append("<tr><td class=\"time\"><a href=\"").append(h(reportPath(rec.ID))).append("\">");
      body.append(shortTime(rec.Received)).append("</a></td><td>").append(h(rec.AppName));
      body.append("</td><td class=\"hide-narrow\">").append(h(rec.Version));
      body.append("</td><td class=\"hide-narrow\">");
      appendChips(body, rec.Labels, p);
      body.append("</td><td class=\"text\"><a href=\"").append(h(reportPath(rec.ID))).append("\">");
      body.append(excerpt.empty() ? "(no text)" : h(excerpt)).append("</a>");
      if (!rec.LogErrors.empty() || !rec.FileErrors.empty() || !rec.FailedSteps.empty()) {
        body.append(" <span class=\"bad\">failures</span>");
      }
      body.append("</td><td class=\"num hide-narrow\">").append(std::to_string(rec.Logs.size()));
      body.append("</td><td class=\"num hide-narrow\">").append(std::to_string(rec.Files.size()));
      body.append("</td><td>");
      if (rec.IssueURL && isWebURL(*rec.IssueURL)) {
        body.append("<a href=\"").append(h(*rec.IssueURL)).append("\">issue</a>");
      }
      body.append("</td></tr>");
    }
    body.append("</tbody></table>");
  }
  // Without a next cursor there is no further page to link. The current filters are kept and the
  // old cursor is replaced.
  if (found->NextCursor) {
    body.append("<p class=\"pager\"><a rel=\"next\" href=\"/reports/")
        .append(h(link(p, "cursor", *found->NextCursor)))
        .append("\">Older reports →</a></p>");
  }
  body.append("</div></div>").append(kPageEnd);
  sendPage(w, 200, body);
}

// -1 stands for any stat failure, as 0 is a valid size.
int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Goes by the name's ending alone and is case-sensitive: a.png becomes a thumbnail, a.PNG a plain
// link.
bool isImage(std::string_view name) {
  return name.ends_with(".png") || name.ends_with(".jpg") || name.ends_with(".jpeg") ||
         name.ends_with(".gif");
}

void appendList(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out.append("<h3>").append(title).append("</h3><ul class=\"bad\">");
  for (const auto& i : items) out.append("<li>").append(h(i)).append("</li>");
  out.append("</ul>");
}

void serveReport(const pageServer& s, http::responseWriter& w, std::string_view id) {
  // Checked before the ID reaches the store; a path that is no ID gets the same 404 as an unknown
  // report.
  if (!index::isReportID(id)) {
    sendProblem(w, 404, "No such report", "No such report.");
    return;
  }
  auto found = s.store->get(id);
  if (!found) {
    log::println("Report index query failed:", found.error());
    sendProblem(w, 500, "Report", "The report index could not be read.");
    return;
  }
  if (!*found) {
    sendProblem(w, 404, "No such report", "No such report.");
    return;
  }
  // Refers into found, which must stay alive and unchanged until the page is built.
  const index::record& rec = **found;
  const std::string dir = s.root + "/" + rec.ID;
  std::string body = pageStart(rec.AppName.empty() ? rec.ID : rec.AppName + " " + rec.Version);
  body.append("<section><h2>").append(h(rec.ID)).append("</h2><dl class=\"fields\">");
  // Takes finished HTML, so plain text must go through h first; the Labels and Links rows pass
  // markup.
  auto field = [&](std::string_view name, const std::string& html) {
    body.append("<dt>").append(name).append("</dt><dd>").append(html).append("</dd>");
  };
  field("Received", h(index::formatRFC3339(rec.Received)));
  field("App", h(rec.AppName));
  field("Version", h(rec.Version));
  field("User agent", h(rec.UserAgent));
  std::string chips;
  appendChips(chips, rec.Labels, {});
  field("Labels", chips);
  field("Size", humanSize(rec.Size));
  std::string links = "<a href=\"" + h(listingPath(rec.ID)) + "\">listing</a> · <a href=\"" +
                      h(listingPath(rec.ID)) + "?format=tar.gz\">download .tar.gz</a>";
  if (rec.IssueURL && isWebURL(*rec.IssueURL)) {
    links.append(" · <a href=\"").append(h(*rec.IssueURL)).append("\">tracker issue</a>");
  }
  field("Links", links);
  body.append("</dl></section>");

  body.append("<section><h2>Text</h2><pre class=\"user-text\">")
      .append(h(rec.UserText))
      .append("</pre></section>");
  if (!rec.Data.empty()) {
    body.append("<section><h2>Details</h2><table class=\"details\"><tbody>");
    for (const auto& [k, v] : rec.Data) {
      body.append("<tr><th>").append(h(k)).append("</th><td>").append(h(v)).append("</td></tr>");
    }
    body.append("</tbody></table></section>");
  }
  if (rec.hasFailures()) {
    body.append("<section><h2>Failures</h2>");
    appendList(body, "Logs", rec.LogErrors);
    appendList(body, "Attachments", rec.FileErrors);
    appendList(body, "Forwarding steps", rec.FailedSteps);
    body.append("</section>");
  }
  for (const auto& name : rec.Logs) {
    const std::string path = dir + "/" + name;
    body.append("<section class=\"log\"><h2>").append(h(name)).append(" <small>");
    int64_t size = fileSize(path);
    body.append(size < 0 ? "missing" : humanSize(size) + " compressed").append(" · <a href=\"");
    body.append(h(listingPath(rec.ID, name))).append("\">whole log</a></small></h2>");
    // The log is opened and unpacked again on each page view. A missing or damaged file puts its
    // error in this section, and the rest of the page is still served with 200.
    auto excerpt = logExcerpt(path, kExcerptLines, kExcerptBytes);
    if (excerpt) {
      body.append("<pre class=\"log-excerpt\">").append(h(excerpt->first)).append("</pre>");
      if (excerpt->second) body.append("<p>First lines only; the whole log is in the listing.</p>");
    } else {
      body.append("<p class=\"bad\">").append(h(excerpt.error().text)).append("</p>");
    }
    body.append("</section>");
  }
  if (!rec.Files.empty()) {
    body.append("<section><h2>Attachments</h2><div class=\"thumbs\">");
    for (const auto& name : rec.Files) {
      std::string href = h(listingPath(rec.ID, name));
      if (isImage(name)) {
        body.append("<a href=\"").append(href).append("\"><img src=\"").append(href);
        body.append("\" alt=\"").append(h(name)).append("\" loading=\"lazy\"></a>");
      } else {
        body.append("<a href=\"").append(href).append("\">").append(h(name)).append("</a>");
      }
    }
    body.append("</div></section>");
  }
  body.append(kPageEnd);
  sendPage(w, 200, body);
}

void serveAsset(http::responseWriter& w, std::string_view name) {
  std::string_view content;
  std::string_view type;
  if (name == "reports.css") {
    content = kStyleSheet;
    type = "text/css; charset=utf-8";
  } else if (name == "reports.js") {
    content = kScript;
    type = "text/javascript; charset=utf-8";
  } else {
    sendProblem(w, 404, "Not found", "Not found.");
    return;
  }
  w.header().set("Content-Type", std::string(type));
  w.header().set("Content-Security-Policy", std::string(kPagePolicy));
  w.header().set("X-Content-Type-Options", "nosniff");
  // Browsers may keep an old copy for up to an hour after a new build, since the asset's URL stays
  // the same.
  w.header().set("Cache-Control", "max-age=3600");
  w.writeHeader(200);
  (void)w.write(content);
}

// Reads a regular file as it arrives; a FIFO or device is refused at open.
class fileReader final : public io::reader {
 public:
  explicit fileReader(uniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      // 0 means end of file. A read interrupted by a signal is tried again; any other error is
      // returned with the path.
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(osError("read", path_, errno));
    }
  }

 private:
  uniqueFd fd_;
  std::string path_;
};

}  // namespace

// HTML escaping does not change a URL's scheme, so a javascript: address would remain a working
// link. Callers therefore check here before writing an href from a stored issue URL.
bool isWebURL(std::string_view url) {
  auto lower = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lower(url, "https://") || lower(url, "http://");
}

// Returns the start of the unpacked log and whether a limit stopped the reading. With max_lines 2,
// a log of lines a, b and c gives a and b with their line feeds, and true. The flag is false only
// when the end of the stream was reached first.
Result<std::pair<std::string, bool>> logExcerpt(const std::string& path, std::size_t max_lines,
                                                std::size_t max_bytes) {
  // Opening a FIFO for reading would otherwise wait for a writer; with O_NONBLOCK it returns at
  // once and the check below refuses it. fstat looks at the open descriptor, so the file checked
  // is the file read.
  auto fd = openRead(path, O_NONBLOCK);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("open " + path + ": not a regular file");
  }
  // gz reads from this object, so it must outlive gz; being declared first, it is destroyed last.
  fileReader file(std::move(*fd), path);
  auto gz = gzip::gzipReader::open(file);
  if (!gz) return fail(path + ": " + gz.error().text);
  std::string out;
  std::size_t lines = 0;
  std::vector<char> block(16 * 1024);
  for (;;) {
    auto n = (*gz)->read(block);
    if (!n) return fail(path + ": " + n.error().text);
    if (*n == 0) return std::pair{std::move(out), false};
    for (std::size_t i = 0; i < *n; ++i) {
      out.push_back(block[i]);
      // Both tests come after the push, so the line feed that ends the last line is kept and the
      // text never exceeds max_bytes. Both limits must be at least 1, as neither count is 0 when
      // compared.
      if (block[i] == '\n' && ++lines == max_lines) return std::pair{std::move(out), true};
      if (out.size() == max_bytes) return std::pair{std::move(out), true};
    }
  }
}

void pageServer::ServeHTTP(http::responseWriter& w, http::request& r) const {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    sendProblem(w, 405, "Method not allowed", "Method not allowed.");
    return;
  }
  std::string_view rest = r.Path;
  // Removes up to nine characters, so /reports and /reports/ both leave nothing and get the list.
  // min keeps remove_prefix within the view.
  rest.remove_prefix(std::min(rest.size(), std::string_view("/reports/").size()));
  if (rest.empty()) return serveList(*this, w, r);
  // Tested before the report page, which would take assets/reports.css for an ID.
  if (r.Path.starts_with(kAssets)) {
    return serveAsset(w, std::string_view(r.Path).substr(kAssets.size()));
  }
  serveReport(*this, w, rest);
}

}  // namespace bugdrop::reports
