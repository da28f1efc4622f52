/*
 * Passes one error through the fallback handler into a recorder, then checks the status, content
 * type and raw body bytes before parsing the body and comparing its message.
 */
#include "fuzz/error_answer.h"

#include <string>

#include "fuzz/check.h"
#include "pkg/rest/encode_response.h"
#include "tests/support/json_value.h"
#include "tests/support/response_recorder.h"

namespace velmora::fuzz {

void CheckErrorAnswer(const core::Error& err, int want_status) {
  support::ResponseRecorder rec;
  rest::Request req;
  rest::fallbackErrorHandler(core::Background(), rec, req, err);
  const std::string text = err.Text();
  FUZZ_CHECK(rec.code == want_status, std::to_string(rec.code) + " for " + Show(text));
  FUZZ_CHECK(rec.sent.Get("Content-Type") == "application/json", Show(text));
  FUZZ_CHECK(ValidUTF8(rec.body), Show(rec.body));
  for (std::string_view unsafe : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    FUZZ_CHECK(rec.body.find(unsafe) == std::string::npos, Show(rec.body));
  }
  std::string why;
  const auto doc = support::JsonValue::Parse(rec.body, &why);
  FUZZ_CHECK(doc.has_value(), why + " in " + Show(rec.body));
  // With exactly one member, finding "error_message" below also proves that nothing else was sent.
  FUZZ_CHECK(doc->IsObject() && doc->Members().size() == 1, Show(rec.body));
  const support::JsonValue* message = doc->Find("error_message");
  FUZZ_CHECK(message != nullptr && message->IsString(), Show(rec.body));
  FUZZ_CHECK(message->Text() == ReplaceInvalidUTF8(text),
             Show(message->Text()) + " for " + Show(text));
}

}  // namespace velmora::fuzz
