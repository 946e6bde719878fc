#include "platform/tar/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <optional>

namespace bugdrop::tar {

struct tarWriter::state {
  io::writer& out;
  struct archive* a = nullptr;
  std::optional<Error> out_error;  // the first error of out, as out worded it
  std::optional<Error> cut_off;    // set once the archive was ended short
  std::string entry_name;
  int64_t remaining = 0;
  bool in_entry = false;
  bool closed = false;

  explicit state(io::writer& o) : out(o) {}

  static la_ssize_t writeCallback(struct archive* a, void* self, const void* buffer,
                                  size_t length) {
    auto* s = static_cast<state*>(self);
    Status st = s->out.write(std::string_view(static_cast<const char*>(buffer), length));
    if (!st) {
      if (!s->out_error) s->out_error = st.error();
      archive_set_error(a, EIO, "%s", st.error().text.c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  // The error for a failed libarchive call: out's own error when out failed, so the
  // log shows "write: broken pipe" rather than libarchive's rewording.
  Error lastError(std::string_view what) const {
    if (out_error) return *out_error;
    const char* text = archive_error_string(a);
    return Error{std::string("archive/tar: ") + std::string(what) + ": " +
                     (text ? text : "unknown error"),
                 {}};
  }
};

tarWriter::tarWriter(io::writer& out) : state_(std::make_unique<state>(out)) {
  state& s = *state_;
  s.a = archive_write_new();
  // The restricted PAX format writes plain ustar headers and adds an extended header
  // only to an entry that needs one.
  archive_write_set_format_pax_restricted(s.a);
  // Block size 0: every header and data write goes straight to the callback, so the
  // archive streams instead of collecting 10 KiB records, and nothing is held back
  // when the archive has to end cut off.
  archive_write_set_bytes_per_block(s.a, 0);
  archive_write_open2(s.a, &s, nullptr, &state::writeCallback, nullptr, nullptr);
}

tarWriter::~tarWriter() {
  state& s = *state_;
  // archive_write_free closes the archive cleanly unless it was marked failed; an
  // unfinished writer is abandoned the same way as a cut-off one.
  if (!s.closed) archive_write_fail(s.a);
  archive_write_free(s.a);
}

Status tarWriter::writeHeader(const entryHeader& header) {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (s.closed) return fail(Error{"archive/tar: write after close", {}});
  if (s.in_entry) {
    Status st = finishEntry();
    if (!st) return st;
  }
  struct archive_entry* e = archive_entry_new();
  // The multibyte setters take the name in the current locale; the _utf8 variants
  // crash libarchive 3.6.2 when the locale is C.
  archive_entry_set_pathname(e, header.name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, header.mode & 07777);
  archive_entry_set_uid(e, header.uid);
  archive_entry_set_gid(e, header.gid);
  if (!header.uname.empty()) archive_entry_set_uname(e, header.uname.c_str());
  if (!header.gname.empty()) archive_entry_set_gname(e, header.gname.c_str());
  archive_entry_set_size(e, header.size);
  archive_entry_set_mtime(e, header.mtime, 0);
  int rc = archive_write_header(s.a, e);
  archive_entry_free(e);
  // ARCHIVE_WARN: a name that is not valid in the locale went out as raw bytes.
  if (rc < ARCHIVE_WARN) return fail(s.lastError("write header"));
  s.entry_name = header.name;
  s.remaining = header.size;
  s.in_entry = true;
  return {};
}

Status tarWriter::writeData(std::string_view bytes) {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (!s.in_entry) return fail(Error{"archive/tar: write outside an entry", {}});
  bool too_long = static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(s.remaining);
  if (too_long) bytes = bytes.substr(0, static_cast<std::size_t>(s.remaining));
  while (!bytes.empty()) {
    // libarchive clamps a write to the entry's size and reports the shorter count
    // without an error, so the counting is ours.
    la_ssize_t n = archive_write_data(s.a, bytes.data(), bytes.size());
    if (n < 0) return fail(s.lastError("write"));
    if (n == 0) return fail(Error{"archive/tar: write too long", {}});
    s.remaining -= n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (too_long) return fail(Error{"archive/tar: write too long", {}});
  return {};
}

Status tarWriter::finishEntry() {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (!s.in_entry) return {};
  s.in_entry = false;
  if (s.remaining > 0) {
    s.cut_off = Error{"archive/tar: entry " + s.entry_name + " is short by " +
                          std::to_string(s.remaining) + " bytes",
                      {}};
    // Marks the archive failed, so that neither close nor free pads the entry or
    // writes the end-of-archive marker.
    archive_write_fail(s.a);
    return fail(*s.cut_off);
  }
  return {};
}

Status tarWriter::close() {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (s.closed) return {};
  Status st = finishEntry();
  if (!st) return st;
  s.closed = true;
  if (archive_write_close(s.a) != ARCHIVE_OK) return fail(s.lastError("close"));
  return {};
}

}  // namespace bugdrop::tar
