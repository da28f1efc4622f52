#include "fuzz/whole_seconds.h"

#include <string>

#include "fuzz/check.h"

namespace velmora::fuzz {
namespace {

void Cut(rest::OptDateTime& t) {
  if (t.Set) CutToWholeSeconds(t.Value);
}

}  // namespace

void CutToWholeSeconds(core::DateTime& t) {
  const std::string text = core::FormatRFC3339(t);
  const core::Result<core::DateTime> back = core::ParseRFC3339(text);
  FUZZ_CHECK(back.ok(), Show(text) + ": " + back.error().Text());
  t = *back;
}

void CutToWholeSeconds(rest::OptPredictionParameters& p) {
  if (!p.Set) return;
  Cut(p.Value.LaunchDatetime);
  Cut(p.Value.StopDatetime);
  Cut(p.Value.Dataset);
}

void CutToWholeSeconds(rest::PredictionResult& r) {
  CutToWholeSeconds(r.Metadata.CompleteDatetime);
  CutToWholeSeconds(r.Metadata.StartDatetime);
}

}  // namespace velmora::fuzz
