#pragma once
// Records as the JSON writer leaves them: it writes date-times in whole seconds, so a record that
// went through JSON compares equal to the original with its date-times cut to the second.

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::fuzz {

// Replaces each date-time by what its whole-second text reads back as. Returns false, leaving
// the record partly cut, when such a text does not read back at all: the date-time target
// reports that fault on its own, and the record cannot be compared.
bool CutToWholeSeconds(core::DateTime& t);
bool CutToWholeSeconds(rest::OptPredictionParameters& p);
bool CutToWholeSeconds(rest::PredictionResult& r);

}  // namespace velmora::fuzz
