#pragma once
// Which parameters each profile reads, in one table. ParseRequest reads a profile's parameters
// by walking its row, and the planning page keeps a copy of the same rows (PROFILE_FIELDS in
// web/page/app.js, the data-profiles of web/page/index.html) that profiles_test compares with
// this one, so that a profile changed here and not there fails the build's tests rather than a
// user's request.
//
// A row lists its parameters in the order they are read: the first one missing is the one a
// "missing parameter" names, and the first one that is wrong is the one an "invalid parameter"
// names. The launch parameters (launch_latitude, launch_longitude, launch_datetime,
// launch_altitude) come before them for every profile and are not in the table.
//
// Constant data and pure functions: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/rest/schema.h"

namespace velmora::predict {

enum class Profile : uint8_t { kStandard, kFloat, kReverse, kCustom };

// The parameters that shape a flight's stages; which of them a request needs is the profile's.
enum class FlightParameter : uint8_t {
  kAscentRate,
  kBurstAltitude,
  kDescentRate,
  kFloatAltitude,
  kStopDatetime,
  kAscentCurve,
  kDescentCurve,
};

// The parameter's key in the API: "ascent_rate", "burst_altitude", ...
constexpr std::string_view ParameterKey(FlightParameter p) {
  switch (p) {
    case FlightParameter::kAscentRate:
      return "ascent_rate";
    case FlightParameter::kBurstAltitude:
      return "burst_altitude";
    case FlightParameter::kDescentRate:
      return "descent_rate";
    case FlightParameter::kFloatAltitude:
      return "float_altitude";
    case FlightParameter::kStopDatetime:
      return "stop_datetime";
    case FlightParameter::kAscentCurve:
      return "ascent_curve";
    case FlightParameter::kDescentCurve:
      return "descent_curve";
  }
  return "";
}

// How a profile uses one parameter. Without optional or replaced_by it is required.
struct ProfileParameter {
  FlightParameter parameter;
  // Read when given, and no error when not.
  bool optional = false;
  // When this other parameter is given it takes this one's place (a curve for its rate), and
  // this one is then neither needed nor read.
  std::optional<FlightParameter> replaced_by = std::nullopt;
};

struct ProfileRow {
  Profile profile;
  rest::PredictionParametersProfile::Member name;  // the API's name of the profile
  std::span<const ProfileParameter> parameters;    // in the order they are read
};

namespace profiles_detail {

using P = FlightParameter;

// Standard and reverse fly the same stages; reverse only flies them backwards in time.
inline constexpr ProfileParameter kBurstAndFall[] = {
    {P::kAscentRate}, {P::kBurstAltitude}, {P::kDescentRate}};
inline constexpr ProfileParameter kFloat[] = {
    {P::kAscentRate}, {P::kFloatAltitude}, {P::kStopDatetime}};
// The rates come before the curves, so that a missing rate is named before a malformed curve.
inline constexpr ProfileParameter kCustom[] = {
    {.parameter = P::kAscentRate, .replaced_by = P::kAscentCurve},
    {.parameter = P::kBurstAltitude},
    {.parameter = P::kDescentRate, .replaced_by = P::kDescentCurve},
    {.parameter = P::kAscentCurve, .optional = true},
    {.parameter = P::kDescentCurve, .optional = true},
};

}  // namespace profiles_detail

// One row per profile, in the order of the API's PredictionParametersProfile (so that
// kProfileRows[m] is the row of member m).
inline constexpr ProfileRow kProfileRows[] = {
    {Profile::kStandard, rest::PredictionParametersProfile::kStandardProfile,
     profiles_detail::kBurstAndFall},
    {Profile::kFloat, rest::PredictionParametersProfile::kFloatProfile, profiles_detail::kFloat},
    {Profile::kReverse, rest::PredictionParametersProfile::kReverseProfile,
     profiles_detail::kBurstAndFall},
    {Profile::kCustom, rest::PredictionParametersProfile::kCustomProfile, profiles_detail::kCustom},
};

// RowOf and ParseRequest find a profile's row by its position.
static_assert([] {
  for (size_t i = 0; i < std::size(kProfileRows); ++i) {
    if (static_cast<size_t>(kProfileRows[i].profile) != i || kProfileRows[i].name != i) {
      return false;
    }
  }
  return std::size(kProfileRows) == rest::PredictionParametersProfile::kTexts.size();
}());

// The row of a profile.
constexpr const ProfileRow& RowOf(Profile profile) {
  return kProfileRows[static_cast<size_t>(profile)];
}

// "standard_profile", "float_profile", ... as the API spells it.
constexpr std::string_view ProfileName(const ProfileRow& row) {
  return rest::PredictionParametersProfile::kTexts[row.name];
}

}  // namespace velmora::predict
