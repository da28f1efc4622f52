/*
 * Turns observed drift into a mean forecast error per altitude band, then adds that error back to
 * later wind reads. CorrectionsFrom groups the observations and averages them; CorrectedWind::At
 * picks one band for an altitude and weakens its correction with distance and age.
 */
#include "internal/pkg/predict/corrected_wind.h"

#include <cmath>
#include <map>

namespace velmora::predict {

std::vector<WindCorrection> CorrectionsFrom(const WindField& base,
                                            const std::vector<DriftObservation>& observations) {
  struct Sum {
    double east = 0, north = 0, seconds = 0;
    int n = 0;
  };
  // The ordered map yields the bands lowest first.
  std::map<int64_t, Sum> bands;
  const core::TimePoint epoch{};
  for (const DriftObservation& o : observations) {
    core::Result<grib::Wind> forecast = base.At(o.latitude, o.longitude, o.altitude, o.time);
    if (!forecast.ok()) continue;  // outside the forecast: nothing to compare with
    // Floor keeps heights below sea level apart: -20 m falls in band -1, from -500 to 0, while
    // 10700 m falls in band 21, from 10500 to 11000.
    Sum& s = bands[static_cast<int64_t>(std::floor(o.altitude / kCorrectionBand))];
    s.east += o.east - forecast->u;
    s.north += o.north - forecast->v;
    s.seconds += std::chrono::duration<double>(o.time - epoch).count();
    ++s.n;
  }
  std::vector<WindCorrection> out;
  for (const auto& [band, s] : bands) {
    const double n = s.n;
    out.push_back({static_cast<double>(band) * kCorrectionBand,
                   static_cast<double>(band + 1) * kCorrectionBand, s.east / n, s.north / n,
                   epoch + std::chrono::duration_cast<core::Duration>(
                               std::chrono::duration<double>(s.seconds / n)),
                   s.n});
  }
  return out;
}

core::Result<grib::Wind> CorrectedWind::At(double lat, double lon, double alt,
                                           core::TimePoint t) const {
  core::Result<grib::Wind> w = base_.At(lat, lon, alt, t);
  // With no corrections, nearest would stay null below.
  if (!w.ok() || corrections_.empty()) return w;
  // The band at alt, or the nearest one and how far it is.
  const WindCorrection* nearest = nullptr;
  double distance = 0;
  for (const WindCorrection& c : corrections_) {
    // Both edges count as inside, and on a tie the earlier band is kept.
    const double d = alt < c.bottom ? c.bottom - alt : (alt > c.top ? alt - c.top : 0);
    if (nearest == nullptr || d < distance) {
      nearest = &c;
      distance = d;
    }
    if (d == 0) break;
  }
  double weight = std::exp(-distance / kCorrectionFadeHeight);
  const double age = std::chrono::duration<double>(t - nearest->measured).count();
  // A time before the measurement keeps the full weight; a negative age would push it above 1.
  if (age > 0) {
    weight *= std::exp(-age / std::chrono::duration<double>(kCorrectionFadeTime).count());
  }
  w->u += weight * nearest->east;
  w->v += weight * nearest->north;
  return w;
}

}  // namespace velmora::predict
