#pragma once
// WindField: the wind a prediction reads, one forecast cycle's worth. The engine sees the weather
// data only through this interface, so it does not depend on how the service hands a dataset
// out; one prediction reads one WindField from its first point to its last.
//
// Thread safety: implementations must allow concurrent calls of every const member.

#include <optional>

#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/live/dataset_lease.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::predict {

class WindField {
 public:
  virtual ~WindField() = default;
  // The forecast cycle the winds belong to.
  virtual core::TimePoint Cycle() const = 0;
  // How far past the cycle the winds reach: 48 hours unless the cube holds a longer horizon.
  virtual core::Duration Horizon() const { return grib::Horizon().Span(); }
  // The wind (u eastward, v northward, m/s) at latitude and longitude in degrees (longitude of
  // any value), altitude in metres above sea level, at time t. Errors as grib::dataset::WindAt
  // gives them: grib::ErrPointOutOfBounds, errcodes::ErrTimeOutOfBounds.
  virtual core::Result<grib::Wind> At(double lat, double lon, double alt,
                                      core::TimePoint t) const = 0;

  // Whether the winds come with their forecast's own air and ground (the cycle's heights file);
  // only then do DensityAt and GroundAt answer.
  virtual bool HasHeights() const { return false; }
  // The air density in kg/m³ at a point and time, as grib::dataset::DensityAt gives it.
  virtual core::Result<double> DensityAt(double lat, double lon, double alt,
                                         core::TimePoint t) const;
  // The model's ground at a point, metres above sea level; nullopt without it.
  virtual std::optional<double> GroundAt(double lat, double lon) const;
};

// A WindField over a mapped dataset, which must outlive it.
class DatasetWind final : public WindField {
 public:
  explicit DatasetWind(const grib::dataset& ds) : ds_(ds) {}
  DatasetWind(const DatasetWind&) = delete;
  DatasetWind& operator=(const DatasetWind&) = delete;

  core::TimePoint Cycle() const override;
  core::Duration Horizon() const override { return ds_.horizon().Span(); }
  core::Result<grib::Wind> At(double lat, double lon, double alt, core::TimePoint t) const override;
  bool HasHeights() const override { return ds_.HasHeights(); }
  core::Result<double> DensityAt(double lat, double lon, double alt,
                                 core::TimePoint t) const override {
    return ds_.DensityAt(lat, lon, alt, t);
  }
  std::optional<double> GroundAt(double lat, double lon) const override {
    return ds_.GroundAt(lat, lon);
  }

 private:
  const grib::dataset& ds_;
};

// A WindField over a lease of the service's dataset, which must outlive it: every read comes from
// the leased cycle, even when the service installs another meanwhile. An empty lease reads as
// errcodes::ErrNoGribDataset.
class LeaseWind final : public WindField {
 public:
  explicit LeaseWind(const grib::live::DatasetLease& lease) : lease_(lease) {}
  LeaseWind(const LeaseWind&) = delete;
  LeaseWind& operator=(const LeaseWind&) = delete;

  core::TimePoint Cycle() const override { return lease_.Run(); }
  core::Duration Horizon() const override { return lease_.horizon().Span(); }
  core::Result<grib::Wind> At(double lat, double lon, double alt,
                              core::TimePoint t) const override {
    return lease_.Extract(lat, lon, alt, t);
  }
  bool HasHeights() const override { return lease_.HasHeights(); }
  core::Result<double> DensityAt(double lat, double lon, double alt,
                                 core::TimePoint t) const override {
    return lease_.DensityAt(lat, lon, alt, t);
  }
  std::optional<double> GroundAt(double lat, double lon) const override {
    return lease_.GroundAt(lat, lon);
  }

 private:
  const grib::live::DatasetLease& lease_;
};

}  // namespace velmora::predict
