// What the soak takes for a wrong answer: each kind of fault it must notice, and the answers the
// service owes that it must let pass.

#include "tests/support/soak_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::support {
namespace {

// Searches the table in order and returns a reference into it, not a copy. An unknown name records
// a non-fatal failure and yields the first kind, so the caller still gets a valid reference and
// the remaining cases run; this relies on the table not being empty.
const SoakKind& KindNamed(std::string_view name) {
  for (const SoakKind& k : SoakKinds()) {
    if (k.name == name) return k;
  }
  ADD_FAILURE() << "no kind " << name;
  return SoakKinds().front();
}

SoakAnswer Answer(int status, std::string type, std::string body, bool close = false) {
  SoakAnswer a;
  a.status = status;
  a.content_type = std::move(type);
  a.body = std::move(body);
  a.close = close;
  return a;
}

// A 200 body just complete enough to pass: it parses, has one stage, and holds metadata and a
// request, which may be an empty object.
constexpr std::string_view kFlight =
    "{\"metadata\":{\"cached\":false},\"prediction\":[{\"stage\":\"ascent\"}],\"request\":{}}";

TEST(SoakRequestsTest, CheckAnswerNamesWhatIsWrong) {
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    std::string_view kind;
    // Selects which status the kind owes: a 501 passes for "float" with this false, while a 501
    // for "custom" with it true is a "status" fault.
    bool predictions;
    SoakAnswer answer;
    std::string fault;  // empty: the answer is the one owed
  };
  // A faulty answer is otherwise kept plausible, so that the expected category is what gets
  // reported: the 200 for a missing parameter carries the valid flight body, leaving only its
  // status wrong.
  const Case cases[] = {
      {"a flight", "standard", true, Answer(200, json, std::string(kFlight)), ""},
      {"the 501 with predictions off", "float", false,
       Answer(501, json, "{\"message\":\"not implemented\",\"details\":\"please wait\"}"), ""},
      {"a decoding error", "bad-json", true, Answer(400, json, "{\"error_message\":\"x\"}"), ""},
      {"a refusal", "bad-host", true, Answer(400, text, "Bad Request", true), ""},
      {"options", "options", true, Answer(204, "", ""), ""},
      {"a server error", "standard", true, Answer(500, json, "{\"message\":\"x\"}"), "status"},
      {"a 501 with predictions on", "custom", true, Answer(501, json, "{\"message\":\"x\"}"),
       "status"},
      {"a 200 for a missing parameter", "missing-parameter", true,
       Answer(200, json, std::string(kFlight)), "status"},
      {"a refusal left open", "ambiguous-framing", true, Answer(400, text, "Bad Request"),
       "kept open after a refusal"},
      {"an API answer that closes", "wrong-method", true,
       Answer(405, json, "{\"message\":\"x\"}", true), "closed after an API answer"},
      {"a body that is not JSON", "standard", true, Answer(200, json, "{\"prediction\":["), "body"},
      {"a 200 without stages", "reverse", true,
       Answer(200, json, "{\"metadata\":{},\"prediction\":[],\"request\":{}}"), "body"},
      {"an error without a message", "out-of-range", true, Answer(400, json, "{\"details\":\"x\"}"),
       "body"},
      {"plain text that is no refusal", "standard", true, Answer(200, text, "ok"), "body"},
      {"a body of no type", "unknown-path", true, Answer(404, "", "not found"), "body"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failures raised in this iteration, including the one from KindNamed.
    SCOPED_TRACE(c.name);
    const std::optional<AnswerFault> fault =
        CheckAnswer(KindNamed(c.kind), c.answer, c.predictions);
    // No fault becomes the empty string, so one comparison covers accepted and rejected answers;
    // the detail is printed only on a mismatch.
    EXPECT_EQ(fault ? fault->what : "", c.fault) << (fault ? fault->detail : "");
  }
}

}  // namespace
}  // namespace velmora::support
