#pragma once
// DecodePool: decodes the scanned grids of one forecast file after another straight into a cube's
// writable mapping (and its heights file's, for the grids that go there) on worker threads, while
// the assembling thread scans the next file.
//
// Messages for one grid are decoded by one worker, in stream order, so the outcome equals a
// sequential pass: a later message wins, and a shorter later message overwrites only the start of
// the grid. Memory: at most kFilesInHand files' scanned messages are in the pool at once, each
// message freed as soon as it is decoded (a walked field holds only where it lies in its file),
// and each worker holds one decoded grid (2 MB) and the encoded bytes of the walked field it
// decodes.
//
// Thread safety: the pool is driven by the thread that built it. submit and finish must be called
// from that thread only; the pool's own workers are its only other users.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/decode/grid_scan.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace velmora::grib::cubes::detail {

class DecodePool {
 public:
  // How many files' grids submit lets into the pool before it blocks. Two keep every worker busy
  // while one file's last grids are still being decoded.
  static constexpr size_t kFilesInHand = 2;

  // The writable shared mappings of a whole cube file and, when heights are assembled too, of its
  // heights file (heights.h), with their files; all owned by the caller and valid until Finish has
  // returned. heights is nullptr when no grid goes to a heights file.
  // step_count is the files' number of steps (their layout's).
  struct Targets {
    unsigned char* cube = nullptr;
    int cube_fd = -1;
    unsigned char* heights = nullptr;
    int heights_fd = -1;
    int64_t step_count = kCubeSteps;
  };

  // Starts up to `workers` threads (at least one is asked for); when none can be started, Submit
  // decodes on the caller's thread. Work stops being handed out once ctx is done.
  DecodePool(const core::Context& ctx, const Targets& targets, int workers);
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  // Finishes the pool if the caller has not.
  ~DecodePool();

  // Hands step index t's grids (read from the file at path) to the pool; blocks while
  // kFilesInHand files are in hand. Returns false once a decoding failure or the context has
  // stopped the pool.
  bool Submit(int64_t t, std::string path, std::vector<decode::GridWork> grids) EXCLUDES(mu_);

  // Waits until every submitted grid is written, or until a failure or the context stopped the
  // work, and stops the workers. Returns the decoding failure of the earliest step and message
  // position, else the context's error when it stopped the work, else success.
  core::Error Finish() EXCLUDES(mu_);

 private:
  // One file's grids. Each grid is handed out to one worker, and the vector does not change
  // after submit, so the grids themselves need no guard; handed_out and remaining are read and
  // written under mu_ only.
  struct Batch {
    int64_t step = 0;
    std::string path;
    std::vector<decode::GridWork> grids;
    size_t handed_out = 0;
    size_t remaining = 0;
  };

  std::pair<Batch*, size_t> Take(bool caller) EXCLUDES(mu_);
  void Done(Batch* batch) EXCLUDES(mu_);
  void Fail(const Batch& batch, int64_t position, core::Error err) EXCLUDES(mu_);
  void Work(bool caller);

  const core::Context ctx_;
  // Where grid g of step t goes; nullptr for a grid the targets have no file for.
  float* Destination(const decode::GridIndex& g, int64_t t) const;

  const Targets targets_;
  std::vector<std::thread> threads_;  // the driving thread's alone
  core::Mutex mu_;
  core::CondVar ready_;  // a batch was queued, or the pool stops
  core::CondVar room_;   // a batch finished, or a failure stopped the pool
  std::deque<std::unique_ptr<Batch>> batches_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  core::Error error_ GUARDED_BY(mu_);  // the first failure, or the context's error
  bool decode_failed_ GUARDED_BY(mu_) = false;
  int64_t error_step_ GUARDED_BY(mu_) = 0;
  int64_t error_position_ GUARDED_BY(mu_) = 0;
};

}  // namespace velmora::grib::cubes::detail
