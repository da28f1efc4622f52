/*
 * Builds the errors for invalid values, sets the parameter defaults, and renders an error answer
 * as text or as a core::Error that can travel up a call chain.
 */
#include "pkg/rest/schema.h"

#include <memory>
#include <string>

#include "pkg/core/strconv.h"

namespace velmora::rest {

namespace detail {

core::Error InvalidValueQuoted(std::string_view text) {
  return core::New("invalid value: " + core::Quote(text));
}

core::Error InvalidValuePlain(std::string_view text) {
  std::string msg = "invalid value: ";
  msg += text;
  return core::New(std::move(msg));
}

}  // namespace detail

void PredictionParameters::setDefaults() {
  Interpolate.SetTo(false);
  Format.SetTo(PredictionParametersFormat::kJSON);
}

std::string ErrorStatusCode::Text() const {
  std::string t = "code ";
  t += std::to_string(StatusCode);
  t += ": {Message:";
  t += Response.Message;
  t += " Details:{Value:";
  t += Response.Details.Value;
  t += " Set:";
  t += Response.Details.Set ? "true" : "false";
  t += "}}";
  return t;
}

core::Error ErrorStatusCode::ToError() const {
  // The error shares a const heap copy, so later changes to this record do not reach it.
  return core::Error(std::make_shared<const ErrorStatusCode>(*this));
}

}  // namespace velmora::rest
