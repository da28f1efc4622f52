#include "internal/transport/rest/handler/handler.h"

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::handler {

core::Result<rest::PerformPredictionOK> Handler::PerformPrediction(
    const core::Context&, const rest::OptPredictionParameters&,
    const rest::PerformPredictionParams&) const {
  // Records are immutable, so one serves every request.
  static const core::Error* const kNotImplemented =
      new core::Error(errcodes::New(501, "not implemented", {"please wait"}));
  return *kNotImplemented;
}

rest::ErrorStatusCode Handler::NewError(const core::Context&, const core::Error& err) const {
  if (const errcodes::ErrorCode* code = errcodes::AsErrorCode(err)) {
    rest::Error body;
    body.SetMessage(code->Message);
    if (!code->Details.empty()) body.Details.SetTo(code->Details);
    return rest::ErrorStatusCode(code->StatusCode, std::move(body));
  }
  rest::Error body;
  body.SetMessage("undefined internal error");
  body.Details.SetTo(err.Text());
  return rest::ErrorStatusCode(500, std::move(body));
}

}  // namespace velmora::handler
