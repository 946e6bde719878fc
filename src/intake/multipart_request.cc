/*
 * Turns a multipart submission into a payload, one part at a time and in body order.
 * parseMultipartRequest hands each part to parseFormPart, which stacks the decoders the part needs
 * (quoted-printable, then gzip, then the budget) and passes the outermost reader to whatever
 * consumes it. Files and logs go to the report directory, other fields into the record. A file or
 * log that cannot be stored is noted in the record and the rest goes on, while a broken form or an
 * unreadable field value fails the whole request.
 */
#include "intake/multipart_request.h"

#include <optional>
#include <span>
#include <string>

#include "intake/store.h"
#include "platform/core/logger.h"
#include "platform/gzip/gzip_reader.h"
#include "platform/mediatype/media_type.h"
#include "platform/multipart/multipart.h"
#include "platform/quotedprintable/quoted_printable.h"

namespace bugdrop::intake {

namespace {

// The file name's last path element: a client's directory layout ("logs/a.log",
// "../a.log") must never reach the report directory.
std::string lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// Ignores ASCII case by adding 32 to capitals. The value must match whole; with a parameter or a
// blank around it, the part is read undecoded.
bool isQuotedPrintable(std::string_view encoding) {
  constexpr std::string_view kQP = "quoted-printable";
  if (encoding.size() != kQP.size()) return false;
  for (std::size_t i = 0; i < kQP.size(); ++i) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kQP[i]) return false;
  }
  return true;
}

// Closes the part on every way out of parseFormPart. A failed close leaves the
// reader broken, and the next nextPart() reports it.
struct partCloser {
  multipart::part& p;
  ~partCloser() { (void)p.close(); }
};

// Hands on what a decompressor yields while the submission's budget lasts. Once it is
// spent, one more byte from the decompressor is the failure; the end of the stream is
// not, so a log that ends exactly at the cap is stored whole.
class budgetedReader final : public io::reader {
 public:
  budgetedReader(io::reader& in, decompressionBudget& budget) : in_(in), budget_(budget) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    // Once over, each later read fails the same way without touching the decompressor, so a caller
    // that tries again cannot mistake the cut for the end.
    if (over_) return fail(overText());
    if (buffer.empty()) return 0;
    if (budget_.left == 0) {
      // The budget is spent, so one byte tells a log that ends here from one that goes on. At the
      // end of the stream, or on an error of the decompressor, that result is passed on as it is.
      char probe;
      auto n = in_.read(std::span<char>(&probe, 1));
      if (!n || *n == 0) return n;
      over_ = true;
      return fail(overText());
    }
    // With a cap of 100 and 70 used by an earlier log, a buffer of 4096 is cut to 30, so the
    // subtraction below cannot take left under zero.
    if (static_cast<uint64_t>(budget_.left) < buffer.size()) {
      buffer = buffer.first(static_cast<std::size_t>(budget_.left));
    }
    auto n = in_.read(buffer);
    if (n) budget_.left -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::string overText() const {
    return "decompressed logs exceed " + std::to_string(budget_.cap) + " bytes";
  }

  io::reader& in_;
  decompressionBudget& budget_;
  bool over_ = false;
};

// The log line names the field as well; the list in the record gets only the part's name and the
// error.
void recordFailure(optionalList& list, std::string_view field, std::string_view part_name,
                   const Error& e) {
  log::line("Error saving " + std::string(field) + " " + std::string(part_name) + ": " + e.text);
  append(list, "Error saving " + std::string(part_name) + ": " + e.text);
}

}  // namespace

// Returns an error only when a plain field's value cannot be read. Failures to unzip or store are
// put in the record and the call still succeeds, so the caller moves on to the next part.
Status parseFormPart(multipart::part& p, payload& record, const std::string& report_dir,
                     decompressionBudget& budget) {
  // Declared first so that it is destroyed last: the part is closed after the readers that draw on
  // it are gone.
  partCloser closer{p};

  std::string field;
  std::string part_name;
  // A header that does not parse leaves both names empty, and the part ends in the last branch
  // below.
  if (auto disposition = mediatype::parseMediaType(p.header("Content-Disposition"))) {
    if (disposition->type == "form-data") {
      if (auto it = disposition->params.find("name"); it != disposition->params.end())
        field = it->second;
    }
    if (auto it = disposition->params.find("filename"); it != disposition->params.end()) {
      part_name = lastPathElement(it->second);
    }
  }

  io::reader* part_reader = &p;
  // Lives outside the if because part_reader goes on pointing at it until the function returns.
  std::optional<quotedprintable::qpReader> qp;
  if (isQuotedPrintable(p.header("Content-Transfer-Encoding"))) {
    qp.emplace(p);
    part_reader = &*qp;
  }

  // Declared after the part and its decoder, so it is closed before them.
  std::unique_ptr<gzip::gzipReader> unzipped;
  std::optional<budgetedReader> budgeted;
  if (field == "compressed-log") {
    auto opened = gzip::gzipReader::open(*part_reader);
    if (!opened) {
      std::string text = "Error unzipping " + part_name + ": " + opened.error().text;
      log::line(text);
      append(record.LogErrors, std::move(text));
      return {};
    }
    unzipped = std::move(*opened);
    // The budget belongs to the request, not to this part, so many small compressed logs count
    // together.
    part_reader = &budgeted.emplace(*unzipped, budget);
  }

  if (field == "file") {
    auto stored = saveFormPart(part_name, *part_reader, report_dir);
    if (stored) {
      append(record.Files, std::move(*stored));
    } else {
      recordFailure(record.FileErrors, field, part_name, stored.error());
    }
    return {};
  }
  if (field == "log" || field == "compressed-log") {
    // Numbers a log by how many have been stored so far, plain and compressed alike. One that
    // fails does not use up its number.
    int log_num = record.Logs ? static_cast<int>(record.Logs->size()) : 0;
    auto stored = saveLogPart(log_num, part_name, *part_reader, report_dir);
    if (stored) {
      append(record.Logs, std::move(*stored));
    } else {
      recordFailure(record.LogErrors, field, part_name, stored.error());
    }
    return {};
  }

  // The value is held in memory whole. When text, app or version is repeated the last one wins,
  // while labels add up.
  auto content = io::readAll(*part_reader);
  if (!content) return std::unexpected(content.error());
  if (field == "text") {
    record.UserText = std::move(*content);
  } else if (field == "app") {
    record.AppName = std::move(*content);
  } else if (field == "version") {
    record.Data["Version"] = std::move(*content);
  } else if (field == "user_agent") {
    record.Data["User-Agent"] = std::move(*content);
  } else if (field == "label") {
    append(record.Labels, std::move(*content));
  } else {
    record.Data[field] = std::move(*content);
  }
  return {};
}

Result<payload> parseMultipartRequest(http::request& r, const std::string& report_dir,
                                      int64_t decompressed_cap) {
  auto form = multipart::newReader(*r.Body, r.Header.value("Content-Type"));
  if (!form) return std::unexpected(form.error());
  payload record;
  // Made once for the request and passed by reference, so what one part uses is gone for the next.
  decompressionBudget budget{.cap = decompressed_cap, .left = decompressed_cap};
  for (;;) {
    auto p = (*form)->nextPart();
    if (!p) return std::unexpected(p.error());
    // A null part is the normal end of the form, as distinct from the error above.
    if (!*p) return record;
    if (auto s = parseFormPart(**p, record, report_dir, budget); !s)
      return std::unexpected(s.error());
  }
}

}  // namespace bugdrop::intake
