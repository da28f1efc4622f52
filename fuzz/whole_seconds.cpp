#include "fuzz/whole_seconds.h"

namespace velmora::fuzz {
namespace {

bool cut(rest::OptDateTime& t) { return !t.Set || CutToWholeSeconds(t.Value); }

}  // namespace

bool CutToWholeSeconds(core::DateTime& t) {
  const core::Result<core::DateTime> back = core::ParseRFC3339(core::FormatRFC3339(t));
  if (!back.ok()) return false;
  t = *back;
  return true;
}

bool CutToWholeSeconds(rest::OptPredictionParameters& p) {
  return !p.Set ||
         (cut(p.Value.LaunchDatetime) && cut(p.Value.StopDatetime) && cut(p.Value.Dataset));
}

bool CutToWholeSeconds(rest::PredictionResult& r) {
  return CutToWholeSeconds(r.Metadata.CompleteDatetime) &&
         CutToWholeSeconds(r.Metadata.StartDatetime);
}

}  // namespace velmora::fuzz
