/*
 * Checks the section walker against ecCodes' reader on GRIB messages that the ecCodes and g2c
 * encoders produce during the run. The fixture gives a test its own temporary directory, and Write
 * turns encoded bytes into a file there, so that FieldFile and MessageReader can open the same
 * path. Two tests run both readers over one file and compare keys and decoded values, or the error
 * text. The other two need no file: they wrap bytes in MemoryBytes and look at what WalkFields
 * declines as not plain, and at whether a field cut out by BuildFieldMessage walks again on its
 * own.
 */
#include "internal/pkg/grib/decode/field_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/grib/decode/decoder.h"
#include "internal/pkg/grib/decode/field_file.h"
#include "tests/support/gribgen.h"

namespace velmora::grib::decode {
namespace {

namespace fs = std::filesystem;
using support::GribField;
using support::GribPacking;

// The surface value is in pascals, so 50000 stands for 500 hPa. The default 40 by 21 grid gives
// 840 values; the seed sets the values apart from field to field.
GribField Field(int64_t number, int64_t pascals, uint32_t seed, int64_t ni = 40, int64_t nj = 21) {
  GribField f;
  f.number = number;
  f.surface_value = pascals;
  f.ni = ni;
  f.nj = nj;
  f.values = support::WindLikeValues(static_cast<size_t>(ni * nj), seed);
  return f;
}

// Every third point absent, and a run of absent points at the start.
std::vector<bool> Sparse(size_t n) {
  // Index 9 is itself a multiple of three, so the first present point is 10, followed by 11, 13,
  // 14 and so on.
  std::vector<bool> present(n);
  for (size_t j = 0; j < n; ++j) present[j] = j >= 9 && j % 3 != 0;
  return present;
}

// A failed encoding is recorded without stopping the test and comes back as an empty string, so
// callers assert that the bytes are not empty before they rely on them.
std::string Eccodes(const GribField& f, GribPacking packing) {
  auto bytes = support::EncodeWithEccodes(f, packing);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

// Encodes all the given fields in one call, which is how the tests get messages with several
// fields; failure is reported as in Eccodes.
std::string G2c(const std::vector<GribField>& fields, GribPacking packing) {
  auto bytes = support::EncodeWithG2c(fields, packing);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

class FieldWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's in place, so it needs this mutable string,
    // and dir_ takes the name only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "field-walk-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& bytes) {
    // The counter gives every file of a test a new name, so a later Write does not replace an
    // earlier file.
    const std::string path = dir_ + "/f" + std::to_string(files_++);
    EXPECT_FALSE(support::WriteFileBytes(path, bytes));
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

// The walker must list exactly the fields ecCodes' reader lists, with the same keys, reference
// time and value count, and a walked field must decode to the very values the reader's does.
TEST_F(FieldWalkTest, ListsAndDecodesWhatEccodesReads) {
  // Fields that differ from the plain wind in one respect: another product template, another
  // parameter category, absent points, a bitmap taken from the field before, and a reference time
  // six hours later.
  GribField statistical = Field(2, 50000, 3);
  statistical.pdt = 8;
  GribField temperature = Field(0, 85000, 4);
  temperature.category = 0;
  GribField masked = Field(2, 70000, 5);
  masked.present = Sparse(masked.values.size());
  GribField masked_v = Field(3, 70000, 6);
  masked_v.present = masked.present;
  masked_v.bitmap_defined_before = true;
  GribField later = Field(3, 30000, 7);
  later.reference = support::kFixtureReference + std::chrono::hours(6);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ecCodes, every packing, a template 4.8 among them",
       Eccodes(Field(2, 100000, 1), GribPacking::kSimple) +
           Eccodes(Field(3, 100000, 2), GribPacking::kComplex) +
           Eccodes(statistical, GribPacking::kSimple) +
           Eccodes(Field(3, 200, 8), GribPacking::kSpatialDifferencing) +
           Eccodes(later, GribPacking::kSimple)},
      {"ecCodes, a bitmap", Eccodes(masked, GribPacking::kSimple)},
      {"g2c pairs of every packing",
       G2c({Field(2, 50000, 10), Field(3, 50000, 11)}, GribPacking::kSimple) +
           G2c({temperature, Field(2, 85000, 12), Field(3, 85000, 13)},
               GribPacking::kSpatialDifferencing) +
           G2c({Field(2, 1000, 14), Field(3, 1000, 15)}, GribPacking::kComplex)},
      {"g2c bitmap, then one defined before",
       G2c({masked, masked_v}, GribPacking::kSimple) +
           G2c({masked, masked_v}, GribPacking::kComplex) +
           G2c({masked, masked_v}, GribPacking::kSpatialDifferencing)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Empty input walks as plain with no fields, so a case that encoded to nothing has to be
    // stopped here rather than compared.
    ASSERT_FALSE(k.bytes.empty());
    const std::string path = Write(k.bytes);
    auto file = FieldFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    const FieldWalk walk = WalkFields(**file);
    ASSERT_TRUE(walk.plain);

    auto reader = MessageReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    // Declared outside the loop because the count of messages read is compared with the size of
    // the walk at the end.
    size_t i = 0;
    for (;; ++i) {
      auto next = reader->Next();
      ASSERT_TRUE(next.ok()) << next.error().Text();
      if (!next->has_value()) break;
      const Message& want = **next;
      // Guards the index below. A walk that lists too few fields fails here; one that lists too
      // many fails at the comparison after the loop.
      ASSERT_LT(i, walk.fields.size());
      const FieldLayout& f = walk.fields[i];
      SCOPED_TRACE("field " + std::to_string(i + 1));
      auto got = FieldMessage(*file, f);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->position, want.position);
      EXPECT_EQ(got->pdt, want.pdt);
      EXPECT_EQ(got->category, want.category);
      EXPECT_EQ(got->number, want.number);
      EXPECT_EQ(got->surface_type, want.surface_type);
      EXPECT_EQ(got->surface_value, want.surface_value);
      EXPECT_EQ(got->reference, want.reference);
      EXPECT_EQ(f.count, static_cast<int64_t>(want.count));

      // Both buffers start with the same fill and have one element to spare, so the pointers are
      // valid even for a count of zero.
      std::vector<double> a(want.count + 1, -1.0), b(want.count + 1, -1.0);
      auto na = want.Decode(a.data(), a.size());
      auto nb = got->Decode(b.data(), b.size());
      ASSERT_TRUE(na.ok()) << na.error().Text();
      ASSERT_TRUE(nb.ok()) << nb.error().Text();
      ASSERT_EQ(*na, *nb);
      // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 differ, while two NaNs with
      // the same bits agree.
      EXPECT_EQ(std::memcmp(a.data(), b.data(), *na * sizeof(double)), 0);
    }
    EXPECT_EQ(i, walk.fields.size());
  }
}

// A year the service's nanosecond clock cannot hold (after April 2262) overflowed into some other
// time; it is no time, for ecCodes' reader and the walk alike.
TEST_F(FieldWalkTest, AReferenceTimeBeyondTheClockIsNoTime) {
  for (int year : {2263, 9999}) {
    SCOPED_TRACE(year);
    std::string bytes = Eccodes(Field(2, 50000, 1), GribPacking::kSimple);
    // The patch below writes bytes 28 and 29, so the message has to reach past them.
    ASSERT_GT(bytes.size(), 30u);
    // Section 1 starts after the 16 bytes of section 0 and holds the year in its bytes 12 and 13,
    // high byte first: 2263 becomes 8 and 215, since 8 * 256 + 215 = 2263.
    bytes[16 + 12] = static_cast<char>(year >> 8);
    bytes[16 + 13] = static_cast<char>(year & 0xff);
    const std::string path = Write(bytes);
    // Only the year was patched, so the rest of the date is still the fixture's. Its parts are
    // printed without leading zeros.
    const std::string want = "decode forecast file " + path + ": message 1: reference time " +
                             std::to_string(year) + "-6-22 12:0:0 is not a time";

    auto reader = MessageReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    auto next = reader->Next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().Text(), want);

    auto file = FieldFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    const FieldWalk walk = WalkFields(**file);
    // The walk still takes the file as plain, because the sections are intact; the bad time is
    // refused later, when FieldMessage reads the header.
    ASSERT_TRUE(walk.plain);
    ASSERT_EQ(walk.fields.size(), 1u);
    auto walked = FieldMessage(*file, walk.fields[0]);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().Text(), want);
  }
}

// Whatever the walker does not take whole goes to ecCodes' reader, which decides as it always
// has; the walker must neither guess nor read outside the bytes.
TEST_F(FieldWalkTest, LeavesAnythingButPlainMessagesToEccodes) {
  const std::string pair = G2c({Field(2, 50000, 1), Field(3, 50000, 2)}, GribPacking::kSimple);
  const std::string single = Eccodes(Field(2, 85000, 3), GribPacking::kSimple);
  ASSERT_FALSE(pair.empty());
  ASSERT_FALSE(single.empty());
  // Offsets in pair: section 1 at 16, then 3, then the first field's 4 to 7.
  auto section_offset = [&](int number, int nth) {
    // Steps from section to section by the length in the first four bytes, with the section number
    // in the fifth. The bound leaves out the closing 7777, which has no such header.
    size_t at = 16;
    int seen = 0;
    while (at + 5 <= pair.size() - 4) {
      if (static_cast<unsigned char>(pair[at + 4]) == number && ++seen == nth) return at;
      uint32_t len = 0;
      // The length is stored high byte first: bytes 0, 0, 1, 4 give 260.
      for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(pair[at + i]);
      at += len;
    }
    ADD_FAILURE() << "no section " << number;
    return at;
  };
  // Changes a copy, so each case departs from the good message in its own way only and pair stays
  // usable for the next one.
  auto with = [&](std::function<void(std::string&)> change) {
    std::string b = pair;
    change(b);
    return b;
  };
  auto set_length = [](std::string& b, size_t at, uint32_t len) {
    // Writes the length high byte first, the order section_offset reads: 20 becomes 0, 0, 0, 20.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(len >> (24 - 8 * i));
  };
  // Offsets found in pair hold for its changed copies too, because the changes overwrite bytes and
  // do not insert or remove them.
  const size_t s3 = section_offset(3, 1);
  const size_t s4 = section_offset(4, 1);
  const size_t s5 = section_offset(5, 1);
  const size_t s7 = section_offset(7, 1);

  // Cases that relabel a section leave its length alone, so the order of the section numbers is
  // what gives them away. The last case declares 20 bytes (0x14), just the 16 of section 0 and the
  // 4 of the trailer, so its length is right but it has no sections in between. Its first part is
  // built with an explicit length of 8, since the zeros inside would otherwise end the string
  // early.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"junk before the first message", "junk" + pair},
      {"junk between messages", single + std::string(3, '\0') + pair},
      {"junk after the last message", pair + "\n"},
      {"not GRIB at all", std::string(100, 'x')},
      {"edition 1", with([](std::string& b) { b[7] = 1; })},
      {"length past the end", with([](std::string& b) { b[15] = static_cast<char>(b[15] + 1); })},
      {"cut off", pair.substr(0, pair.size() - 1)},
      {"no 7777", with([](std::string& b) { b[b.size() - 1] = '8'; })},
      {"section 1 missing", with([&](std::string& b) { b[16 + 4] = 2; })},
      {"section 3 missing", with([&](std::string& b) { b[s3 + 4] = 4; })},
      {"sections 4 and 5 swapped", with([&](std::string& b) { b[s4 + 4] = 5; })},
      {"section 5 before 6 missing", with([&](std::string& b) { b[s5 + 4] = 6; })},
      {"a repeated grid section", with([&](std::string& b) { b[section_offset(4, 2) + 4] = 3; })},
      {"a section past its message",
       with([&](std::string& b) { set_length(b, s7, static_cast<uint32_t>(b.size())); })},
      {"a section length of zero", with([&](std::string& b) { set_length(b, s4, 0); })},
      {"template 4.0 cut short", with([&](std::string& b) { set_length(b, s4, 20); })},
      {"a message of section 0 alone",
       std::string("GRIB\0\0\0\2", 8) + std::string(7, '\0') + "\x14" + "7777"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryBytes source(k.bytes.data(), k.bytes.size());
    EXPECT_FALSE(WalkFields(source).plain);
  }

  // No bytes at all is not a reason to fall back: the walk is plain and simply has no fields.
  MemoryBytes empty("", 0);
  const FieldWalk none = WalkFields(empty);
  EXPECT_TRUE(none.plain);
  EXPECT_TRUE(none.fields.empty());
}

// A field cut out of a multi-field message is a message of its own that walks as one field with
// the same keys; a field with "bitmap defined before" carries the earlier field's bitmap.
TEST_F(FieldWalkTest, CutsOutSelfContainedFields) {
  GribField u = Field(2, 70000, 1);
  u.present = Sparse(u.values.size());
  GribField v = Field(3, 70000, 2);
  v.present = u.present;
  v.bitmap_defined_before = true;
  const std::string bytes = G2c({u, v}, GribPacking::kComplex);
  MemoryBytes source(bytes.data(), bytes.size());
  const FieldWalk walk = WalkFields(source);
  ASSERT_TRUE(walk.plain);
  ASSERT_EQ(walk.fields.size(), 2u);
  // The second field stores no bitmap of its own, so its layout must point at the very bytes of
  // the first field's.
  EXPECT_EQ(walk.fields[1].bitmap.offset, walk.fields[0].bitmap.offset);
  for (const FieldLayout& f : walk.fields) {
    std::vector<unsigned char> out;
    // BuildFieldMessage returns an error, so false means that it succeeded.
    ASSERT_FALSE(BuildFieldMessage(source, f, out));
    ASSERT_EQ(out.size(), f.MessageLength());
    MemoryBytes one(out.data(), out.size());
    // Walking the result alone shows that nothing in it refers to an earlier field, which would no
    // longer be there.
    const FieldWalk again = WalkFields(one);
    ASSERT_TRUE(again.plain);
    ASSERT_EQ(again.fields.size(), 1u);
    EXPECT_EQ(again.fields[0].number, f.number);
    EXPECT_EQ(again.fields[0].count, f.count);
    // Lengths are compared but offsets are not, because the bitmap sits at a different place in a
    // message of its own.
    EXPECT_EQ(again.fields[0].bitmap.length, f.bitmap.length);
  }
}

}  // namespace
}  // namespace velmora::grib::decode
