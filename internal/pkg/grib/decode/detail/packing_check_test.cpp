/*
 * Tests CheckComplexPacking from two sides: messages fresh from the two encoders must pass, and
 * damaged copies of them must fail with the expected text. The helpers find a section by following
 * the length chain and rewrite numbers in place, so a damage step touches a few octets and leaves
 * the rest as encoded. The last test decodes a stored file instead, to show that the check's error
 * reaches callers of Decode on both reading paths.
 */
#include "internal/pkg/grib/decode/detail/packing_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/grib/decode/decoder.h"
#include "internal/pkg/grib/decode/field_file.h"
#include "internal/pkg/grib/decode/field_walk.h"
#include "tests/support/gribgen.h"

namespace velmora::grib::decode::detail {
namespace {

using support::GribField;
using support::GribPacking;

// The default limit is 259920 values, the size of the large test grid. The 128-value fields are
// checked under it too, so a small field's count may grow well past 128 before this limit catches
// it.
core::Error Check(const std::string& msg, uint64_t max_values = 720 * 361) {
  return CheckComplexPacking(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                             max_values);
}

// The offset of the first section `number` of the message.
size_t SectionOffset(const std::string& msg, int number) {
  // Starts behind the 16 octets of section 0 and needs 5 readable octets per step: 4 of length, 1
  // of section number. The walk follows the lengths as they stand, so a damage step must look up
  // its offset before it rewrites a length.
  for (size_t at = 16; at + 5 <= msg.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + at);
    if (p[4] == number) return at;
    at += static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  // Marks the test failed without stopping it; the caller goes on with offset 0, which is the
  // start of the message.
  ADD_FAILURE() << "no section " << number;
  return 0;
}

// Fills from the last octet backwards while v shifts right, so 100 over 4 octets becomes 0, 0, 0,
// 100. Bits of v that do not fit are dropped, and the caller keeps the range inside msg.
void PutBigEndian(std::string& msg, size_t at, uint64_t v, int octets) {
  for (int i = octets - 1; i >= 0; --i, v >>= 8) msg[at + i] = static_cast<char>(v & 0xff);
}

uint64_t GetBigEndian(const std::string& msg, size_t at, int octets) {
  uint64_t v = 0;
  // The cast matters where char is signed: an octet of 0xff would otherwise widen to a negative
  // number and set the upper bits of v.
  for (int i = 0; i < octets; ++i) v = v << 8 | static_cast<unsigned char>(msg[at + i]);
  return v;
}

// n should be a multiple of 16, or the grid has fewer points than values; the default 128 gives 16
// by 8.
GribField SmallField(size_t n = 16 * 8) {
  GribField f;
  f.ni = 16;
  f.nj = static_cast<int64_t>(n / 16);
  f.values = support::WindLikeValues(n, 11);
  return f;
}

TEST(PackingCheckTest, PassesWhatBothEncodersWrite) {
  const size_t n = 720 * 361;
  GribField wind;
  wind.values = support::WindLikeValues(n, 3);
  GribField masked = wind;
  masked.present.resize(n);
  // Runs of 97 points, one absent and then two present: points 0 to 96 are missing, 97 to 290 are
  // there.
  for (size_t j = 0; j < n; ++j) masked.present[j] = (j / 97) % 3 != 0;
  GribField constant = wind;
  constant.values.assign(n, 3.25);
  GribField almost_constant = SmallField();
  almost_constant.values.assign(almost_constant.values.size(), 1.0);
  almost_constant.values[5] = 2.0;
  struct Case {
    const char* name;
    GribField field;
    bool eccodes;  // ecCodes refuses complex packing of a constant field
  };
  const Case cases[] = {
      {"wind", wind, true},          {"bitmap", masked, true},
      {"constant", constant, false}, {"one value apart", almost_constant, true},
      {"small", SmallField(), true},
  };
  for (const Case& c : cases) {
    for (GribPacking packing :
         {GribPacking::kSimple, GribPacking::kComplex, GribPacking::kSpatialDifferencing}) {
      SCOPED_TRACE(std::string(c.name) + ", packing " + std::to_string(static_cast<int>(packing)));
      GribField second = c.field;
      second.number = 3;
      // With a mask, the second field refers back to the first one's bitmap; without one there is
      // nothing to refer to, so the flag stays off.
      second.bitmap_defined_before = !c.field.present.empty();
      auto g2c = support::EncodeWithG2c({c.field, second}, packing);
      ASSERT_TRUE(g2c.ok()) << g2c.error().Text();
      // An error converts to true, so EXPECT_FALSE means the message was accepted. The second call
      // supplies the text when the expectation fails.
      EXPECT_FALSE(Check(*g2c)) << Check(*g2c).Text();
      if (!c.eccodes) continue;
      auto eccodes = support::EncodeWithEccodes(c.field, packing);
      ASSERT_TRUE(eccodes.ok()) << eccodes.error().Text();
      EXPECT_FALSE(Check(*eccodes)) << Check(*eccodes).Text();
    }
  }
}

// Each case damages one small valid field the way a flipped bit or a hostile server would; the
// check must name what ecCodes would have read wrongly.
TEST(PackingCheckTest, RefusesDescriptorsThatDoNotFitOrAddUp) {
  auto g2c = support::EncodeWithG2c({SmallField()}, GribPacking::kSpatialDifferencing);
  auto eccodes = support::EncodeWithEccodes(SmallField(), GribPacking::kComplex);
  ASSERT_TRUE(g2c.ok() && eccodes.ok());
  // Both undamaged messages must pass first; otherwise an error further down would prove nothing
  // about the damage.
  ASSERT_FALSE(Check(*g2c));
  ASSERT_FALSE(Check(*eccodes));
  // Octets of section 5, counted from 1 as the templates number them.
  auto s5 = [](std::string& m, size_t octet) -> char& {
    // Returns a reference into the message, so callers can assign to the octet. Octet 46, for
    // example, is the low octet of the last group's length, at offset 45 of the section.
    return m[SectionOffset(m, 5) + octet - 1];
  };
  struct Case {
    const char* name;
    bool spatial;  // damage the g2c field (5.3), else the ecCodes one (5.2)
    std::function<void(std::string&)> damage;
    std::string want;
  };
  // The values are picked to get past the earlier checks and reach the one named. 100 groups stay
  // under the 128 values, so the descriptor size must catch them, while 33554436 already fails the
  // comparison with the value count. A width reference of 20 needs at least 128 * 20 / 8 = 320
  // octets of values in one message; in the other, group 1 adds 15 and passes the limit of 32.
  // Where the failing check depends on how shifted descriptors happen to read, only the common
  // prefix is expected.
  const Case cases[] = {
      {"more groups", false,
       [](std::string& m) {
         const size_t at = SectionOffset(m, 5) + 31;
         PutBigEndian(m, at, GetBigEndian(m, at, 4) + 1, 4);
       },
       "complex packing: group lengths add up to"},
      {"groups past section 7", false,
       [](std::string& m) { PutBigEndian(m, SectionOffset(m, 5) + 31, 100, 4); },
       "complex packing: 100 groups need"},
      {"more groups than values", false,
       [](std::string& m) { PutBigEndian(m, SectionOffset(m, 5) + 31, 33554436, 4); },
       "complex packing: 33554436 groups for 128 values"},
      {"longer last group", true,
       [&](std::string& m) { s5(m, 46) = static_cast<char>(s5(m, 46) + 1); },
       "complex packing: group lengths add up to more than the 128 values packed"},
      {"shorter last group", true,
       [&](std::string& m) { s5(m, 46) = static_cast<char>(s5(m, 46) - 1); },
       "complex packing: group lengths add up to 127, not the 128 values packed"},
      {"wider groups", true, [&](std::string& m) { s5(m, 36) = 20; },
       "complex packing: the groups' values need"},
      {"groups too wide to unpack", false, [&](std::string& m) { s5(m, 36) = 20; },
       "complex packing: group 1 is 35 bits wide"},
      {"wide group references", false, [&](std::string& m) { s5(m, 20) = 33; },
       "complex packing: 33 bits for each group reference"},
      {"wide scaled lengths", true, [&](std::string& m) { s5(m, 47) = 40; },
       "complex packing: 40 bits for each scaled group length"},
      {"third-order differences", true, [&](std::string& m) { s5(m, 48) = 3; },
       "complex packing: order of spatial differencing 3"},
      {"wide extra descriptors", true, [&](std::string& m) { s5(m, 49) = 5; },
       "complex packing: 5 octets for each extra descriptor"},
      {"extra descriptors past section 7", true, [&](std::string& m) { s5(m, 49) = 4; },
       "complex packing:"},
      {"more values than the field holds", false,
       [](std::string& m) { PutBigEndian(m, SectionOffset(m, 5) + 5, 1u << 20, 4); },
       "complex packing: 1048576 values packed, more than the field's 259920"},
      {"section 5 cut short", false,
       [](std::string& m) {
         // Shortening the length alone would make the walk take the old octet 47 as the start of
         // section 6. Erasing that octet keeps the later sections aligned, and the total in
         // section 0 is rewritten to match.
         const size_t at = SectionOffset(m, 5);
         PutBigEndian(m, at, 46, 4);
         m.erase(at + 46, 1);
         PutBigEndian(m, 8, m.size(), 8);
       },
       "complex packing: section 5 of 46 octets, template 5.2 needs 47"},
      {"section past the message", false,
       [](std::string& m) { PutBigEndian(m, SectionOffset(m, 7), 1u << 30, 4); },
       "runs past the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so faults do not add up from one case to the next.
    std::string m = c.spatial ? *g2c : *eccodes;
    c.damage(m);
    const core::Error err = Check(m);
    ASSERT_TRUE(err);
    // A substring match, since some expected texts stop before numbers that depend on the
    // encoder's output.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

// A field found by our fuzzer: section 5 promises 33554436 groups for 24 values, and ecCodes read
// their descriptors far past the message's 265 octets (SIGSEGV). It must fail its file both ways
// a field reaches ecCodes: cut out of a walked file, and through ecCodes' own reader.
TEST(PackingCheckTest, AFieldPromisingMoreThanItHoldsIsAnError) {
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  // Must stop the test here: building a std::string from a null pointer is undefined.
  ASSERT_NE(source, nullptr);
  const std::string path =
      std::string(source) + "/internal/pkg/grib/decode/testdata/cube-eccodes-complex-oob.grib2";
  const std::string want =
      "message 1: decode values: complex packing: 33554436 groups for 24 values";
  std::vector<double> values(1024);

  auto file = FieldFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  const FieldWalk walk = WalkFields(**file);
  // The walker does not look at the group count, so the damaged file still counts as plain and its
  // field gets as far as Decode.
  ASSERT_TRUE(walk.plain);
  ASSERT_EQ(walk.fields.size(), 1u);
  auto walked = FieldMessage(*file, walk.fields[0]);
  ASSERT_TRUE(walked.ok()) << walked.error().Text();
  auto decoded = walked->Decode(values.data(), values.size());
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Text(), want);

  auto reader = MessageReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  auto read = reader->Next();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_TRUE(read->has_value());
  decoded = (*read)->Decode(values.data(), values.size());
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Text(), want);
}

}  // namespace
}  // namespace velmora::grib::decode::detail
