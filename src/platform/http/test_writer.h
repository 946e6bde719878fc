// A responseWriter that records the answer in memory, for tests of handlers.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::http {

class testWriter final : public responseWriter {
 public:
  headers& header() override { return header_; }
  void writeHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    status = code;
  }
  [[nodiscard]] Status write(std::string_view bytes) override {
    writeHeader(200);
    body.append(bytes);
    return {};
  }
  void flush() override { writeHeader(200); }
  bool wroteHeader() const override { return wrote_; }

  int status = 0;  // 0 until the handler answers
  std::string body;

 private:
  headers header_;
  bool wrote_ = false;
};

}  // namespace bugdrop::http
