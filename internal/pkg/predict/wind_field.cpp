#include "internal/pkg/predict/wind_field.h"

#include <chrono>

namespace velmora::predict {

core::TimePoint DatasetWind::Cycle() const { return ds_.Run(); }

core::Result<grib::Wind> DatasetWind::At(double lat, double lon, double alt,
                                         core::TimePoint t) const {
  return ds_.WindAt(lat, lon, alt, t);
}

}  // namespace velmora::predict
