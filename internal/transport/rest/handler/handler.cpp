#include "internal/transport/rest/handler/handler.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/answer.h"
#include "internal/pkg/predict/cache_key.h"
#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"

namespace velmora::handler {
namespace {

const core::Error& NotImplemented() {
  // Records are immutable, so one serves every request.
  static const core::Error* const kNotImplemented =
      new core::Error(errcodes::New(501, "not implemented", {"please wait"}));
  return *kNotImplemented;
}

}  // namespace

core::Result<rest::PerformPredictionOK> Handler::PerformPredictionOutcome(
    const core::Context&, const rest::OptPredictionParameters& body,
    const rest::PerformPredictionParams& params) const {
  if (!predictions_) return NotImplemented();
  return Predict(body, params);
}

core::Result<rest::PredictionResult> Handler::PerformPrediction(
    const core::Context&, const rest::OptPredictionParameters&,
    const rest::PerformPredictionParams&) const {
  return NotImplemented();
}

core::Result<rest::PerformPredictionOK> Handler::Predict(
    const rest::OptPredictionParameters& body, const rest::PerformPredictionParams& params) const {
  const core::TimePoint start = clock_.Now();
  core::Result<predict::Request> request = predict::ParseRequest(body, params);
  if (!request.ok()) return request.error();
  // One lease for the whole flight: an update that installs a new cycle meanwhile changes
  // nothing for this request.
  const grib::live::DatasetLease lease = svc->LeaseDataset();
  if (!lease) return errcodes::ErrNoGribDataset;

  // What the flight goes through, the same for every flight of the lease's cycle.
  const auto describe = [&](rest::PredictionAnswerMetadata& m) {
    if (!heights_) return;
    m.Atmosphere = lease.HasHeights() ? "forecast" : "standard";
    m.Ground = lease.HasHeights() ? "forecast" : "sea level";
  };
  std::string key = predict::CacheKey(*request, lease.Run());
  if (std::shared_ptr<const std::string> kept = svc->CachedPrediction(key)) {
    rest::PreparedPredictionAnswer hit;
    hit.Metadata.StartDatetime = core::UTC(start);
    hit.Metadata.CompleteDatetime = core::UTC(clock_.Now());
    hit.Metadata.Cached = true;
    describe(hit.Metadata);
    hit.Members = std::move(kept);
    return rest::PerformPredictionOK(std::move(hit));
  }

  const predict::LeaseWind wind(lease);
  core::Result<predict::Flight> flight = predict::Predict(*request, wind);
  if (!flight.ok()) return flight.error();
  rest::PreparedPredictionAnswer answer = rest::PreparedPredictionAnswer::From(
      predict::MakeAnswer(*request, *flight, start, clock_.Now()));
  describe(answer.Metadata);
  svc->StorePrediction(std::move(key), answer.Members);
  return rest::PerformPredictionOK(std::move(answer));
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
