/*
 * Pins the exact bytes of the generic webhook body by comparing the encoder's output with
 * hand-written JSON. Two tests compare whole bodies, one from a filled record and one from a
 * nearly empty one, which fixes key order, null lists and the closing line feed. The table test
 * looks only for fragments, so its rows depend on string escaping and not on the rest of the body.
 */
#include "forward/webhook_payload.h"

#include <gtest/gtest.h>

namespace bugdrop::forward {
namespace {

TEST(encodeGenericWebhookPayload, MultipartRecordWithEverything) {
  genericWebhookPayload p;
  p.Payload.ID = "2024-03-05/142301-K7QZ2MBA";
  p.Payload.UserText = "it <b>broke</b> & \"stopped\"\n";
  p.Payload.AppName = "kivo";
  // Listed out of order on purpose: by bytes 'U' (0x55) precedes 'V' (0x56) and 'd' (0x64), so
  // "device" comes last, where an order ignoring case would put it first.
  p.Payload.Data = {{"device", "pixel"}, {"Version", "1.2"}, {"User-Agent", "ua/1"}};
  append(p.Payload.Labels, "crash");
  append(p.Payload.Logs, "console.log.gz");
  append(p.Payload.Logs, "logs-0001.log.gz");
  append(p.Payload.LogErrors, "unexpected EOF");
  append(p.Payload.Files, "screen.png");
  append(p.Payload.FileErrors, "Invalid upload filename");
  p.ReportURL = "https://github.com/o/r/issues/1";
  p.ListingURL = "http://h/api/listing/2024-03-05/142301-K7QZ2MBA";
  EXPECT_EQ(encodeGenericWebhookPayload(p),
            R"({"id":"2024-03-05/142301-K7QZ2MBA",)"
            R"("user_text":"it \u003cb\u003ebroke\u003c/b\u003e \u0026 \"stopped\"\n",)"
            R"("app":"kivo",)"
            R"("data":{"User-Agent":"ua/1","Version":"1.2","device":"pixel"},)"
            R"("labels":["crash"],"logs":["console.log.gz","logs-0001.log.gz"],)"
            R"("logErrors":["unexpected EOF"],"files":["screen.png"],)"
            R"("fileErrors":["Invalid upload filename"],)"
            R"("report_url":"https://github.com/o/r/issues/1",)"
            R"("listing_url":"http://h/api/listing/2024-03-05/142301-K7QZ2MBA"})"
            "\n");
}

TEST(encodeGenericWebhookPayload, AbsentListsAreNullAndEmptyLabelsStayEmpty) {
  genericWebhookPayload p;
  p.ListingURL = "http://h/api/listing/x";
  EXPECT_EQ(encodeGenericWebhookPayload(p),
            R"({"id":"","user_text":"","app":"","data":{},"labels":null,"logs":null,)"
            R"("logErrors":null,"files":null,"fileErrors":null,"report_url":"",)"
            R"("listing_url":"http://h/api/listing/x"})"
            "\n");
  // Makes the list present but empty, so the same record now encodes labels as [] while the
  // untouched logs stay null.
  p.Payload.Labels.emplace();
  std::string body = encodeGenericWebhookPayload(p);
  EXPECT_NE(body.find(R"("labels":[],"logs":null)"), std::string::npos) << body;
}

TEST(encodeGenericWebhookPayload, EscapesTrickyStrings) {
  // The expected text is what stands between the quotes. The control characters need an explicit
  // length of 5, since their leading NUL would otherwise end the string, and literals are split
  // before "b" because a hex escape would take it as another digit.
  struct {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"html", "<script>&</script>", R"(\u003cscript\u003e\u0026\u003c/script\u003e)"},
      {"short escapes", "\"\\\n\r\t", R"(\"\\\n\r\t)"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"delete kept", "\x7f", "\x7f"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"non-ASCII kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\x9b",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\x9b"},
      {"each invalid byte replaced",
       "a\xff\xfe"
       "b",
       R"(a\ufffd\ufffdb)"},
      {"cut-off sequence", "\xe6\x97", R"(\ufffd\ufffd)"},
      {"overlong encoding", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"surrogate half", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
  };
  for (auto& c : cases) {
    genericWebhookPayload p;
    p.Payload.UserText = c.in;
    p.Payload.Data[c.in] = c.in;  // keys are escaped the same way
    std::string body = encodeGenericWebhookPayload(p);
    std::string want = "\"user_text\":\"" + c.out + "\"";
    EXPECT_NE(body.find(want), std::string::npos) << c.label << ": " << body;
    // Data holds a single entry, so the fragment can include both braces and also rules out stray
    // members.
    std::string want_data = "\"data\":{\"" + c.out + "\":\"" + c.out + "\"}";
    EXPECT_NE(body.find(want_data), std::string::npos) << c.label << ": " << body;
  }
}

}  // namespace
}  // namespace bugdrop::forward
