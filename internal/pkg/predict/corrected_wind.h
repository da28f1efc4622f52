#pragma once
// CorrectedWind: a forecast's winds with what a flight's own track has shown of them. The winds a
// balloon met on its way are measured, and a forecast's error stays correlated for hours and over
// a layer of some depth: the rest of the flight reads the forecast plus the error seen in each
// altitude band, fading with the time since it was seen and with the distance from the bands
// where it was seen.
//
// Immutable after construction; its reads may run on any number of threads at once, as the base
// field's may. The base must outlive it.

#include <vector>

#include "internal/pkg/predict/wind_field.h"
#include "pkg/core/clock.h"

namespace velmora::predict {

// The forecast's error in one altitude band: observed minus forecast wind, m/s, averaged over the
// observations in the band, with the mean time they were made at.
struct WindCorrection {
  double bottom = 0, top = 0;  // metres above sea level
  double east = 0, north = 0;  // m/s
  core::TimePoint measured;
  int observations = 0;
};

// The depth of the bands corrections are made in, and how fast they fade: e-folding after 6 hours
// (forecast errors stay correlated for hours) and 1,000 m of height beyond the observed bands.
inline constexpr double kCorrectionBand = 500;
inline constexpr core::Duration kCorrectionFadeTime = std::chrono::hours(6);
inline constexpr double kCorrectionFadeHeight = 1000;

// One observation of the balloon's drift: where, when and how fast it moved.
struct DriftObservation {
  core::TimePoint time;
  double latitude = 0, longitude = 0, altitude = 0;
  double east = 0, north = 0;  // m/s
};

// The corrections of base's winds that the observations show, one per band of kCorrectionBand
// metres holding at least one observation whose forecast wind can be read, lowest first.
std::vector<WindCorrection> CorrectionsFrom(const WindField& base,
                                            const std::vector<DriftObservation>& observations);

class CorrectedWind final : public WindField {
 public:
  CorrectedWind(const WindField& base, std::vector<WindCorrection> corrections)
      : base_(base), corrections_(std::move(corrections)) {}
  CorrectedWind(const CorrectedWind&) = delete;
  CorrectedWind& operator=(const CorrectedWind&) = delete;

  core::TimePoint Cycle() const override { return base_.Cycle(); }
  core::Duration Horizon() const override { return base_.Horizon(); }
  // base's wind plus the correction of the band at alt (in a band: its own; between or beyond
  // them: the nearest band's, times exp(-distance / kCorrectionFadeHeight)), times
  // exp(-(t - measured) / kCorrectionFadeTime) for a time after it was measured.
  core::Result<grib::Wind> At(double lat, double lon, double alt, core::TimePoint t) const override;
  bool HasHeights() const override { return base_.HasHeights(); }
  core::Result<double> DensityAt(double lat, double lon, double alt,
                                 core::TimePoint t) const override {
    return base_.DensityAt(lat, lon, alt, t);
  }
  std::optional<double> GroundAt(double lat, double lon) const override {
    return base_.GroundAt(lat, lon);
  }

 private:
  const WindField& base_;
  const std::vector<WindCorrection> corrections_;  // lowest first
};

}  // namespace velmora::predict
