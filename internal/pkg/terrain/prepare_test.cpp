// Load's dealings with files: what it refuses and how it says so, which WGS84 descriptions it
// takes, the prepared grid's name, reuse and preparation again, and what a killed preparation
// leaves behind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "internal/pkg/terrain/detail/test_geotiff.h"
#include "internal/pkg/terrain/terrain.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora::terrain {
namespace {

using detail::TestGeoTiff;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Sorted because directory_iterator gives no order, while ElementsAre compares position by
// position. Entries of every kind are listed, so a stray .part shows up.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller goes on to load it.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets access and modification time to a whole second, so that a test decides whether a file looks
// changed, however fast it runs. A failed assertion here leaves this helper, not the calling test.
void SetModificationTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Everything written on the process's standard error while it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself rather than a C++ stream, so that what C libraries print is
  // caught too. The flush comes first, or text buffered earlier would land in the capture.
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  // Restores standard error when a test leaves early; after an explicit Stop() it changes nothing.
  ~StderrCapture() { Stop(); }

  // Ends the capture and returns its text. A second call skips the block and returns the same text
  // again, which lets both the test and the destructor call it.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flushed while descriptor 2 still points at the temporary file; after the switch back,
      // buffered text would go to the real standard error and be missed.
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      // Descriptor 2 was a duplicate of this file's and shared its offset, which the captured
      // writes moved to their end, so reading has to go back to the start.
      std::rewind(file_);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
      // Closing a file from tmpfile() also deletes it.
      std::fclose(file_);
    }
    return text_;
  }

 private:
  FILE* file_;
  // The duplicate of the original standard error, and at the same time the mark of a running
  // capture: -1 means there is nothing to restore.
  int saved_ = -1;
  std::string text_;
};

// 12 x 9 samples of 0.1° from 20°E 45°N, in strips of two rows: enough strips to cut some off.
TestGeoTiff Small() {
  TestGeoTiff f;
  f.columns = 12;
  f.rows = 9;
  // With 100 as the lowest value the elevations run from 100 to at most 712, all above the sea, so
  // a lookup at a centre gives the stored sample. The first one is 100 + 0 = 100.
  f.values = detail::TestRelief(f.columns, f.rows, 100);
  // Nine rows make five strips, the last of a single row.
  f.rows_per_strip = 2;
  // The tie point is the corner of the first pixel, whose centre lies half a step inside: 20 +
  // 0.05 east and 45 - 0.05 north. That is why the tests look up (44.95, 20.05) to get the first
  // sample.
  f.tie_lon = 20;
  f.tie_lat = 45;
  f.dlon = f.dlat = 0.1;
  return f;
}

// The first sample's value as Small() stores it.
double FirstSample(const TestGeoTiff& f) { return std::round(f.values[0]); }

class PrepareTest : public ::testing::Test {
 protected:
  // Makes the data directory before each test, as Load does not create it (see
  // NeedsTheDataDirectory).
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }

  std::string Path(const std::string& name) const { return tmp_.path() + "/" + name; }

  void Write(const std::string& path, const TestGeoTiff& f) {
    ASSERT_TRUE(detail::WriteTestGeoTiff(path, f)) << path;
  }

  support::TempDir tmp_{"velmora-terrain"};
  // Built from tmp_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  const std::string dir_ = tmp_.path() + "/data";
};

// Writes a file that Load must refuse, at the path given.
using Maker = std::function<void(const std::string& path)>;

// Returns a maker that starts from a fresh Small() on each call and applies the change to it. The
// change is captured by value because the maker outlives this call. A change of columns or rows
// must also replace values, which the writer indexes by both.
Maker GeoTiff(std::function<void(TestGeoTiff&)> change) {
  return [change](const std::string& path) {
    TestGeoTiff f = Small();
    change(f);
    ASSERT_TRUE(detail::WriteTestGeoTiff(path, f));
  };
}

// A file written whole, then cut to a fraction of its length.
Maker Cut(std::function<void(TestGeoTiff&)> change, double kept) {
  // The length kept is rounded down to whole bytes: 0.9 of 500 bytes keeps the first 450. What
  // gets lost depends on the layout: samples when directory_first is set, otherwise the directory,
  // which libtiff then writes behind them.
  return [change, kept](const std::string& path) {
    GeoTiff(change)(path);
    const std::string bytes = ReadAll(path);
    WriteAll(path, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * kept)));
  };
}

void Projected(GTIF* gtif) {
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
  GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 32633);
}

// Makes each bad file, loads it with standard error captured, and checks three things: the error's
// text, that the C libraries printed nothing of their own, and that the data directory is still
// empty.
TEST_F(PrepareTest, RefusesWhatItCannotReadAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    Maker make;
    std::string error;  // after "<verb> terrain file <path>: "
    bool exact = true;  // else the error's beginning
    // Only the missing file fails at opening; the other cases get as far as being read.
    const char* verb = "read";
  };
  const Case cases[] = {
      {"a text file", [](const std::string& p) { WriteAll(p, "ncols 4\nnrows 3\n"); },
       "not a TIFF file"},
      {"an empty file", [](const std::string& p) { WriteAll(p, ""); }, "the file is empty"},
      {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "not a regular file"},
      {"no file", [](const std::string&) {}, "no such file or directory", true, "open"},
      {"a TIFF without GeoTIFF keys", GeoTiff([](TestGeoTiff& f) { f.write_keys = false; }),
       "no GeoTIFF keys"},
      {"keys without a coordinate system", GeoTiff([](TestGeoTiff& f) {
         // The file does have a GeoTIFF key directory, with the raster type and this citation, but
         // nothing in it names a coordinate system. That sets the case apart from the one before,
         // which has no keys.
         f.keys = [](GTIF* gtif) { GTIFKeySet(gtif, GTCitationGeoKey, TYPE_ASCII, 0, "x"); };
       }),
       "no coordinate system in the GeoTIFF keys (GTModelTypeGeoKey)"},
      {"UTM zone 33N", GeoTiff([](TestGeoTiff& f) { f.keys = Projected; }),
       "projected coordinate system (EPSG:32633) is not supported: the file must be in WGS84 "
       "longitude/latitude"},
      {"NAD83 longitude/latitude", GeoTiff([](TestGeoTiff& f) {
         f.keys = [](GTIF* gtif) {
           GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
           // In degrees and geographic like WGS84, but with another code, so being
           // longitude/latitude is not enough to be accepted.
           GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, 4269);
         };
       }),
       "geographic coordinate system EPSG:4269 is not supported: the file must be in WGS84 "
       "longitude/latitude"},
      {"a coordinate system of its own on Clarke 1866's ellipsoid", GeoTiff([](TestGeoTiff& f) {
         f.keys = [](GTIF* gtif) {
           GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
           // System and datum are both user-defined, which leaves the axes below as the one thing
           // to judge by. The last case of TakesWgs84HoweverItsKeysDescribeIt is accepted on its
           // axes.
           GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, KvUserDefined);
           GTIFKeySet(gtif, GeogGeodeticDatumGeoKey, TYPE_SHORT, 1, KvUserDefined);
           GTIFKeySet(gtif, GeogSemiMajorAxisGeoKey, TYPE_DOUBLE, 1, 6378206.4);
           GTIFKeySet(gtif, GeogInvFlatteningGeoKey, TYPE_DOUBLE, 1, 294.9786982);
         };
       }),
       "geographic coordinate system on an ellipsoid of semi-major axis 6378206.4 m and inverse "
       "flattening 294.9786982 is not supported: the file must be in WGS84 longitude/latitude"},
      {"longitudes in radians", GeoTiff([](TestGeoTiff& f) {
         f.keys = [](GTIF* gtif) {
           GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
           GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, GCS_WGS_84);
           // The code is that of WGS84, which alone would be accepted; the unit given beside it
           // must still be looked at.
           GTIFKeySet(gtif, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Radian);
         };
       }),
       "angular unit EPSG:9101 is not supported: longitudes and latitudes must be in degrees"},
      {"elevations in feet", GeoTiff([](TestGeoTiff& f) {
         f.keys = [](GTIF* gtif) {
           GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
           GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, GCS_WGS_84);
           // The horizontal system is fine here, so the refusal has to come from the vertical unit
           // alone.
           GTIFKeySet(gtif, VerticalUnitsGeoKey, TYPE_SHORT, 1, Linear_Foot);
         };
       }),
       "vertical unit EPSG:9002 is not supported: elevations must be in metres"},
      {"a rotated grid", GeoTiff([](TestGeoTiff& f) {
         // Row by row, the matrix gives longitude = 0.1 * column + 0.01 * row + 20 and latitude =
         // 0.01 * column - 0.1 * row + 45. The two terms of 0.01 turn the grid: a step along a row
         // changes the latitude too.
         f.transformation =
             std::vector<double>{0.1, 0.01, 0, 20, 0.01, -0.1, 0, 45, 0, 0, 0, 0, 0, 0, 0, 1};
       }),
       "the grid is rotated or sheared (ModelTransformationTag), which is not supported"},
      {"a grid with south at the top", GeoTiff([](TestGeoTiff& f) {
         // No cross terms this time, but latitude = 45 + 0.1 * row grows downwards, so the first
         // row is the southernmost.
         f.transformation =
             std::vector<double>{0.1, 0, 0, 20, 0, 0.1, 0, 45, 0, 0, 0, 0, 0, 0, 0, 1};
       }),
       "the grid steps +0.1° in longitude per column and +0.1° in latitude per row: only grids "
       "with north at the top and west on the left are supported"},
      {"coordinates in metres labelled as degrees", GeoTiff([](TestGeoTiff& f) {
         // The error's numbers are centres: the first row's is 4500000 - 15 = 4499985, and the
         // ninth's lies 8 * 30 = 240 lower, at 4499745.
         f.tie_lon = 500000;
         f.tie_lat = 4500000;
         f.dlon = f.dlat = 30;
       }),
       "the samples' latitudes (4499745 to 4499985) go beyond the poles: are the coordinates "
       "degrees?"},
      {"8-bit samples", GeoTiff([](TestGeoTiff& f) { f.byte_samples = 1; }),
       "unsupported sample format: 8-bit unsigned integer (supported: 16-bit signed or unsigned "
       "integer, 32-bit signed integer, 32- or 64-bit float)"},
      {"an RGB image", GeoTiff([](TestGeoTiff& f) { f.byte_samples = 3; }),
       "3 samples per pixel: an elevation file has one (a single band)"},
      {"a nodata value that is no number", GeoTiff([](TestGeoTiff& f) { f.nodata = "none"; }),
       "GDAL_NODATA \"none\" is not a number"},
      {"a copy cut short in its samples",
       Cut([](TestGeoTiff& f) { f.directory_first = true; }, 0.7), "truncated: cannot read strip ",
       false},
      {"a copy cut short in its tiles",
       Cut(
           [](TestGeoTiff& f) {
             // 40 x 9 samples in tiles of 16 make three tiles in one row, each 16 * 16 * 2 = 512
             // bytes. The tenth cut off the end is shorter than one tile, so the third is the one
             // that fails.
             f.directory_first = true;
             f.tile = 16;
             f.columns = 40;
             // Made anew because Small() filled values for 12 columns, too few for 40.
             f.values = detail::TestRelief(40, 9);
           },
           0.9),
       "truncated: cannot read tile 3 of 3 (it ends at byte ", false},
      {"a copy cut short in its directory", Cut([](TestGeoTiff&) {}, 0.9),
       "truncated: cannot read the TIFF directory: ", false},
      {"a copy cut short in its header", Cut([](TestGeoTiff&) {}, 0.01),
       "cannot read the TIFF structure: ", false},
      {"compressed data that does not decode",
       [](const std::string& p) {
         GeoTiff([](TestGeoTiff& f) {
           // Puts the tags at the front, out of reach of the garbage below, so that the load fails
           // on decoding a strip and not on the directory.
           f.directory_first = true;
           f.compression = COMPRESSION_ADOBE_DEFLATE;
           f.columns = 200;
           f.rows = 50;
           f.values = detail::TestRelief(200, 50);
         })(p);
         // The strips follow the directory and fill most of the file: garbage over its last
         // third hits some.
         std::string bytes = ReadAll(p);
         // The file keeps its length, so nothing is truncated and the strips' offsets and sizes
         // still fit; only their contents are wrong.
         for (size_t i = bytes.size() * 2 / 3; i < bytes.size(); ++i) bytes[i] = '\x5a';
         WriteAll(p, bytes);
       },
       "cannot read strip ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table gives every file a path of its own, bad-0.tif, bad-1.tif and
    // so on.
    const std::string path = Path(std::string("bad-") + std::to_string(&c - cases) + ".tif");
    c.make(path);
    // Started after the file is made, so that only what Load causes to be printed counts.
    StderrCapture err;
    auto model = Model::Load(path, dir_, logger::Logger::Nop());
    EXPECT_EQ(err.Stop(), "") << "libtiff or libgeotiff printed";
    ASSERT_FALSE(model.ok());
    const std::string want = std::string(c.verb) + " terrain file " + path + ": " + c.error;
    if (c.exact) {
      EXPECT_EQ(model.error().Text(), want);
    } else {
      EXPECT_THAT(model.error().Text(), StartsWith(want));
    }
    // The cases share dir_, so it has to be empty after each one for the next check to mean
    // anything.
    EXPECT_THAT(Listing(dir_), ElementsAre()) << "nothing prepared, no .part";
  }
}

// A file that exists but has mode 0 fails at opening, so the error begins with "open" as for a
// missing file, and nothing is prepared.
TEST_F(PrepareTest, RefusesAFileItMayNotRead) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const std::string path = Path("locked.tif");
  Write(path, Small());
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  auto model = Model::Load(path, dir_, logger::Logger::Nop());
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().Text(), "open terrain file " + path + ": permission denied");
  EXPECT_THAT(Listing(dir_), ElementsAre());
}

// Loads the same samples under four sets of keys. Success alone would not show that the grid was
// placed rightly, so the first sample is looked up as well.
TEST_F(PrepareTest, TakesWgs84HoweverItsKeysDescribeIt) {
  const std::vector<std::pair<const char*, std::function<void(GTIF*)>>> descriptions = {
      {"EPSG:4326 without a model type",
       [](GTIF* gtif) { GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, GCS_WGS_84); }},
      {"a coordinate system of its own on the WGS84 datum",
       [](GTIF* gtif) {
         GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
         GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, KvUserDefined);
         // The system's own code says nothing here; the datum's code is what identifies WGS84.
         GTIFKeySet(gtif, GeogGeodeticDatumGeoKey, TYPE_SHORT, 1, Datum_WGS84);
       }},
      {"one on the WGS84 ellipsoid, in degrees, from Greenwich, elevations in metres",
       [](GTIF* gtif) {
         GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
         GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, KvUserDefined);
         GTIFKeySet(gtif, GeogGeodeticDatumGeoKey, TYPE_SHORT, 1, KvUserDefined);
         // With system and datum both user-defined, the ellipsoid's code has to do. The units and
         // the meridian that follow state the values Load accepts, so that spelling them out is no
         // reason to refuse.
         GTIFKeySet(gtif, GeogEllipsoidGeoKey, TYPE_SHORT, 1, Ellipse_WGS_84);
         GTIFKeySet(gtif, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Degree);
         GTIFKeySet(gtif, GeogPrimeMeridianGeoKey, TYPE_SHORT, 1, PM_Greenwich);
         GTIFKeySet(gtif, VerticalUnitsGeoKey, TYPE_SHORT, 1, Linear_Meter);
       }},
      {"one given by the WGS84 ellipsoid's axes",
       [](GTIF* gtif) {
         GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
         GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, KvUserDefined);
         // No code at all for datum or ellipsoid: the semi-major axis in metres and the inverse
         // flattening are the only description left.
         GTIFKeySet(gtif, GeogSemiMajorAxisGeoKey, TYPE_DOUBLE, 1, 6378137.0);
         GTIFKeySet(gtif, GeogInvFlatteningGeoKey, TYPE_DOUBLE, 1, 298.257223563);
       }},
  };
  for (const auto& [name, keys] : descriptions) {
    SCOPED_TRACE(name);
    TestGeoTiff f = Small();
    f.keys = keys;
    // The first 12 characters differ between the four names, so no case overwrites another's file.
    const std::string path = Path(std::string(name).substr(0, 12) + ".tif");
    Write(path, f);
    auto model = Model::Load(path, dir_, logger::Logger::Nop());
    ASSERT_TRUE(model.ok()) << model.error().Text();
    // At a sample's centre the interpolation gives that sample itself; the tolerance is for
    // rounding in the coordinates.
    EXPECT_NEAR(*(*model)->GroundAt(44.95, 20.05), FirstSample(f), 1e-6);
  }
}

// Follows one path through four states: first load, unchanged, new samples, new time only. The log
// is shared by all the loads, so its counts add up from step to step.
TEST_F(PrepareTest, ReusesThePreparedGridUntilTheFileChanges) {
  support::LogCapture log;
  const std::string path = Path("dem.tif");
  TestGeoTiff f = Small();
  Write(path, f);
  // A fixed time, so that the later ones, 100 and 200 seconds on, differ from it for certain, even
  // where the rewrite happens within the same tick of the clock.
  SetModificationTime(path, 1700000000);

  auto first = Model::Load(path, dir_, log.logger());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const LoadInfo& info = (*first)->Info();
  EXPECT_TRUE(info.prepared_now);
  EXPECT_EQ(info.source, path);
  const std::string name = std::filesystem::path(info.prepared).filename().string();
  EXPECT_EQ(info.prepared, dir_ + "/" + name);
  // The test checks the form of the name, not its digits, and takes the name from Info() for the
  // comparisons below.
  EXPECT_THAT(name, MatchesRegex("terrain-[0-9a-f]{16}\\.grid"));
  EXPECT_THAT(Listing(dir_), ElementsAre(name));
  // Both the reported size and the file's must be 4096 + 216 = 4312 bytes.
  EXPECT_EQ(info.prepared_bytes, static_cast<int64_t>(std::filesystem::file_size(info.prepared)));
  // A page of header, then the samples as int16.
  EXPECT_EQ(info.prepared_bytes, 4096 + 12 * 9 * 2);
  const auto started = log.WithMessage("preparing terrain model");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].StringAt("file"), path);
  EXPECT_EQ(started[0].Find("file_bytes")->AsNumber(),
            static_cast<double>(std::filesystem::file_size(path)));
  ASSERT_EQ(log.WithMessage("terrain model prepared").size(), 1u);
  EXPECT_NE(log.WithMessage("terrain model prepared")[0].Find("duration"), nullptr);

  // Unchanged: the same grid, by the same path or another way to the same file.
  ASSERT_EQ(symlink(path.c_str(), Path("link.tif").c_str()), 0);
  // The link has another path but leads to the same file, so the grid's name must not depend on
  // how the path was spelled.
  for (const std::string& way : {path, Path("link.tif")}) {
    auto again = Model::Load(way, dir_, log.logger());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_FALSE((*again)->Info().prepared_now) << way;
    EXPECT_EQ((*again)->Info().prepared, info.prepared);
    EXPECT_NEAR(*(*again)->GroundAt(44.95, 20.05), FirstSample(f), 1e-6);
  }
  // Still the one record from the first load: neither of the two reloads began a preparation.
  EXPECT_EQ(log.WithMessage("preparing terrain model").size(), 1u);

  // New samples of the same length, and a .part that a preparation of the old file was killed
  // in: the new file is prepared, and the old grid and .part are removed.
  f.values = detail::TestRelief(f.columns, f.rows, 900);
  // Same dimensions and sample type without compression, so the file's length gives no hint of the
  // change; the samples and the time do.
  Write(path, f);
  SetModificationTime(path, 1700000100);
  // Carries the old grid's name, so the new preparation, which writes under another name, does not
  // overwrite it in passing; it has to be removed on purpose.
  WriteAll(info.prepared + ".part", ReadAll(info.prepared).substr(0, 5000));
  auto changed = Model::Load(path, dir_, log.logger());
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_TRUE((*changed)->Info().prepared_now);
  EXPECT_NE((*changed)->Info().prepared, info.prepared);
  EXPECT_NEAR(*(*changed)->GroundAt(44.95, 20.05), FirstSample(f), 1e-6);
  const std::string changed_name =
      std::filesystem::path((*changed)->Info().prepared).filename().string();
  EXPECT_THAT(Listing(dir_), ElementsAre(changed_name));
  // One record for the old grid and one for its .part.
  EXPECT_EQ(log.WithMessage("removed terrain grid of an earlier version of the file").size(), 2u);
  // The model loaded first still reads its own grid, removed or not.
  EXPECT_NEAR(*(*first)->GroundAt(44.95, 20.05), FirstSample(Small()), 1e-6);

  // Touched only: a new modification time is a new file as far as anyone can tell.
  SetModificationTime(path, 1700000200);
  auto touched = Model::Load(path, dir_, log.logger());
  ASSERT_TRUE(touched.ok()) << touched.error().Text();
  EXPECT_TRUE((*touched)->Info().prepared_now);
  // Path and contents are as before, yet the grid gets another name, so identical samples do not
  // bring the earlier grid back into use.
  EXPECT_NE((*touched)->Info().prepared, (*changed)->Info().prepared);
}

// Prepares a good grid elsewhere to learn its name and bytes, then plants a damaged file in a new
// directory for each case. Load must succeed, prepare again and end with exactly the good bytes
// and nothing beside them.
TEST_F(PrepareTest, ReplacesWhatAKilledPreparationLeft) {
  const std::string path = Path("dem.tif");
  const TestGeoTiff f = Small();
  Write(path, f);
  const std::string other = Path("other.tif");
  TestGeoTiff g = Small();
  // Same size and position as the first file, so its grid has the right length and shape for the
  // other one and differs in what it was made from.
  g.values = detail::TestRelief(g.columns, g.rows, 700);
  Write(other, g);
  // The grid's name and good bytes, and another file's grid, from a directory of their own.
  const std::string scratch = Path("scratch");
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  auto good = Model::Load(path, scratch, logger::Logger::Nop());
  auto foreign = Model::Load(other, scratch, logger::Logger::Nop());
  ASSERT_TRUE(good.ok() && foreign.ok());
  const std::string name = std::filesystem::path((*good)->Info().prepared).filename().string();
  // The reference for every case. Comparing against it requires that preparing the same file twice
  // gives the same bytes, whichever directory they go to.
  const std::string grid = ReadAll((*good)->Info().prepared);

  std::string versioned = grid;
  // Changes one byte within the header's page; the length and the samples stay those of a good
  // grid.
  versioned[8] = 99;
  struct Case {
    const char* name;
    std::string file;  // name in the data directory
    std::string bytes;
    bool unusable;  // a grid under the grid's name, logged as such
  };
  // A file under the grid's own name is tried and found unusable, which is logged; a .part is
  // replaced without that record. The damage ranges from one missing sample of two bytes to
  // garbage of the right length, so a check of the length alone would not catch it all.
  const Case cases[] = {
      {"a .part with half a grid", name + ".part", grid.substr(0, grid.size() / 2), false},
      {"a .part of garbage", name + ".part", std::string(10000, 'x'), false},
      {"a grid cut short", name, grid.substr(0, grid.size() - 2), true},
      {"an empty grid", name, "", true},
      {"garbage", name, std::string(grid.size(), '\x7f'), true},
      {"a grid of another format version", name, versioned, true},
      {"another file's grid", name, ReadAll((*foreign)->Info().prepared), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that a grid rebuilt in one cannot be reused by the next.
    const std::string dir = Path(std::string("data-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteAll(dir + "/" + c.file, c.bytes);
    // New for each case, which lets the count below be 0 or 1 for this load alone.
    support::LogCapture log;
    auto model = Model::Load(path, dir, log.logger());
    ASSERT_TRUE(model.ok()) << model.error().Text();
    EXPECT_TRUE((*model)->Info().prepared_now);
    EXPECT_NEAR(*(*model)->GroundAt(44.95, 20.05), FirstSample(f), 1e-6);
    EXPECT_EQ(ReadAll(dir + "/" + name), grid);
    EXPECT_THAT(Listing(dir), ElementsAre(name));
    const auto logged = log.WithMessage("prepared terrain grid cannot be used, preparing it again");
    EXPECT_EQ(logged.size(), c.unusable ? 1u : 0u);
  }
}

// Load does not create the directory: it fails on the .part file it wants to write there. The text
// is checked in two pieces because the digits between them depend on the file.
TEST_F(PrepareTest, NeedsTheDataDirectory) {
  const std::string path = Path("dem.tif");
  Write(path, Small());
  auto model = Model::Load(path, Path("missing"), logger::Logger::Nop());
  ASSERT_FALSE(model.ok());
  EXPECT_THAT(model.error().Text(), StartsWith("prepare terrain grid " + Path("missing/terrain-")));
  EXPECT_THAT(model.error().Text(), HasSubstr(".grid.part: no such file or directory"));
}

}  // namespace
}  // namespace velmora::terrain
