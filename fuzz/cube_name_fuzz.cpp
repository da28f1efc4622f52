// Cube file names: the run a file name claims, from any path.
//
// A name that parses names a whole UTC hour, and the cube path of that run carries the same base
// name (".cube" added when it was missing), the same date digits and hour. Failures quote the
// name with core::Quote (invalid UTF-8 as \xNN), which keeps them valid UTF-8.

#include <string>

#include "fuzz/check.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/filepath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string_view path = AsText(data, size);
  const core::Result<core::TimePoint> run = grib::ParseCubeName(path);
  if (!run.ok()) {
    const std::string text = run.error().Text();
    FUZZ_CHECK(text.starts_with("parsing time "), text);
    FUZZ_CHECK(ValidUTF8(text), Show(text));
    return 0;
  }
  const auto since_epoch = run->time_since_epoch();
  FUZZ_CHECK(since_epoch % std::chrono::hours(1) == core::Duration(0), Show(path));

  std::string name = core::BaseName(path);
  if (!name.ends_with(".cube")) name += ".cube";
  const std::string written = grib::CubePath("dir", *run);
  FUZZ_CHECK(written == "dir/" + name, Show(path) + " written " + Show(written));
  FUZZ_CHECK(grib::RunDate(*run) == name.substr(0, 8), Show(path));
  FUZZ_CHECK(grib::RunHour(*run) == std::stoi(name.substr(9, 2)), Show(path));
  return 0;
}
