#pragma once
// The property every error answer of the API has, whatever the request held: the default error
// handler answers with the expected status and a body that is well-formed UTF-8 and one JSON
// object, {"error_message": <the error's text>}, safe to embed in HTML.

#include "pkg/core/error.h"

namespace velmora::fuzz {

// Runs the default error handler on err and checks its answer: status want_status, content type
// "application/json", a body that a strict JSON parser reads as an object with the single member
// "error_message" whose value is err's text with each invalid UTF-8 byte as U+FFFD, and no raw
// "<", ">", "&", U+2028 or U+2029 anywhere in the body. Fails the run otherwise.
void CheckErrorAnswer(const core::Error& err, int want_status);

}  // namespace velmora::fuzz
