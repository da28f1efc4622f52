#include "internal/pkg/errcodes/errcodes.h"

#include <gtest/gtest.h>

namespace velmora::errcodes {
namespace {

struct WrapCase {
  const char* name;
  core::Error err;
  const char* message;
  int64_t status;
  const char* details;
};

TEST(WrapTest, Cases) {
  const core::Error twice = errcodes::Wrap(errcodes::Wrap(ErrSchedulerTimeoutTooLong, "a"), "b");
  const WrapCase cases[] = {
      {"download", ErrDownload, "bad status: 404 Not Found", 500, "download error "},
      {"too old", ErrLatestCubeFileIsTooOld, "latest cube file is too old", 404,
       "latest cube file is too old "},
      {"with details", ErrSchedulerTimeoutTooLong, "M", 400,
       "job timeout too long timeout cannot exceed interval"},
      {"plain error", core::New("connection refused"), "m", 500, "connection refused"},
      // An ErrorCode inside another error does not count: the wrapper's whole text is kept.
      {"wrapped code", core::Wrap(ErrDownload, "outer"), "m", 500, "outer: download error"},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error got = errcodes::Wrap(c.err, c.message);
    const ErrorCode* code = AsErrorCode(got);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->StatusCode, c.status);
    EXPECT_EQ(code->Message, c.message);
    EXPECT_EQ(code->Details, c.details);
    EXPECT_EQ(got.Text(), c.message);  // the text never shows the details
  }

  const ErrorCode* nested = AsErrorCode(twice);
  EXPECT_EQ(nested->StatusCode, 400);
  EXPECT_EQ(nested->Message, "b");
  EXPECT_EQ(nested->Details, "a job timeout too long timeout cannot exceed interval");
  EXPECT_FALSE(errcodes::Wrap(core::Error(), "anything"));
}

TEST(ErrorCodeTest, PredefinedRecordsAreSharedAndUnchanged) {
  EXPECT_TRUE(core::Is(ErrRedisLockAlreadyLocked, ErrRedisLockAlreadyLocked));
  EXPECT_FALSE(core::Is(New(409, "could not perform redis lock", {"already locked"}),
                        ErrRedisLockAlreadyLocked));
  errcodes::Wrap(ErrDownload, "x");
  EXPECT_EQ(AsErrorCode(ErrDownload)->Message, "download error");
  EXPECT_EQ(AsErrorCode(ErrCacheMiss)->Details, "key not found");
  EXPECT_EQ(AsErrorCode(New(500, "m", {"a", "b", "c"}))->Details, "a b c");
  EXPECT_EQ(AsErrorCode(New(500, "m"))->Details, "");
}

}  // namespace
}  // namespace velmora::errcodes
