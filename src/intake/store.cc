#include "intake/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/core/fd.h"
#include "platform/core/logger.h"
#include "platform/gzip/gzip_writer.h"
#include "platform/pattern/pattern.h"

namespace bugdrop::intake {
namespace {

struct namePatterns {
  pattern::pattern filename;
  pattern::pattern log;
};

pattern::pattern compiled(std::string_view expr) {
  auto p = pattern::pattern::compile(expr);
  if (!p) log::fatal("Invalid name pattern", p.error());
  return std::move(*p);
}

// Compiled on first use (initNamePatterns makes that the start-up) and shared
// read-only by every request thread afterwards.
const namePatterns& patterns() {
  static const namePatterns compiled_patterns{
      compiled(R"(^[a-zA-Z0-9_-]+\.(jpg|png|txt|json)$)"),
      compiled(R"(^[a-zA-Z0-9_-][a-zA-Z0-9_.-]*\.(log|txt)(\.gz)?$)"),
  };
  return compiled_patterns;
}

// An open file as a writer; closed by its destructor when close() was not called.
class fileWriter final : public io::writer {
 public:
  fileWriter(uniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  [[nodiscard]] Status write(std::string_view bytes) override {
    if (auto s = io::writeToFd(fd_.get(), bytes); !s) {
      return fail(osError("write", path_, s.error().code.value()));
    }
    return {};
  }

  [[nodiscard]] Status close() { return fd_.close(path_); }

 private:
  uniqueFd fd_;
  std::string path_;
};

[[nodiscard]] Result<std::unique_ptr<fileWriter>> createFile(const std::string& path, int flags,
                                                             mode_t mode) {
  auto fd = openFile(path, flags | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<fileWriter>(std::move(*fd), path);
}

}  // namespace

void initNamePatterns() { (void)patterns(); }

bool matchesFilenamePattern(std::string_view name) { return patterns().filename.fullMatch(name); }

bool matchesLogPattern(std::string_view name) { return patterns().log.fullMatch(name); }

std::string logStoredName(int log_num, std::string_view filename) {
  if (matchesLogPattern(filename)) {
    std::string name(filename);
    if (!name.ends_with(".gz")) name.append(".gz");
    // A log under the summary's name would make the summary, and with it the whole
    // report, fail; such a log is stored like one without a usable name.
    if (name != "details.log.gz") return name;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "logs-%04d.log.gz", log_num);
  return buf;
}

Result<std::string> saveLogPart(int log_num, std::string_view filename, io::reader& reader,
                                const std::string& report_dir) {
  std::string name = logStoredName(log_num, filename);
  auto file = createFile(report_dir + "/" + name, O_RDWR, 0666);
  if (!file) return std::unexpected(file.error());
  io::copyResult copied;
  Status compressed;
  {
    gzip::gzipWriter gz(**file);
    copied = io::copy(gz, reader);
    // Whatever arrived before a failure stays a complete gzip stream. The writer
    // holds the last block until here, so a full disk often shows only now: that is
    // the log's failure as much as one while copying.
    compressed = gz.close();
  }
  Status closed = (*file)->close();
  if (!copied.status) return std::unexpected(copied.status.error());
  if (!compressed) return std::unexpected(compressed.error());
  if (!closed) return std::unexpected(closed.error());
  return name;
}

Result<std::string> saveFormPart(std::string_view leaf_name, io::reader& reader,
                                 const std::string& report_dir) {
  if (!matchesFilenamePattern(leaf_name)) return fail("Invalid upload filename");
  std::string path = report_dir + "/" + std::string(leaf_name);
  log::println("Saving uploaded file", leaf_name, "to", path);
  auto file = createFile(path, O_RDWR, 0666);
  if (!file) return std::unexpected(file.error());
  io::copyResult copied = io::copy(**file, reader);
  Status closed = (*file)->close();
  if (!copied.status) return std::unexpected(copied.status.error());
  if (!closed) return std::unexpected(closed.error());
  return std::string(leaf_name);
}

Status gzipAndSave(std::string_view data, const std::string& dirname, std::string_view fpath) {
  std::string path = dirname + "/" + std::string(fpath);
  // O_EXCL: the summary never replaces a file of that name, not even one that
  // appears between a check and the open.
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) {
    if (fd.error().code == std::errc::file_exists) return fail("file already exists");
    return fail(fd.error());
  }
  fileWriter file(std::move(*fd), path);
  io::stringWriter buffer;
  {
    gzip::gzipWriter gz(buffer, {.size_hint = data.size()});
    if (auto s = gz.write(data); !s) return s;
    if (auto s = gz.flush(); !s) return s;
    if (auto s = gz.close(); !s) return s;
  }
  if (auto s = file.write(buffer.out); !s) return s;
  return file.close();
}

}  // namespace bugdrop::intake
