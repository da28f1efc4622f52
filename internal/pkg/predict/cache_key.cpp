#include "internal/pkg/predict/cache_key.h"

#include <bit>
#include <cstdint>
#include <string_view>

namespace velmora::predict {
namespace {

class KeyWriter {
 public:
  explicit KeyWriter(std::string& out) : out_(out) {}
  void PutU8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void PutU64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void PutI64(int64_t v) { PutU64(static_cast<uint64_t>(v)); }
  void PutF64(double v) { PutU64(std::bit_cast<uint64_t>(v)); }
  void PutTime(core::TimePoint t) { PutI64(t.time_since_epoch().count()); }
  // Length first, so that no two texts run into each other.
  void PutText(std::string_view s) {
    PutU64(s.size());
    out_.append(s);
  }
  // A text that may be absent: absence is told apart from the empty text.
  void PutOptText(const rest::OptString& s) {
    PutU8(s.Set ? 1 : 0);
    if (s.Set) PutText(s.Value);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string CacheKey(const Request& r, core::TimePoint cycle) {
  std::string key;
  key.reserve(160);
  KeyWriter w(key);
  w.PutTime(cycle);
  w.PutU8(static_cast<uint8_t>(r.profile));
  w.PutF64(r.launch_latitude);
  w.PutF64(r.launch_longitude);
  w.PutF64(r.launch_altitude);
  // Left to the ground, the launch altitude is the model's wherever the cycle has one.
  w.PutU8(r.launch_altitude_given ? 1 : 0);
  w.PutTime(r.launch_time);
  // A profile leaves the values it does not use at zero, so they cannot tell requests apart.
  w.PutF64(r.ascent_rate);
  w.PutF64(r.burst_altitude);
  w.PutF64(r.descent_rate);
  w.PutF64(r.float_altitude);
  w.PutTime(r.stop_time);
  // The curves as written: the echo repeats the text, and the text determines the curve.
  w.PutOptText(r.used.AscentCurve);
  w.PutOptText(r.used.DescentCurve);
  // A dataset that is not the cycle fails the prediction, and failures are never kept; the
  // answer names the cycle whatever the request wrote, so the instant is all that counts.
  w.PutU8(r.dataset ? 1 : 0);
  if (r.dataset) {
    w.PutI64(r.dataset->seconds);
    w.PutI64(r.dataset->nanos);
  }
  // Shown only in the echo of the request.
  w.PutI64(r.used.LaunchDatetime.Value.offset_sec);
  w.PutI64(r.used.StopDatetime.Set ? r.used.StopDatetime.Value.offset_sec : 0);
  w.PutU8(r.used.Interpolate.Value ? 1 : 0);
  return key;
}

}  // namespace velmora::predict
