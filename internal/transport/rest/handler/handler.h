#pragma once
// The operation handler of the API: implements rest::Handler on top of the application service.
//
// A Handler keeps no state of its own; it may serve any number of requests at once. It does not
// own the service, which must outlive it.

#include <utility>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/datetime.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/rest/server.h"

namespace velmora::handler {

// What the handler needs of the application service.
class Service {
 public:
  virtual ~Service() = default;
  // The wind (u, v) at a latitude, longitude and altitude at a time.
  virtual core::Result<std::pair<double, double>> ExtractWind(const core::Context& ctx, double lat,
                                                              double lon, double alt,
                                                              core::TimePoint t) const = 0;
  virtual core::Error UpdateWeatherData(const core::Context& ctx) const = 0;
};

class Handler final : public rest::Handler {
 public:
  explicit Handler(const Service& svc) : svc(&svc) {}

  // The ErrorCode 501 "not implemented" with details "please wait", whatever the inputs: the
  // service answers no prediction.
  core::Result<rest::PerformPredictionOK> PerformPrediction(
      const core::Context& ctx, const rest::OptPredictionParameters& body,
      const rest::PerformPredictionParams& params) const override;

  // An ErrorCode itself keeps its status, message and details (none when empty); any other error
  // gives 500 "undefined internal error" with the error's text as details.
  rest::ErrorStatusCode NewError(const core::Context& ctx, const core::Error& err) const override;

 private:
  // The application service; neither operation needs it to answer.
  [[maybe_unused]] const Service* svc;
};

}  // namespace velmora::handler
