#include "internal/pkg/predict/cache_key.h"

#include <bit>
#include <cstdint>
#include <string_view>

namespace velmora::predict {
namespace {

class KeyWriter {
 public:
  explicit KeyWriter(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void time(core::TimePoint t) { i64(t.time_since_epoch().count()); }
  // Length first, so that no two texts run into each other.
  void text(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  // A text that may be absent: absence is told apart from the empty text.
  void OptText(const rest::OptString& s) {
    u8(s.Set ? 1 : 0);
    if (s.Set) text(s.Value);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string CacheKey(const Request& r, core::TimePoint cycle) {
  std::string key;
  key.reserve(160);
  KeyWriter w(key);
  w.time(cycle);
  w.u8(static_cast<uint8_t>(r.profile));
  w.f64(r.launch_latitude);
  w.f64(r.launch_longitude);
  w.f64(r.launch_altitude);
  w.time(r.launch_time);
  // A profile leaves the values it does not use at zero, so they cannot tell requests apart.
  w.f64(r.ascent_rate);
  w.f64(r.burst_altitude);
  w.f64(r.descent_rate);
  w.f64(r.float_altitude);
  w.time(r.stop_time);
  // The curves as written: the echo repeats the text, and the text determines the curve.
  w.OptText(r.used.AscentCurve);
  w.OptText(r.used.DescentCurve);
  // A dataset that is not the cycle fails the prediction, and failures are never kept; the
  // answer names the cycle whatever the request wrote, so the instant is all that counts.
  w.u8(r.dataset ? 1 : 0);
  if (r.dataset) {
    w.i64(r.dataset->seconds);
    w.i64(r.dataset->nanos);
  }
  // Shown only in the echo of the request.
  w.i64(r.used.LaunchDatetime.Value.offset_sec);
  w.i64(r.used.StopDatetime.Set ? r.used.StopDatetime.Value.offset_sec : 0);
  w.u8(r.used.Interpolate.Value ? 1 : 0);
  return key;
}

}  // namespace velmora::predict
