#include "internal/pkg/predict/rate_curve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "pkg/core/strconv.h"

namespace velmora::predict {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Error PointError(size_t index, std::string_view what) {
  std::string text = "point " + std::to_string(index + 1) + ": ";
  text += what;
  return core::New(std::move(text));
}

// One number of a point; the error names what it is.
core::Result<double> ParseNumber(std::string_view text, size_t index, std::string_view name) {
  core::Result<double> v = core::ParseFloat(TrimBlanks(text));
  if (!v.ok()) return PointError(index, std::string(name) + " is not a number");
  if (!std::isfinite(*v)) return PointError(index, std::string(name) + " is not finite");
  return *v;
}

// Seconds to climb from a to b (a <= b) where the rate runs linearly from ra to rb.
double LinearPiece(double a, double b, double ra, double rb) {
  // ∫ dh / (ra + (rb − ra)(h − a)/(b − a)) = (b − a) · ln(rb/ra) / (rb − ra). Near equal rates
  // rb − ra is exact and log1p keeps the logarithm exact; far apart, the difference loses the
  // smaller rate to rounding and the ratio may overflow, so the logarithms are subtracted.
  if (rb == ra) return (b - a) / ra;
  const double ratio = rb / ra;
  const double log_ratio =
      ratio > 0.5 && ratio < 2 ? std::log1p((rb - ra) / ra) : std::log(rb) - std::log(ra);
  return (b - a) * log_ratio / (rb - ra);
}

}  // namespace

core::Result<RateCurve> RateCurve::Parse(std::string_view text) {
  if (TrimBlanks(text).empty()) return core::New("empty curve");
  if (static_cast<size_t>(std::count(text.begin(), text.end(), ',')) >= kMaxCurvePoints) {
    return core::New("more than " + std::to_string(kMaxCurvePoints) + " points");
  }
  std::vector<Point> points;
  size_t index = 0;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      return PointError(index, "not altitude:rate");
    }
    auto altitude = ParseNumber(item.substr(0, colon), index, "altitude");
    if (!altitude.ok()) return altitude.error();
    auto rate = ParseNumber(item.substr(colon + 1), index, "rate");
    if (!rate.ok()) return rate.error();
    if (!points.empty() && !(*altitude > points.back().altitude)) {
      return PointError(index, "altitudes must increase strictly");
    }
    if (!(*rate > 0 && *rate <= kMaxRate)) {
      return PointError(index, "rate must be above 0 and at most 1000 m/s");
    }
    points.push_back({*altitude, *rate});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    ++index;
  }
  return RateCurve(std::move(points));
}

double RateCurve::At(double altitude) const {
  if (altitude <= points_.front().altitude) return points_.front().rate;
  if (altitude >= points_.back().altitude) return points_.back().rate;
  const auto hi = std::upper_bound(points_.begin(), points_.end(), altitude,
                                   [](double h, const Point& p) { return h < p.altitude; });
  const Point& p1 = *(hi - 1);
  const Point& p2 = *hi;
  // The rate is taken from the nearer point, plus its share of the difference: from the farther
  // one, a rate hundreds of orders of magnitude below the other would round to nothing near its
  // own point, and the times of the pieces on either side of an altitude would no longer add up.
  // The distance between two finite altitudes may exceed the double range; then it is taken in
  // halves (which tiny altitudes could not afford, since halving rounds them).
  double along = altitude - p1.altitude, rest = p2.altitude - altitude;
  double span = p2.altitude - p1.altitude;
  if (std::isinf(span)) {
    along = altitude / 2 - p1.altitude / 2;
    rest = p2.altitude / 2 - altitude / 2;
    span = p2.altitude / 2 - p1.altitude / 2;
  }
  const double r = along <= rest ? p1.rate + (p2.rate - p1.rate) * (along / span)
                                 : p2.rate + (p1.rate - p2.rate) * (rest / span);
  // Rounding may still carry the sum past either point's rate; exact arithmetic never leaves the
  // range between them.
  return std::clamp(r, std::min(p1.rate, p2.rate), std::max(p1.rate, p2.rate));
}

double RateCurve::SecondsBetween(double a, double b) const {
  if (a > b) std::swap(a, b);
  double seconds = 0;
  // Below the first point and above the last the rate is constant.
  const Point& first = points_.front();
  const Point& last = points_.back();
  if (a < first.altitude) seconds += (std::min(b, first.altitude) - a) / first.rate;
  if (b > last.altitude) seconds += (b - std::max(a, last.altitude)) / last.rate;
  for (size_t i = 0; i + 1 < points_.size(); ++i) {
    const double lo = std::max(a, points_[i].altitude);
    const double hi = std::min(b, points_[i + 1].altitude);
    if (lo >= hi) continue;
    seconds += LinearPiece(lo, hi, At(lo), At(hi));
  }
  return seconds;
}

double RateCurve::AltitudeAfter(double altitude, double seconds, bool up) const {
  double h = altitude;
  double left = seconds;
  for (;;) {
    // The piece the motion is in: from h to the next point in the direction of travel (none past
    // the curve's ends, where the rate holds).
    const auto above = std::upper_bound(points_.begin(), points_.end(), h,
                                        [](double v, const Point& p) { return v < p.altitude; });
    const auto below = std::lower_bound(points_.begin(), points_.end(), h,
                                        [](const Point& p, double v) { return p.altitude < v; });
    const bool last_piece = up ? above == points_.end() : below == points_.begin();
    const double r0 = At(h);
    if (last_piece) return up ? h + r0 * left : h - r0 * left;
    const Point& next = up ? *above : *(below - 1);
    const double to_next = SecondsBetween(h, next.altitude);
    if (left >= to_next) {
      h = next.altitude;
      left -= to_next;
      continue;
    }
    // Inside a piece the rate is linear in h with slope s, so along the motion it grows or decays
    // exponentially: r(τ) = r0·e^(±sτ) and h(τ) = h0 + (r(τ) − r0)/s. Outside the curve's ends
    // (moving towards them) the rate is constant.
    const bool outside = up ? above == points_.begin() : below == points_.end();
    double s = 0;
    if (!outside) {
      const Point& other = up ? *(above - 1) : *below;
      s = (next.rate - other.rate) / (next.altitude - other.altitude);
    }
    if (s == 0) return up ? h + r0 * left : h - r0 * left;
    const double z = (up ? s : -s) * left;
    // A rate that grows by hundreds of orders of magnitude within the piece overflows the
    // exponential although the distance moved does not: then r0 goes inside it as a logarithm.
    const double moved = z > 700 ? (std::exp(std::log(r0) + z) - r0) / s : r0 * std::expm1(z) / s;
    // The motion ends inside this piece. Rates hundreds of orders of magnitude apart across a
    // sliver of altitude overflow the slope (inf, or inf times a zero time left); the piece's
    // ends then bound the answer, and the start is where no time moves it.
    const double end = h + moved;
    if (std::isnan(end)) return h;
    return std::clamp(end, std::min(h, next.altitude), std::max(h, next.altitude));
  }
}

RateCurve RateCurve::Scaled(double factor) const {
  std::vector<Point> scaled = points_;
  for (Point& p : scaled) {
    p.rate = std::clamp(p.rate * factor, std::numeric_limits<double>::min(), kMaxRate);
  }
  return RateCurve(std::move(scaled));
}

}  // namespace velmora::predict
