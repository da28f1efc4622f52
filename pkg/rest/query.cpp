// The query-string decoding of PredictionParameters.

#include "pkg/rest/query.h"

#include "pkg/core/datetime.h"
#include "pkg/core/strconv.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {
namespace {

core::Error DecodeFloat(std::string_view value, OptFloat64* out) {
  core::Result<double> v = core::ParseFloat(value);
  if (!v.ok()) return v.error();
  out->SetTo(*v);
  return {};
}

core::Error DecodeDateTime(std::string_view value, OptDateTime* out) {
  core::Result<core::DateTime> v = core::ParseRFC3339(value);
  if (!v.ok()) return v.error();
  out->SetTo(*v);
  return {};
}

}  // namespace

core::Error QueryMultipleValuesError(std::string_view param, std::string_view key) {
  return core::New("query parameter " + core::Quote(param) + " field " + core::Quote(key) +
                   " multiple values");
}

bool IsPredictionParametersKey(std::string_view key) {
  return detail::PredictionParametersFieldIndex(key) >= 0;
}

core::Error QueryPairsFieldSource::VisitFields(QueryFieldVisitor visit) const {
  for (std::string_view key : kPredictionParametersKeys) {
    const Pair* found = nullptr;
    for (const Pair& p : pairs_) {
      if (p.first != key) continue;
      if (found != nullptr) return QueryMultipleValuesError("parameters", key);
      found = &p;
    }
    if (found == nullptr) continue;
    if (core::Error err = visit(key, found->second)) return err;
  }
  return {};
}

core::Error PredictionParameters::DecodeURI(const QueryFieldSource& source) {
  setDefaults();
  core::Error err =
      source.VisitFields([this](std::string_view key, std::string_view value) -> core::Error {
        const int index = detail::PredictionParametersFieldIndex(key);
        core::Error err;
        switch (index) {
          case 0:
            err = DecodeFloat(value, &LaunchLatitude);
            break;
          case 1:
            err = DecodeFloat(value, &LaunchLongitude);
            break;
          case 2:
            err = DecodeDateTime(value, &LaunchDatetime);
            break;
          case 3:
            err = DecodeFloat(value, &LaunchAltitude);
            break;
          case 4:
            Profile.SetTo(PredictionParametersProfile::FromText(value));
            break;
          case 5:
            err = DecodeFloat(value, &AscentRate);
            break;
          case 6:
            err = DecodeFloat(value, &BurstAltitude);
            break;
          case 7:
            err = DecodeFloat(value, &DescentRate);
            break;
          case 8:
            err = DecodeFloat(value, &FloatAltitude);
            break;
          case 9:
            err = DecodeDateTime(value, &StopDatetime);
            break;
          case 10:
            AscentCurve.SetTo(std::string(value));
            break;
          case 11:
            DescentCurve.SetTo(std::string(value));
            break;
          case 12: {
            core::Result<bool> v = core::ParseBool(value);
            if (v.ok()) {
              Interpolate.SetTo(*v);
            } else {
              err = v.error();
            }
            break;
          }
          case 13:
            Format.SetTo(PredictionParametersFormat::FromText(value));
            break;
          case 14:
            err = DecodeDateTime(value, &Dataset);
            break;
          default:
            return {};  // not one of ours
        }
        if (!err) return {};
        std::string msg = "decode field \"";
        msg += key;
        msg += '"';
        return core::Wrap(err, std::move(msg));
      });
  if (err) return core::Wrap(err, "decode PredictionParameters");
  return {};
}

}  // namespace velmora::rest
