/*
 * Tests ParseInventory on short inventories written out in the code, with no file involved. The
 * first tests check the ranges found, with and without the optional heights and ground, and that
 * carriage returns and blank lines do no harm. The last one goes through malformed or unsuitable
 * texts and compares the whole error message, so a change of wording in the parser has to be
 * repeated here.
 */
#include "internal/pkg/grib/decode/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::grib::decode {
namespace {

using namespace std::chrono_literals;

// 2025-06-22 12 UTC.
const core::TimePoint kRun{std::chrono::seconds(1750593600)};

// The default selection is used, so the 10 m wind at 400 is left out. Message 7 counts through its
// second field alone, and its range starts at the offset that both fields share.
TEST(InventoryTest, LocatesTheMessagesOfTheCubesWinds) {
  const std::string inventory =
      "1:0:d=2025062212:HGT:500 mb:6 hour fcst:\n"
      "2.1:100:d=2025062212:UGRD:500 mb:6 hour fcst:\n"
      "2.2:100:d=2025062212:VGRD:500 mb:6 hour fcst:\n"
      "3:250:d=2025062212:UGRD:450 mb:6 hour fcst:\n"  // follows 2: merged with it
      "4:300:d=2025062212:UGRD:0.4 mb:6 hour fcst:\n"  // 40 Pa: no cube level
      "5:400:d=2025062212:UGRD:10 m above ground:6 hour fcst:\n"
      "6:450:d=2025062212:VGRD:40 mb:6 hour fcst:\n"  // no 40 hPa in the cube
      "7.1:500:d=2025062212:TMP:875 mb:6 hour fcst:\n"
      "7.2:500:d=2025062212:VGRD:875 mb:6 hour fcst:\n"  // one field counts: all of 7
      "8:650:d=2025062212:RH:2 mb:6 hour fcst:\n"
      "9:700:d=2025062212:VGRD:1000 mb:6 hour fcst:ENS=low-res ctl\n"
      "10:820:d=2025062212:UGRD:2 mb:6 hour fcst:\n";  // the last: to the end
  auto r = ParseInventory(inventory, kRun);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Skipped messages still close the range before them: message 8 at 650 ends message 7 at 649.
  EXPECT_EQ(r->messages,
            (std::vector<ByteRange>{{100, 249}, {250, 299}, {500, 649}, {700, 819}, {820, -1}}));
  // Messages 9 and 10 touch at 820, so they merge, and the result takes over the open end of the
  // last one. The gap from 300 to 499 keeps the first two ranges apart.
  EXPECT_EQ(r->merged, (std::vector<ByteRange>{{100, 299}, {500, 649}, {700, -1}}));
}

TEST(InventoryTest, WithTheHeightsTheLevelsHeightsAndTenMetreWindsCountToo) {
  const std::string inventory =
      "1:0:d=2025062212:HGT:500 mb:anl:\n"
      "2:100:d=2025062212:HGT:40 mb:anl:\n"  // no cube level
      "3:200:d=2025062212:UGRD:10 m above ground:anl:\n"
      "4:300:d=2025062212:VGRD:10 m above ground:anl:\n"
      "5:400:d=2025062212:UGRD:2 m above ground:anl:\n"
      "6:500:d=2025062212:HGT:surface:anl:\n"
      "7:600:d=2025062212:TMP:surface:anl:\n"
      "8:700:d=2025062212:UGRD:500 mb:anl:\n";
  struct Case {
    Selection select;
    std::vector<ByteRange> messages;
  };
  // The heights add messages 1, 3 and 4, and the ground adds message 6. The height at 40 mb, the
  // wind at 2 m and the surface temperature stay out in all three cases, and the wind at 500 mb is
  // in each of them.
  const Case cases[] = {
      {{}, {{700, -1}}},
      {{.heights = true}, {{0, 99}, {200, 299}, {300, 399}, {700, -1}}},
      {{.heights = true, .ground = true}, {{0, 99}, {200, 299}, {300, 399}, {500, 599}, {700, -1}}},
  };
  for (const Case& c : cases) {
    auto r = ParseInventory(inventory, kRun, c.select);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Only the separate messages are compared, since the merging does not depend on the selection.
    EXPECT_EQ(r->messages, c.messages);
  }
}

TEST(InventoryTest, AcceptsCarriageReturnsAndBlankLines) {
  // The second line holds nothing but a carriage return and is blank once that is stripped. The
  // temperature line does not count, yet its offset of 50 ends the wind message at 49.
  auto r = ParseInventory(
      "1:0:d=2025062212:UGRD:300 mb:anl:\r\n\r\n2:50:d=2025062212:TMP:300 mb:anl:\r\n", kRun);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->merged, (std::vector<ByteRange>{{0, 49}}));
}

TEST(InventoryTest, RefusesWhatIsNoInventoryOfTheCycle) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Each text breaks one rule. In the case of another cycle and in those about offsets the first
  // line is good, so the error must name the second. The line with too few fields stops after the
  // level without a closing colon, and the short date has 8 digits where the parser wants 10. The
  // last case is well formed throughout and fails only because 15 mb is no cube level.
  const Case cases[] = {
      {"empty", "", "the inventory is empty"},
      {"only blank lines", "\n\r\n", "the inventory is empty"},
      {"an HTML page", "<html><body>Not here</body></html>\n",
       "not an inventory line: \"<html><body>Not here</body></html>\""},
      {"too few fields", "1:0:d=2025062212:UGRD:500 mb\n",
       "not an inventory line: \"1:0:d=2025062212:UGRD:500 mb\""},
      {"offset not a number", "1:x0:d=2025062212:UGRD:500 mb:anl:\n",
       "not an inventory line: \"1:x0:d=2025062212:UGRD:500 mb:anl:\""},
      {"negative offset", "1:-5:d=2025062212:UGRD:500 mb:anl:\n",
       "not an inventory line: \"1:-5:d=2025062212:UGRD:500 mb:anl:\""},
      {"short date", "1:0:d=20250622:UGRD:500 mb:anl:\n",
       "not an inventory line: \"1:0:d=20250622:UGRD:500 mb:anl:\""},
      {"another cycle", "1:0:d=2025062212:TMP:500 mb:anl:\n2:9:d=2025062206:UGRD:500 mb:anl:\n",
       "inventory line \"2:9:d=2025062206:UGRD:500 mb:anl:\" is of cycle 2025062206, not "
       "2025062212"},
      {"offsets going back",
       "1:100:d=2025062212:TMP:500 mb:anl:\n2:50:d=2025062212:UGRD:500 mb:anl:\n",
       "inventory line \"2:50:d=2025062212:UGRD:500 mb:anl:\" goes back in the file"},
      {"two messages at one offset",
       "1:0:d=2025062212:TMP:500 mb:anl:\n2:0:d=2025062212:UGRD:500 mb:anl:\n",
       "inventory line \"2:0:d=2025062212:UGRD:500 mb:anl:\" shares its offset with another "
       "message"},
      {"no wind of the cube",
       "1:0:d=2025062212:TMP:500 mb:anl:\n2:9:d=2025062212:UGRD:15 mb:anl:\n",
       "the inventory lists no wind on the cube's levels"},
  };
  for (const Case& c : cases) {
    auto r = ParseInventory(c.text, kRun);
    // Must stop the test rather than go on, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace velmora::grib::decode
