#include "intake/submit_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "forward/forward.h"
#include "intake/json_request.h"
#include "intake/multipart_request.h"
#include "intake/report_id.h"
#include "intake/store.h"
#include "platform/core/logger.h"
#include "platform/core/strings.h"
#include "platform/json/json_writer.h"
#include "platform/mediatype/media_type.h"

namespace bugdrop::intake {
namespace {

constexpr int64_t kMaxPayloadSize = 55 * 1024 * 1024;
// When a client refused for max_concurrent_uploads may try again: uploads take seconds.
constexpr int kBusyRetryAfter = 5;

// Remembers whether the body has been read to its end, so the handler knows if
// anything is left to drain.
class trackedBody final : public io::reader {
 public:
  explicit trackedBody(io::reader& in) : in_(in) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    auto n = in_.read(buffer);
    if (!n || (*n == 0 && !buffer.empty())) done_ = true;
    if (n) bytes_ += *n;
    return n;
  }
  bool done() const { return done_; }
  uint64_t bytes() const { return bytes_; }

 private:
  io::reader& in_;
  bool done_ = false;
  uint64_t bytes_ = 0;
};

// What one submission adds to the metrics, counted once its body has been drained.
struct tally {
  stats::serviceMetrics* metrics;
  const trackedBody& body;
  std::optional<stats::outcome> outcome;  // none: not a submission (OPTIONS, 405)
  std::string app;
  ~tally() {
    if (metrics == nullptr) return;
    metrics->receivedBytes(body.bytes());
    if (outcome) metrics->report(app, *outcome);
  }
};

// The logs and attachments of a parsed report, and the bytes of the files it names
// (one stat each: a small report costs one system call).
void countStored(stats::serviceMetrics& m, const payload& p, const std::string& report_dir) {
  auto size = [](const optionalList& list) -> uint64_t { return list ? list->size() : 0; };
  m.storedFiles(stats::fileKind::log, true, size(p.Logs));
  m.storedFiles(stats::fileKind::log, false, size(p.LogErrors));
  m.storedFiles(stats::fileKind::attachment, true, size(p.Files));
  m.storedFiles(stats::fileKind::attachment, false, size(p.FileErrors));
  // A name uploaded twice is one file, listed twice.
  std::vector<std::string_view> names{"details.log.gz"};
  for (const optionalList* list : {&p.Logs, &p.Files}) {
    if (*list) names.insert(names.end(), (*list)->begin(), (*list)->end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  uint64_t bytes = 0;
  for (std::string_view name : names) {
    struct stat st;
    std::string path = report_dir + "/" + std::string(name);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<uint64_t>(st.st_size);
  }
  m.storedBytes(bytes);
}

void respond(int status, http::responseWriter& w) {
  w.writeHeader(status);
  (void)w.write("{}");
}

// Parses a declared Content-Length: an optional sign and decimal digits, within the
// signed 64-bit range. The errors quote the value as sent.
Result<int64_t> parseContentLength(std::string_view s) {
  if (s.empty()) return fail("Content-Length is missing or empty");
  auto syntax = [&] { return fail("Content-Length " + backslashQuoted(s) + " is not a number"); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    if (!overflow) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (value > (limit - d) / 10) {
        overflow = true;
      } else {
        value = value * 10 + d;
      }
    }
  }
  if (overflow) return fail("Content-Length " + backslashQuoted(s) + " is out of range");
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Creates path and its missing parents with mode 0777 (less the umask); an existing
// directory is no error, an existing file is. The report directory is new and its
// parents usually exist, so mkdir comes first: one system call in the common case.
Status mkdirAll(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == ENOENT || err == ENOTDIR) {  // a parent is missing, or is in the way
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto s = mkdirAll(path.substr(0, slash)); !s) return s;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Already there (perhaps made by a submission in the same second), or in the way.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    err = ENOTDIR;
  }
  return fail(osError("mkdir", path, err));
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(osError("remove", path, ec.value()));
  return {};
}

// The request gate: the declared length, then the media type picks the body's
// reader. Answers the client itself and yields nothing when it refuses.
std::optional<payload> parseRequest(http::responseWriter& w, http::request& r,
                                    const std::string& report_dir, stats::outcome& refused_as) {
  refused_as = stats::outcome::bad_request;
  // A chunked body has no declared length even when it names one.
  std::string_view declared = r.ContentLength ? r.Header.value("Content-Length") : "";
  auto length = parseContentLength(declared);
  if (!length) {
    log::println("Couldn't parse content-length", length.error());
    http::error(w, "Bad content-length", 400);
    return std::nullopt;
  }
  if (*length > kMaxPayloadSize) {
    log::println("Content-length", *length, "too large");
    refused_as = stats::outcome::too_large;
    http::error(w, "Content too large (max " + std::to_string(kMaxPayloadSize) + ")", 413);
    return std::nullopt;
  }

  bool multipart = false;
  if (std::string_view ct = r.Header.value("Content-Type"); !ct.empty()) {
    auto media = mediatype::parseMediaType(ct);
    multipart = media && media->type == "multipart/form-data";
  }
  if (multipart) {
    auto p = parseMultipartRequest(r, report_dir);
    if (!p) {
      log::println("Error parsing multipart data:", p.error());
      http::error(w, "Bad multipart data", 400);
      return std::nullopt;
    }
    return std::move(*p);
  }
  auto p = parseJSONRequest(r, report_dir);
  if (!p) {
    log::println("Error parsing JSON body", p.error());
    http::error(w, "Could not decode payload: " + p.error().text, 400);
    return std::nullopt;
  }
  return std::move(*p);
}

void serveSubmission(const submitServer& s, http::responseWriter& w, http::request& r,
                     tally& counted) {
  counted.outcome = stats::outcome::internal_error;
  const std::string report_id = newReportID();
  const std::string report_dir = s.storeRoot + "/" + report_id;
  if (auto made = mkdirAll(report_dir); !made) {
    log::println("Unable to create report directory", made.error());
    http::error(w, "Internal error", 500);
    return;
  }
  const std::string listing_url = listingURL(s.apiPrefix, report_id);
  log::println("Handling report submission; listing URI will be", listing_url);

  stats::outcome refused_as;
  std::optional<payload> p = parseRequest(w, r, report_dir, refused_as);
  if (!p) {
    counted.outcome = refused_as;
    // Only the report's own directory goes; the day's directory is shared.
    if (auto removed = removeAll(report_dir); !removed) {
      log::line("Unable to remove report dir " + report_dir +
                " after invalid upload: " + removed.error().text + "\n");
    }
    return;
  }
  p->ID = report_id;
  counted.app = p->AppName;

  auto response = saveReport(s, r.Context, report_dir, listing_url, *p);
  if (s.metrics != nullptr) countStored(*s.metrics, *p, report_dir);
  if (!response) {
    log::println("Error handling report submission:", response.error());
    http::error(w, "Internal error", 500);
    return;
  }
  std::string body = "{";
  if (!response->ReportURL.empty()) {
    body.append("\"report_url\":");
    json::appendString(body, response->ReportURL);
  }
  body.append("}\n");
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(body);
  counted.outcome = stats::outcome::stored;
}

void setCORSHeaders(http::responseWriter& w) {
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.header().set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
}

// Holds one of max_concurrent_uploads for as long as a submission runs.
struct uploadSlot {
  std::atomic<int64_t>* uploads = nullptr;
  ~uploadSlot() {
    if (uploads != nullptr) uploads->fetch_sub(1, std::memory_order_relaxed);
  }
};

// The intake limits' verdict, before anything of the body is read. A refused client
// is answered at once, without "100 Continue", and the connection closed, so its body
// is never read at all.
bool admit(const submitServer& s, http::responseWriter& w, http::request& r, uploadSlot& slot) {
  intakeLimits& limits = *s.limits;
  auto refuse = [&](int status, std::string_view text, int retry_after, stats::refusal why) {
    setCORSHeaders(w);
    w.header().set("Retry-After", std::to_string(retry_after));
    w.header().set("Connection", "close");
    http::error(w, text, status);
    if (s.metrics != nullptr) {
      s.metrics->refused(why);
      s.metrics->report("", stats::outcome::refused);
    }
    return false;
  };
  const auto now = limitClock::now();
  if (limits.rates) {
    std::string client = clientKey(r, limits.trusted);
    admission a = limits.rates->admit(client, now);
    if (a.verdict == limitVerdict::client_rate) {
      if (a.log) {
        log::println("Too many reports from", client + ";", "refusing its reports for",
                     a.retry_after, "s");
      }
      return refuse(429, "Too many reports", a.retry_after, stats::refusal::client_rate);
    }
    if (a.verdict == limitVerdict::global_rate) {
      if (a.log) {
        log::println("Too many reports from all clients; refusing reports for", a.retry_after, "s");
      }
      return refuse(429, "Too many reports", a.retry_after, stats::refusal::global_rate);
    }
  }
  if (limits.max_uploads > 0) {
    if (limits.uploads.fetch_add(1, std::memory_order_relaxed) >= limits.max_uploads) {
      limits.uploads.fetch_sub(1, std::memory_order_relaxed);
      int64_t second =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      int64_t last = limits.busy_logged.load(std::memory_order_relaxed);
      if (second - last >= 60 &&
          limits.busy_logged.compare_exchange_strong(last, second, std::memory_order_relaxed)) {
        log::println("Too many uploads at once (max_concurrent_uploads", limits.max_uploads,
                     "reached); refusing submissions");
      }
      return refuse(503, "Too many uploads at once", kBusyRetryAfter,
                    stats::refusal::concurrent_uploads);
    }
    slot.uploads = &limits.uploads;
  }
  return true;
}

}  // namespace

void submitServer::ServeHTTP(http::responseWriter& w, http::request& r) const {
  // Declared first, so the slot is held until the body has been drained.
  uploadSlot slot;
  if (limits != nullptr && r.Method == "POST" && !admit(*this, w, r, slot)) return;

  // Every way out reads the rest of the body and throws it away. The answer goes out
  // first, so a client waiting for it (a 413 to a huge upload) is not kept waiting on
  // a body it may never send.
  io::reader* original = r.Body;
  trackedBody body(*original);
  r.Body = &body;
  tally counted{metrics, body, std::nullopt, {}};
  struct drainOnExit {
    http::responseWriter& w;
    http::request& r;
    trackedBody& body;
    io::reader* original;
    ~drainOnExit() {
      if (!body.done()) {
        // Only a body still to come can keep the read waiting; an empty one ends at
        // once, and the answer then keeps its Content-Length framing.
        if (r.ContentLength.value_or(0) > 0 || r.Header.has("Transfer-Encoding")) w.flush();
        std::vector<char> block(64 * 1024);
        for (;;) {
          auto n = body.read(block);
          if (!n || *n == 0) break;
        }
      }
      r.Body = original;
    }
  } drain{w, r, body, original};

  if (r.Method != "POST" && r.Method != "OPTIONS") {
    respond(405, w);
    return;
  }
  setCORSHeaders(w);
  if (r.Method == "OPTIONS") {
    respond(200, w);
    return;
  }
  serveSubmission(*this, w, r, counted);
}

Result<submitResponse> saveReport(const submitServer& s, std::stop_token ctx,
                                  const std::string& report_dir, std::string_view listing_url,
                                  const payload& p) {
  io::stringWriter summary;
  p.WriteTo(summary);
  if (auto st = gzipAndSave(summary.out, report_dir, "details.log.gz"); !st) {
    return std::unexpected(st.error());
  }
  if (s.index != nullptr) s.index->reportStored(report_dir, p);
  if (s.destinations == nullptr) return submitResponse{};
  auto report_url = forward::forwardReport(*s.destinations, ctx, report_dir, listing_url, p);
  if (s.index != nullptr) {
    if (report_url) {
      s.index->reportForwarded(p.ID,
                               report_url->empty() ? std::nullopt : std::optional(*report_url), {});
    } else {
      const std::string& made = report_url.error().report_url;
      s.index->reportForwarded(p.ID, made.empty() ? std::nullopt : std::optional(made),
                               {report_url.error().step});
    }
  }
  if (!report_url) return std::unexpected(report_url.error());
  return submitResponse{.ReportURL = std::move(*report_url)};
}

}  // namespace bugdrop::intake
