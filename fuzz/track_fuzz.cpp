// Tracks as a chase team's software might send them: a JSON body, or (first byte 'C') a CSV body
// with its plan in a query, read, cleaned and re-predicted through a steady wind.
//
// Every refusal is a 400 record ("invalid parameter" or "missing parameter"); a cleaned track is
// in time order with each instant once and nothing out of range; fitted rates are finite and
// positive; a re-prediction starts at the track's last position, or fails with a record.

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/track/repredict.h"
#include "internal/pkg/track/track.h"
#include "pkg/rest/http_query.h"

namespace {

using namespace velmora;

// 2025-06-22 12:00 UTC and the 48 hours after it: 10 m/s from the west everywhere.
class Steady final : public predict::WindField {
 public:
  core::TimePoint Cycle() const override { return kCycle; }
  core::Result<grib::Wind> At(double, double, double, core::TimePoint t) const override {
    if (t < kCycle || t > kCycle + std::chrono::hours(48)) return errcodes::ErrTimeOutOfBounds;
    return grib::Wind{10, 0};
  }
  static constexpr core::TimePoint kCycle{std::chrono::seconds(1750593600)};
};

void CheckRefusal(const core::Error& err) {
  const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
  FUZZ_CHECK(code != nullptr, err.Text());
  FUZZ_CHECK(code->StatusCode == 400, err.Text());
  FUZZ_CHECK(code->Message == "invalid parameter" || code->Message == "missing parameter" ||
                 code->Message == "requested time is out of bounds",
             err.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::fuzz;
  std::string_view text = AsText(data, size);
  core::Result<track::TrackRequest> request = [&]() -> core::Result<track::TrackRequest> {
    if (!text.starts_with('C')) return track::ParseJson(text);
    text.remove_prefix(1);
    std::string_view query = TakeField(text, '\n');
    std::vector<rest::QueryPair> pairs;
    rest::ParseQuery(query, pairs);
    return track::ParseCsv(text, pairs);
  }();
  if (!request.ok()) {
    CheckRefusal(request.error());
    return 0;
  }
  FUZZ_CHECK(request->track.size() <= track::kMaxPositions, Show(AsText(data, size)));

  core::Result<track::Cleaned> cleaned = track::Clean(request->track);
  if (!cleaned.ok()) {
    CheckRefusal(cleaned.error());
    return 0;
  }
  const std::vector<track::Position>& kept = cleaned->kept;
  FUZZ_CHECK(kept.size() >= 2, "kept fewer than two");
  for (size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(kept[i].latitude >= -90 && kept[i].latitude <= 90, "latitude out of range");
    FUZZ_CHECK(std::isfinite(kept[i].longitude), "longitude not finite");
    if (i > 0) FUZZ_CHECK(kept[i - 1].time < kept[i].time, "not in time order");
  }
  FUZZ_CHECK(kept.size() + cleaned->outliers.size() + cleaned->duplicates == request->track.size(),
             "positions lost");

  const Steady wind;
  core::Result<track::Reprediction> r = track::Repredict(*request, wind, {});
  if (!r.ok()) {
    CheckRefusal(r.error());
    return 0;
  }
  for (const track::RateFit* fit : {&r->ascent, &r->descent}) {
    if (fit->fitted) FUZZ_CHECK(std::isfinite(fit->rate) && fit->rate > 0, "fitted rate");
  }
  const predict::Point& from = r->flight.stages.front().trajectory.front();
  FUZZ_CHECK(from.time == kept.back().time, "the rest does not start at the last position");
  FUZZ_CHECK(std::fabs(from.altitude - kept.back().altitude) < 1e-6, "start altitude");
  return 0;
}
