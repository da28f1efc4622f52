#include "pkg/rest/errors.h"

#include <memory>

#include "pkg/core/strconv.h"

namespace velmora::rest {

namespace {

// "operation <name>: <stage>: <cause>" in one string sized up front: a failed request renders
// this text for its answer, and growing it piece by piece would allocate at every piece.
std::string OperationText(std::string_view name, std::string_view stage, const core::Error& err) {
  constexpr std::string_view kOperation = "operation ";
  const std::string cause = err.Text();
  std::string out;
  out.reserve(kOperation.size() + name.size() + 2 + stage.size() + 2 + cause.size());
  out.append(kOperation).append(name).append(": ").append(stage).append(": ").append(cause);
  return out;
}

}  // namespace

std::string ParamDecodeError::Text() const {
  const std::string cause = Err.Text();
  std::string out;
  // The quoted name is two quotes longer unless it holds characters to escape.
  out.reserve(In.size() + 2 + Name.size() + 2 + 2 + cause.size());
  out.append(In).append(": ");
  core::AppendQuote(out, Name);
  out.append(": ").append(cause);
  return out;
}

std::string ParamsDecodeError::Text() const {
  return OperationText(OperationName, "decode params", Err);
}

std::string RequestDecodeError::Text() const {
  return OperationText(OperationName, "decode request", Err);
}

std::string BodyDecodeError::Text() const { return "decode " + ContentType + ": " + Err.Text(); }

const core::Error ErrOperationNotImplemented = core::New("not implemented");
const core::Error ErrServerErrorResponse = core::New("internal server error response");

core::Error NewParamDecodeError(std::string name, std::string in, core::Error err) {
  return core::Error(
      std::make_shared<ParamDecodeError>(std::move(name), std::move(in), std::move(err)));
}

core::Error NewParamsDecodeError(std::string name, std::string id, core::Error err) {
  return core::Error(
      std::make_shared<ParamsDecodeError>(std::move(name), std::move(id), std::move(err)));
}

core::Error NewRequestDecodeError(std::string name, std::string id, core::Error err) {
  return core::Error(
      std::make_shared<RequestDecodeError>(std::move(name), std::move(id), std::move(err)));
}

core::Error NewBodyDecodeError(std::string content_type, std::string body, core::Error err) {
  return core::Error(
      std::make_shared<BodyDecodeError>(std::move(content_type), std::move(body), std::move(err)));
}

core::Error NewUnsupportedContentTypeError(std::string content_type) {
  return core::Error(std::make_shared<UnsupportedContentTypeError>(std::move(content_type)));
}

}  // namespace velmora::rest
