#include "internal/pkg/grib/downloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/cubes/part_file.h"
#include "internal/pkg/grib/decode/decoder.h"
#include "tests/support/gribgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mirror.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;
using support::Mirror;
using support::MirrorFault;

const core::TimePoint kRun =
    core::TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 6 / 22) + 12h);

// A small forecast file of the given cycle: one u message of a few thousand values (a few KB),
// different for every step.
std::string ForecastBytes(int64_t step, core::TimePoint reference) {
  support::GribField f;
  f.reference = reference;
  f.forecast_hours = step;
  f.ni = 64 + step;
  f.nj = 32;
  f.values = support::WindLikeValues(static_cast<size_t>(f.ni * f.nj), static_cast<uint32_t>(step));
  auto bytes = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

#define ASSERT_OK(expr)                \
  do {                                 \
    const core::Error err_ = (expr);   \
    ASSERT_FALSE(err_) << err_.Text(); \
  } while (0)

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Each test gets a directory the mirror serves from (the "server") and an empty data directory.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-downloader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    server_ = root_ + "/server";
    data_ = root_ + "/data";
    std::filesystem::create_directories(server_);
    std::filesystem::create_directories(data_);
    for (int64_t step : steps) {
      content_[step] = ForecastBytes(step, kRun);
      Write(server_ + "/" + fileName(kRun, step), content_[step]);
    }
    mirror_ = Mirror::Start(server_);
    ASSERT_NE(mirror_, nullptr);
  }
  void TearDown() override {
    mirror_.reset();
    std::filesystem::remove_all(root_);
  }

  Downloader Make(int64_t parallel, core::Duration timeout = 10s) {
    Downloader d;
    d.Options.logger = log_.logger();
    d.Dir = data_;
    d.Parallel = parallel;
    d.Client = std::make_shared<httpclient::Client>(httpclient::Options{.Timeout = timeout});
    d.Options.base_url = mirror_->BaseURL();
    return d;
  }
  std::string Final(int64_t step) const { return data_ + "/" + fileName(kRun, step); }
  std::string Part(int64_t step) const { return Final(step) + ".part"; }
  std::string Target(int64_t step) const {
    return "/pub/data/nccf/com/gfs/prod/gfs.20250622/12/atmos/" + fileName(kRun, step);
  }
  void ExpectComplete(int64_t step) const {
    EXPECT_EQ(Read(Final(step)), content_.at(step)) << "step " << step;
    EXPECT_FALSE(Exists(Part(step))) << "step " << step;
  }

  support::LogCapture log_;
  std::string root_, server_, data_;
  std::map<int64_t, std::string> content_;
  std::unique_ptr<Mirror> mirror_;
};

TEST_F(DownloaderTest, FetchesEveryFileOfTheRun) {
  Downloader d = Make(4);
  ASSERT_OK(d.Run(core::Background(), kRun));
  for (int64_t step : steps) ExpectComplete(step);

  const auto requests = mirror_->Requests();
  std::set<std::string> want;
  for (int64_t step : steps) want.insert(Target(step));
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()), want);
  EXPECT_EQ(requests.size(), 17u);
  EXPECT_LE(mirror_->PeakInFlight(), 4);

  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(Final(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloaderTest, FilesOfTheRunAreKeptWithoutAnyRequest) {
  for (int64_t step : steps) Write(Final(step), content_.at(step));
  Downloader d = Make(4);
  ASSERT_OK(d.Run(core::Background(), kRun));
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  EXPECT_TRUE(log_.Entries().empty());

  // Only the missing ones are asked for.
  std::filesystem::remove(Final(21));
  ASSERT_OK(d.Run(core::Background(), kRun));
  EXPECT_EQ(mirror_->Requests(), std::vector<std::string>{Target(21)});
  ExpectComplete(21);
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(DownloaderTest, FilesOfAnotherCycleOrUnreadableAreFetchedAgain) {
  // The same hour one day earlier: the file name is the same.
  const core::TimePoint yesterday = kRun - 24h;
  struct Case {
    const char* what;
    std::string present;
    std::string message;
  };
  const Case cases[] = {
      {"another cycle", ForecastBytes(21, yesterday),
       "forecast file belongs to another cycle, fetching it again"},
      {"empty", "", "forecast file cannot be read, fetching it again"},
      {"not GRIB", "<html>503 Service Unavailable</html>",
       "forecast file cannot be read, fetching it again"},
      {"message cut off", content_.at(21).substr(0, 200),
       "forecast file cannot be read, fetching it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::LogCapture log;
    for (int64_t step : steps) Write(Final(step), content_.at(step));
    Write(Final(21), c.present);
    mirror_->ResetLog();
    Downloader d = Make(4);
    d.Options.logger = log.logger();
    ASSERT_OK(d.Run(core::Background(), kRun));
    EXPECT_EQ(mirror_->Requests(), std::vector<std::string>{Target(21)});
    ExpectComplete(21);

    ASSERT_EQ(log.Entries().size(), 1u);
    const support::JsonValue entry = log.Entries()[0];
    EXPECT_EQ(entry.StringAt("level"), "info");
    EXPECT_EQ(entry.StringAt("msg"), c.message);
    EXPECT_EQ(entry.StringAt("file"), Final(21));
    EXPECT_EQ(entry.StringAt("cycle"), "2025-06-22T12:00:00Z");
    if (c.message.find("another cycle") != std::string::npos) {
      EXPECT_EQ(entry.StringAt("file_cycle"), "2025-06-21T12:00:00Z");
      EXPECT_EQ(support::LogCapture::FieldKeys(entry),
                (std::vector<std::string>{"file", "file_cycle", "cycle"}));
    } else {
      EXPECT_EQ(support::LogCapture::FieldKeys(entry),
                (std::vector<std::string>{"file", "cycle", "error"}));
    }
  }
}

// What a file must hold with the heights on: a level's height and both 10 m winds, and, the
// analysis, the ground too.
std::string HeightsFieldsBytes(int64_t step, bool ground) {
  std::string out;
  const auto add = [&](int64_t category, int64_t number, int64_t surface_type, int64_t value) {
    support::GribField f;
    f.category = category;
    f.number = number;
    f.surface_type = surface_type;
    f.surface_value = value;
    f.forecast_hours = step;
    f.ni = 8;
    f.nj = 4;
    f.values = support::WindLikeValues(32, static_cast<uint32_t>(step + value));
    auto bytes = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    if (bytes.ok()) out += *bytes;
  };
  add(3, 5, 100, 50000);
  add(2, 2, 103, 10);
  add(2, 3, 103, 10);
  if (ground) add(3, 5, 1, 0);
  return out;
}

TEST_F(DownloaderTest, WithTheHeightsAFileWithoutThemIsFetchedAgain) {
  // The server's files hold the heights; the local ones are what an instance with the heights off
  // fetched, but the analysis is whole and step 3 lacks only the ground, which is the analysis'.
  for (int64_t step : steps) {
    content_[step] += HeightsFieldsBytes(step, step == 0);
    Write(server_ + "/" + fileName(kRun, step), content_[step]);
  }
  for (int64_t step : steps) Write(Final(step), ForecastBytes(step, kRun));
  Write(Final(0), content_.at(0));
  Write(Final(3), ForecastBytes(3, kRun) + HeightsFieldsBytes(3, false));
  support::LogCapture log;
  Downloader d = Make(4);
  d.Options.logger = log.logger();
  d.Options.heights = true;
  mirror_->ResetLog();
  ASSERT_OK(d.Run(core::Background(), kRun));
  EXPECT_EQ(mirror_->Requests().size(), steps.size() - 2);
  for (int64_t step : steps) {
    if (step != 3) ExpectComplete(step);
  }
  size_t said = 0;
  for (const support::JsonValue& e : log.Entries()) {
    said += e.StringAt("msg") == "forecast file lacks the heights, fetching it again";
  }
  EXPECT_EQ(said, steps.size() - 2);

  // With the heights off, the same files are kept as they are.
  for (int64_t step : steps) Write(Final(step), ForecastBytes(step, kRun));
  mirror_->ResetLog();
  ASSERT_OK(Make(4).Run(core::Background(), kRun));
  EXPECT_TRUE(mirror_->Requests().empty());
}

TEST_F(DownloaderTest, ServedFilesCarryTheCycleAskedFor) {
  // The mirror has files of 12 UTC on 2025-06-22 only; asked for the same hour of another day it
  // serves them as that cycle's, so a second run of that cycle keeps them all.
  const core::TimePoint other = kRun - 48h;
  Downloader d = Make(4);
  ASSERT_OK(d.Run(core::Background(), other));
  EXPECT_EQ(mirror_->RequestCount(), 17u);
  for (int64_t step : steps) {
    auto reference = decode::FirstReferenceTime(Final(step));
    ASSERT_TRUE(reference.ok()) << reference.error().Text();
    EXPECT_EQ(*reference, other) << step;
  }
  mirror_->ResetLog();
  ASSERT_OK(d.Run(core::Background(), other));
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(DownloaderTest, APartFileHeldByAnotherWriterIsLeftAlone) {
  // Another instance whose run outlived the shared lock is still writing step 9.
  Write(Part(9), "in flight");
  const int held = open(Part(9).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  Downloader d = Make(1);
  core::Error err = d.Run(core::Background(), kRun);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, cubes::ErrPartFileBusy)) << err.Text();
  EXPECT_EQ(err.Text(), "lock " + Part(9) + ": being written by another writer");
  EXPECT_EQ(Read(Part(9)), "in flight");
  EXPECT_FALSE(Exists(Final(9)));
  for (int64_t step : {0, 3, 6}) ExpectComplete(step);
  close(held);

  // Once the writer is gone (a killed one drops its lock with it), the file is taken over.
  ASSERT_OK(d.Run(core::Background(), kRun));
  for (int64_t step : steps) ExpectComplete(step);
}

TEST_F(DownloaderTest, ParallelOneFetchesInStepOrder) {
  Downloader d = Make(1);
  ASSERT_OK(d.Run(core::Background(), kRun));
  std::vector<std::string> want;
  for (int64_t step : steps) want.push_back(Target(step));
  EXPECT_EQ(mirror_->Requests(), want);
  EXPECT_EQ(mirror_->PeakInFlight(), 1);
}

TEST_F(DownloaderTest, ParallelSeventeenStartsEveryFileAtOnce) {
  // Every answer waits until 17 requests are open at the same time.
  mirror_->SetGate(17);
  Downloader d = Make(17);
  ASSERT_OK(d.Run(core::Background(), kRun));
  EXPECT_EQ(mirror_->PeakInFlight(), 17) << mirror_->RequestCount();
  for (int64_t step : steps) ExpectComplete(step);
}

TEST_F(DownloaderTest, ABadStatusFailsTheRunAndStopsTheHandOut) {
  struct Case {
    MirrorFault fault;
    std::string message;
  };
  const Case cases[] = {
      {MirrorFault::WithStatus(404), "bad status: 404 Not Found"},
      {MirrorFault::WithStatus(206), "bad status: 206 Partial Content"},
      {MirrorFault::WithStatus(503, "Slow Down"), "bad status: 503 Slow Down"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    mirror_->ResetLog();
    mirror_->SetFault(fileName(kRun, 9), c.fault);

    Downloader d = Make(1);
    core::Error err = d.Run(core::Background(), kRun);
    ASSERT_TRUE(err) << c.message;
    const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
    ASSERT_NE(code, nullptr) << err.Text();
    EXPECT_EQ(code->StatusCode, 500);
    EXPECT_EQ(code->Message, c.message);
    EXPECT_EQ(code->Details, "download error ");

    for (int64_t step : {0, 3, 6}) ExpectComplete(step);
    for (int64_t step : steps) {
      if (step < 9) continue;
      EXPECT_FALSE(Exists(Final(step))) << step;
      EXPECT_TRUE(Exists(Part(step))) << step;
    }
    EXPECT_EQ(Read(Part(9)), "") << "the body of a bad answer was written";
    // Steps after the failure were dispatched on a cancelled context: nothing was sent for them.
    EXPECT_EQ(mirror_->RequestCount(), 4u);
  }
}

TEST_F(DownloaderTest, TheFirstErrorInTimeWinsAndCancelsTheOthers) {
  // Everything is slow except step 24, which fails at once; the slow transfers in flight are
  // cancelled and their cancellation errors are not the ones reported.
  for (int64_t step : steps) mirror_->SetFault(fileName(kRun, step), MirrorFault::Slow(50ms, 256));
  mirror_->SetFault(fileName(kRun, 24), MirrorFault::WithStatus(404));
  Downloader d = Make(17);
  core::Error err = d.Run(core::Background(), kRun);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad status: 404 Not Found");
  for (int64_t step : steps) {
    EXPECT_FALSE(Exists(Final(step))) << step;
    EXPECT_TRUE(Exists(Part(step))) << step;
  }
}

TEST_F(DownloaderTest, BrokenTransfersLeaveOnlyThePartFile) {
  struct Case {
    const char* what;
    MirrorFault fault;
  };
  const Case cases[] = {
      {"body cut off mid-way", MirrorFault::Truncated(1000)},
      {"dropped connection", MirrorFault::Dropped()},
      {"body slower than the time limit", MirrorFault::Slow(100ms, 256)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    mirror_->ClearFaults();
    mirror_->SetFault(fileName(kRun, 12), c.fault);

    Downloader d = Make(1, 400ms);
    core::Error err = d.Run(core::Background(), kRun);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(errcodes::AsErrorCode(err), nullptr) << c.what << ": " << err.Text();
    EXPECT_TRUE(err.Text().starts_with("Get \"" + mirror_->BaseURL())) << err.Text();
    for (int64_t step : {0, 3, 6, 9}) ExpectComplete(step);
    EXPECT_FALSE(Exists(Final(12))) << c.what;
    EXPECT_TRUE(Exists(Part(12))) << c.what;
    EXPECT_LT(Read(Part(12)).size(), content_.at(12).size()) << c.what;
  }
}

TEST_F(DownloaderTest, FollowsARedirectChain) {
  for (int64_t step : {0, 27, 48})
    mirror_->SetFault(fileName(kRun, step), MirrorFault::Redirected(3));
  Downloader d = Make(4);
  ASSERT_OK(d.Run(core::Background(), kRun));
  for (int64_t step : steps) ExpectComplete(step);
  EXPECT_EQ(mirror_->RequestCount(), 17u + 3 * 3);
}

TEST_F(DownloaderTest, ACancelledContextLeavesEmptyPartFiles) {
  Write(Final(3), content_.at(3));
  Write(Part(6), "stale bytes from an earlier attempt");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  Downloader d = Make(2);
  core::Error err = d.Run(ctx, kRun);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled())) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("Get \"" + mirror_->BaseURL() + "/gfs.20250622/12/atmos/"))
      << err.Text();
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  EXPECT_EQ(Read(Final(3)), content_.at(3));
  EXPECT_FALSE(Exists(Part(3)));
  for (int64_t step : steps) {
    if (step == 3) continue;
    EXPECT_FALSE(Exists(Final(step))) << step;
    ASSERT_TRUE(Exists(Part(step))) << step;
    EXPECT_EQ(Read(Part(step)), "") << step;
  }
}

TEST_F(DownloaderTest, AStalePartFileIsOverwrittenFromTheStart) {
  // Longer than the real file, so that appending or writing without truncation would show.
  Write(Part(15), std::string(64 * 1024, 'x'));
  Downloader d = Make(4);
  ASSERT_OK(d.Run(core::Background(), kRun));
  ExpectComplete(15);
}

TEST_F(DownloaderTest, RefusesFewerThanOneSlot) {
  for (int64_t parallel : {0, -1}) {
    Downloader d = Make(parallel);
    core::Error err = d.Run(core::Background(), kRun);
    ASSERT_TRUE(err) << parallel;
    EXPECT_EQ(err.Text(), "parallel downloads must be at least 1");
  }
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(data_));
}

TEST_F(DownloaderTest, AnUnusableDirectoryIsAnError) {
  Write(root_ + "/file", "");
  struct Case {
    std::string dir, reason;
  };
  const Case cases[] = {
      {root_ + "/missing", "no such file or directory"},
      {root_ + "/file", "not a directory"},
  };
  for (const Case& c : cases) {
    Downloader d = Make(1);
    d.Dir = c.dir;
    core::Error err = d.Run(core::Background(), kRun);
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.Text(), "open " + c.dir + "/" + fileName(kRun, 0) + ".part: " + c.reason);
  }
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

}  // namespace
}  // namespace velmora::grib
