#include "pkg/rest/errors.h"

#include <memory>

#include "pkg/core/strconv.h"

namespace velmora::rest {

std::string ParamDecodeError::Text() const {
  return In + ": " + core::Quote(Name) + ": " + Err.Text();
}

std::string ParamsDecodeError::Text() const {
  return "operation " + OperationName + ": decode params: " + Err.Text();
}

std::string RequestDecodeError::Text() const {
  return "operation " + OperationName + ": decode request: " + Err.Text();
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
