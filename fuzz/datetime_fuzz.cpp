// RFC 3339 date-times on arbitrary text.
//
// What ParseRFC3339 accepts, the nanosecond formatter writes in a form that reads back to the
// same instant and offset; the whole-second formatter writes the same text without the fraction,
// which reads back to the same whole second.
// Failures quote the input in the quoting of time errors (bytes below 0x20 or from 0x80 as
// \xNN), which keeps error texts ASCII without control bytes.

#include <string>

#include "fuzz/check.h"
#include "pkg/core/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string_view s = AsText(data, size);
  const core::Result<core::DateTime> parsed = core::ParseRFC3339(s);
  if (!parsed.ok()) {
    const std::string text = parsed.error().Text();
    FUZZ_CHECK(text.starts_with("parsing time "), text);
    FUZZ_CHECK(ASCIIWithoutC0(text), Show(text));
    return 0;
  }
  const std::string nano = core::FormatRFC3339Nano(*parsed);
  const core::Result<core::DateTime> back = core::ParseRFC3339(nano);
  FUZZ_CHECK(back.ok(), Show(s) + " written " + Show(nano) + ": " + back.error().Text());
  FUZZ_CHECK(*back == *parsed, Show(s) + " written " + Show(nano) + " reads back differently");

  // The whole-second form is the nanosecond form without its fraction.
  std::string cut = nano;
  if (const size_t dot = cut.find('.'); dot != std::string::npos) {
    const size_t zone = cut.find_first_of("Z+-", dot);
    cut.erase(dot, zone - dot);
  }
  const std::string whole = core::FormatRFC3339(*parsed);
  FUZZ_CHECK(whole == cut, Show(whole) + " beside " + Show(nano));
  const core::Result<core::DateTime> whole_back = core::ParseRFC3339(whole);
  FUZZ_CHECK(whole_back.ok(),
             Show(s) + " written " + Show(whole) + ": " + whole_back.error().Text());
  FUZZ_CHECK(core::FormatRFC3339Nano(*whole_back) == whole,
             Show(whole) + " reads back differently");
  return 0;
}
