// Rate curves ("altitude:rate,...") from arbitrary text, and the arithmetic of a climb along one.
//
// A curve that parses has strictly increasing altitudes, rates in (0, kMaxRate] and at most
// kMaxCurvePoints points, and written back in the shortest exact form it parses to itself. Over
// the altitudes a request may use: the rate stays within the curve's rates; the time between two
// altitudes is non-negative, the same both ways and adds up over an altitude between
// them (beyond the forecast's two days: is beyond them both ways, or forever); and climbing (or
// falling) for that time from one altitude reaches the other.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/pkg/predict/rate_curve.h"
#include "internal/pkg/predict/request.h"
#include "pkg/core/strconv.h"

namespace velmora::fuzz {
namespace {

using predict::RateCurve;

std::string ShowCurve(const RateCurve& c) {
  std::string out;
  for (const RateCurve::Point& p : c.points()) {
    if (!out.empty()) out.push_back(',');
    out += core::FormatFloatG(p.altitude) + ":" + core::FormatFloatG(p.rate);
  }
  return out;
}

bool Near(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

void CheckArithmetic(const RateCurve& c, const std::vector<double>& probes) {
  const std::vector<RateCurve::Point>& pts = c.points();
  double lo = pts[0].rate, hi = pts[0].rate;
  for (const RateCurve::Point& p : pts) {
    lo = std::min(lo, p.rate);
    hi = std::max(hi, p.rate);
  }
  const std::string shown = Show(ShowCurve(c));
  for (double h : probes) {
    const double r = c.At(h);
    FUZZ_CHECK(r >= lo * (1 - 1e-12) && r <= hi * (1 + 1e-12),
               shown + " at " + core::FormatFloatG(h) + ": " + core::FormatFloatG(r));
  }
  for (size_t i = 0; i + 2 < probes.size(); i += 3) {
    double p[3] = {probes[i], probes[i + 1], probes[i + 2]};
    std::sort(p, p + 3);
    const double ab = c.SecondsBetween(p[0], p[1]);
    const double bc = c.SecondsBetween(p[1], p[2]);
    const double ac = c.SecondsBetween(p[0], p[2]);
    const std::string at = shown + " between " + core::FormatFloatG(p[0]) + ", " +
                           core::FormatFloatG(p[1]) + ", " + core::FormatFloatG(p[2]);
    FUZZ_CHECK(!std::isnan(ac) && ab >= 0 && bc >= 0, at + ": " + core::FormatFloatG(ac));
    FUZZ_CHECK(c.SecondsBetween(p[2], p[0]) == ac, at);
    // The planner refuses flights beyond the forecast's two days, so a longer time need only be
    // longer, or forever where rates too slow overflow it; both ways of measuring must agree
    // that it is.
    constexpr double kTwoDays = 2 * 86400;
    if (ac > kTwoDays || ab + bc > kTwoDays) {
      FUZZ_CHECK(ac > kTwoDays * (1 - 1e-9) && ab + bc > kTwoDays * (1 - 1e-9),
                 at + ": " + core::FormatFloatG(ab) + " + " + core::FormatFloatG(bc) + " vs " +
                     core::FormatFloatG(ac));
      continue;
    }
    FUZZ_CHECK(Near(ab + bc, ac, 1e-9), at + ": " + core::FormatFloatG(ab) + " + " +
                                            core::FormatFloatG(bc) + " vs " +
                                            core::FormatFloatG(ac));
    // The climb's arrival is as exact as the time it was given: an altitude error of the rate
    // times that time's rounding, with some room for the exponential's own.
    const double room = 1e-9 * std::max(1.0, hi * ac) + 1e-6;
    const double up = c.AltitudeAfter(p[0], ac, true);
    FUZZ_CHECK(std::fabs(up - p[2]) <= room, at + ": climbed to " + core::FormatFloatG(up));
    const double down = c.AltitudeAfter(p[2], ac, false);
    FUZZ_CHECK(std::fabs(down - p[0]) <= room, at + ": fell to " + core::FormatFloatG(down));
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string_view text = AsText(data, size);
  const core::Result<predict::RateCurve> curve = predict::RateCurve::Parse(text);
  if (!curve.ok()) return 0;
  const std::vector<predict::RateCurve::Point>& pts = curve->points();
  FUZZ_CHECK(!pts.empty() && pts.size() <= predict::kMaxCurvePoints, Show(text));
  for (size_t i = 0; i < pts.size(); ++i) {
    FUZZ_CHECK(
        std::isfinite(pts[i].altitude) && pts[i].rate > 0 && pts[i].rate <= predict::kMaxRate,
        Show(text));
    if (i > 0) FUZZ_CHECK(pts[i].altitude > pts[i - 1].altitude, Show(text));
  }
  const std::string written = ShowCurve(*curve);
  const core::Result<predict::RateCurve> back = predict::RateCurve::Parse(written);
  FUZZ_CHECK(back.ok() && *back == *curve, Show(text) + " written " + Show(written));

  // The altitudes a flight may pass: the request's bounds, the curve's own points within them,
  // the midpoints between those, and a few read from the input's bytes.
  std::vector<double> probes = {predict::kMinAltitude, 0, predict::kMaxAltitude};
  for (size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].altitude >= predict::kMinAltitude && pts[i].altitude <= predict::kMaxAltitude) {
      probes.push_back(pts[i].altitude);
      if (i + 1 < pts.size()) {
        probes.push_back(std::clamp(pts[i].altitude / 2 + pts[i + 1].altitude / 2,
                                    predict::kMinAltitude, predict::kMaxAltitude));
      }
    }
  }
  for (size_t i = 0; i + 4 <= size && probes.size() < 24; i += 4) {
    uint32_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    probes.push_back(predict::kMinAltitude +
                     (predict::kMaxAltitude - predict::kMinAltitude) * (bits / 4294967295.0));
  }
  CheckArithmetic(*curve, probes);
  return 0;
}
