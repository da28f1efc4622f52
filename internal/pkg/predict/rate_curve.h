#pragma once
// RateCurve: a vertical rate as a function of altitude, given as the text
// "altitude:rate,altitude:rate,..." (metres above sea level and m/s), e.g.
// "0:5.2,12000:4.8,30000:4.1". The rate is linear between points and holds the end values beyond
// them. A plain value, safe to share between threads once built.

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/result.h"

namespace velmora::predict {

// The most points a curve may have: enough for any measured profile, small enough that a request
// cannot make the engine walk a long list at every step.
inline constexpr size_t kMaxCurvePoints = 256;
// The largest vertical rate accepted, m/s, for curves and plain rates alike: far beyond any
// balloon, and low enough that no product of the rate with the atmosphere's factor or a time
// step can overflow.
inline constexpr double kMaxRate = 1000;

class RateCurve {
 public:
  struct Point {
    double altitude;
    double rate;
    friend bool operator==(const Point&, const Point&) = default;
  };

  // Parses the text. Numbers are written as in the query string (decimal or hexadecimal, no
  // words for infinities or NaN); blanks around them are allowed. Fails with a plain reason
  // ("point 2: altitudes must increase strictly"), which the caller puts after the key:
  // empty text, a point that is not "altitude:rate", a number that does not parse or is not
  // finite, altitudes that do not increase strictly, a rate not in (0, kMaxRate], more than
  // kMaxCurvePoints points.
  static core::Result<RateCurve> Parse(std::string_view text);

  // The rate at an altitude (> 0).
  double At(double altitude) const;
  // Seconds to move between altitudes a and b (either order) at this rate, integrated exactly
  // over the linear pieces.
  double SecondsBetween(double a, double b) const;
  // The altitude reached from `altitude` after `seconds` (>= 0) of moving at this rate, upwards
  // when up is true, else downwards: the exact solution on each linear piece, the inverse of
  // SecondsBetween.
  double AltitudeAfter(double altitude, double seconds, bool up) const;

  const std::vector<Point>& points() const { return points_; }

  // The same curve with every rate multiplied by factor (> 0), kept within (0, kMaxRate].
  RateCurve Scaled(double factor) const;

  friend bool operator==(const RateCurve&, const RateCurve&) = default;

 private:
  explicit RateCurve(std::vector<Point> points) : points_(std::move(points)) {}

  std::vector<Point> points_;  // at least one; altitudes strictly increasing
};

}  // namespace velmora::predict
