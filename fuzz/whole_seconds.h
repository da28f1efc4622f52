#pragma once
// Records as the JSON writer leaves them: it writes date-times in whole seconds, so a record that
// went through JSON compares equal to the original with its date-times cut to the second.

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::fuzz {

// Replaces each date-time by what its whole-second text reads back as. Fails the run when such a
// text does not read back: the writer would then answer with a date-time no reader takes.
void CutToWholeSeconds(core::DateTime& t);
void CutToWholeSeconds(rest::OptPredictionParameters& p);
void CutToWholeSeconds(rest::PredictionResult& r);

}  // namespace velmora::fuzz
