#include "internal/pkg/predict/wind_field.h"

#include <chrono>

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::predict {

core::TimePoint DatasetWind::Cycle() const { return ds_.Run(); }

core::Result<grib::Wind> DatasetWind::At(double lat, double lon, double alt,
                                         core::TimePoint t) const {
  return ds_.WindAt(lat, lon, alt, t);
}

core::Result<double> WindField::DensityAt(double, double, double, core::TimePoint) const {
  return errcodes::ErrDataProcessing;
}

std::optional<double> WindField::GroundAt(double, double) const { return std::nullopt; }

}  // namespace velmora::predict
