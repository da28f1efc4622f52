// The request decoders of the prediction operation with arbitrary headers, lengths and bodies,
// alone and inside the server's pipeline.
//
// Input, line by line: the raw query; the declared length ("-1" for a body of unknown length,
// "!" for a body whose reading fails, anything else that is no number for the body's own size);
// header fields "Name: value" up to an empty line; then the body bytes.
//
// The body decoder always hands back its close action. It fails with an unset body and an error
// that the default handler answers 415 (unsupported media type) or 400, in valid UTF-8 JSON. It
// succeeds with a body only for a JSON media type and a non-empty body that decodes and validates
// to the same record on its own, and with no body only when the request declares or holds none.
// Through the server, the handler sees exactly what the decoders gave, and every request is
// answered once, with the decoders' error answer or the handler's 501.

#include <memory>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/error_answer.h"
#include "pkg/core/strconv.h"
#include "pkg/rest/decode_request.h"
#include "pkg/rest/errors.h"
#include "pkg/rest/http_headers.h"
#include "pkg/rest/http_media_type.h"
#include "pkg/rest/json_reader.h"
#include "pkg/rest/server.h"
#include "tests/support/json_value.h"
#include "tests/support/response_recorder.h"

namespace velmora::fuzz {
namespace {

class FixedBody final : public rest::BodyReader {
 public:
  FixedBody(std::string_view body, bool fails) : body_(body), fails_(fails) {}
  core::Result<std::string_view> ReadAll() override {
    if (fails_) return core::New("unexpected EOF");
    return body_;
  }

 private:
  std::string_view body_;
  bool fails_;
};

// Answers every operation "not implemented", as the service's handler does, and keeps the inputs
// it was called with.
class RecordingHandler final : public rest::Handler {
 public:
  rest::ErrorStatusCode NewError(const core::Context&, const core::Error& err) const override {
    return rest::ErrorStatusCode(500, rest::Error{err.Text(), {}});
  }
  core::Result<rest::PredictionResult> PerformPrediction(
      const core::Context&, const rest::OptPredictionParameters& body,
      const rest::PerformPredictionParams& params) const override {
    ++calls;
    this->body = body;
    this->params = params;
    return rest::ErrOperationNotImplemented;
  }

  mutable int calls = 0;
  mutable rest::OptPredictionParameters body;
  mutable rest::PerformPredictionParams params;
};

const RecordingHandler& Handler() {
  static const RecordingHandler* const h = new RecordingHandler();
  return *h;
}

const rest::Server& Server() {
  static const rest::Server* const s = [] {
    core::Result<std::unique_ptr<rest::Server>> made = rest::NewServer(Handler());
    FUZZ_CHECK(made.ok(), made.error().Text());
    return std::move(*made).release();
  }();
  return *s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool DeclaresJSON(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const core::Result<std::string> media = rest::ParseMediaType(*content_type);
  return media.ok() && *media == "application/json";
}

void Run(std::string_view input) {
  const std::string_view query = TakeField(input, '\n');
  const std::string_view length = TrimSpace(TakeField(input, '\n'));
  rest::Headers headers;
  while (!input.empty()) {
    std::string_view line = TakeField(input, '\n');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    headers.Add(line.substr(0, colon),
                colon == std::string_view::npos ? "" : TrimSpace(line.substr(colon + 1)));
  }
  const std::string_view body = input;
  const bool read_fails = length == "!";
  const core::Result<int64_t> declared = core::ParseInt(length);

  FixedBody reader(body, read_fails);
  rest::Request req;
  req.method = "POST";
  req.path = "/api/v1/prediction";
  req.raw_query = query;
  req.header = &headers;
  req.content_length = declared.ok() ? *declared : static_cast<int64_t>(body.size());
  req.body = &reader;
  const std::string shown = Show(query) + " " + std::to_string(req.content_length) + " " +
                            Show(req.Header("Content-Type").value_or("(none)")) + " " + Show(body);

  rest::DecodedPerformPredictionRequest decoded = rest::decodePerformPredictionRequest(req);
  FUZZ_CHECK(static_cast<bool>(decoded.Close), shown);
  const core::Error closed = decoded.Close();
  FUZZ_CHECK(!closed, closed.Text());
  const std::optional<std::string_view> content_type = req.Header("Content-Type");
  if (decoded.Err) {
    FUZZ_CHECK(!decoded.Body.Set, shown);
    const bool unsupported = core::As<rest::UnsupportedContentTypeError>(decoded.Err) != nullptr;
    CheckErrorAnswer(
        rest::NewRequestDecodeError("PerformPrediction", "performPrediction", decoded.Err),
        unsupported ? 415 : 400);
  } else if (decoded.Body.Set) {
    FUZZ_CHECK(DeclaresJSON(content_type), shown);
    FUZZ_CHECK(req.content_length != 0 && !body.empty() && !read_fails, shown);
    FUZZ_CHECK(!decoded.Body.Value.Validate(), shown);
    rest::JsonReader json(body);
    rest::OptPredictionParameters alone;
    FUZZ_CHECK(!alone.Decode(json) && json.AtEnd() && alone == decoded.Body, shown);
  } else {
    FUZZ_CHECK(req.content_length == 0 || body.empty(), shown);
  }

  const core::Result<rest::PerformPredictionParams> params =
      rest::decodePerformPredictionParams(false, req);

  const RecordingHandler& h = Handler();
  h.calls = 0;
  support::ResponseRecorder rec;
  Server().ServeHTTP(rec, req);
  FUZZ_CHECK(rec.write_header_calls == 1, std::to_string(rec.write_header_calls) + " for " + shown);
  if (!params.ok() || decoded.Err) {
    FUZZ_CHECK(h.calls == 0, shown);
    FUZZ_CHECK(rec.code == 400 || rec.code == 415, std::to_string(rec.code) + " for " + shown);
    FUZZ_CHECK(ValidUTF8(rec.body) && support::JsonValue::Parse(rec.body).has_value(),
               Show(rec.body));
    return;
  }
  FUZZ_CHECK(h.calls == 1, shown);
  FUZZ_CHECK(h.body == decoded.Body && h.params == *params, shown);
  FUZZ_CHECK(rec.code == 501, std::to_string(rec.code) + " for " + shown);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size));
  return 0;
}
