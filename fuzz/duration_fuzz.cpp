// Durations ("1h30m", "1.5s") on arbitrary text, and every 64-bit duration written and read back.
//
// What ParseDuration accepts, FormatDuration writes in a form that reads back to the same
// nanoseconds; every duration, the most negative included, survives being written and read; a
// negative duration is written as its magnitude with a minus sign. Failures name the input in
// the quoting of time errors (bytes below 0x20 or from 0x80 as \xNN), which keeps error texts
// ASCII without control bytes.

#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "pkg/core/duration.h"

namespace velmora::fuzz {
namespace {

std::string ShowNanos(core::Duration d) { return std::to_string(d.count()) + "ns"; }

void CheckWrittenReadsBack(core::Duration d) {
  const std::string text = core::FormatDuration(d);
  FUZZ_CHECK(ValidUTF8(text), Show(text));
  const core::Result<core::Duration> back = core::ParseDuration(text);
  FUZZ_CHECK(back.ok(), ShowNanos(d) + " written " + Show(text) + ": " + back.error().Text());
  FUZZ_CHECK(*back == d, ShowNanos(d) + " written " + Show(text) + " read as " + ShowNanos(*back));
  if (d.count() > 0) {
    const std::string negated = core::FormatDuration(-d);
    FUZZ_CHECK(negated == "-" + text, Show(negated) + " for the negation of " + Show(text));
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string_view s = AsText(data, size);
  const core::Result<core::Duration> parsed = core::ParseDuration(s);
  if (parsed.ok()) {
    CheckWrittenReadsBack(*parsed);
  } else {
    const std::string text = parsed.error().Text();
    FUZZ_CHECK(text.starts_with("time: "), text);
    FUZZ_CHECK(ASCIIWithoutC0(text), Show(text));
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    CheckWrittenReadsBack(core::Duration(ns));
  }
  return 0;
}
