#include "internal/pkg/grib/cubes/detail/decode_pool.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/heights.h"

namespace velmora::grib::cubes::detail {

DecodePool::DecodePool(const core::Context& ctx, const Targets& targets, int workers)
    : ctx_(ctx), targets_(targets) {
  for (int i = 0; i < std::max(workers, 1); ++i) {
    try {
      threads_.emplace_back([this] { Work(/*caller=*/false); });
    } catch (const std::system_error&) {
      break;  // fewer workers, same outcome
    }
  }
}

DecodePool::~DecodePool() { (void)Finish(); }

bool DecodePool::Submit(int64_t t, std::string path, std::vector<decode::GridWork> grids) {
  if (grids.empty()) {
    core::MutexLock lock(mu_);
    return !error_;
  }
  auto batch = std::make_unique<Batch>();
  batch->step = t;
  batch->path = std::move(path);
  batch->remaining = grids.size();
  batch->grids = std::move(grids);
  if (threads_.empty()) {
    {
      core::MutexLock lock(mu_);
      if (error_) return false;
      batches_.push_back(std::move(batch));
    }
    Work(/*caller=*/true);
    core::MutexLock lock(mu_);
    return !error_;
  }
  core::MutexLock lock(mu_);
  room_.Wait(mu_, [&]() REQUIRES(mu_) { return batches_.size() < kFilesInHand || error_; });
  if (error_) return false;
  batches_.push_back(std::move(batch));
  ready_.SignalAll();
  return true;
}

core::Error DecodePool::Finish() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  ready_.SignalAll();
  for (auto& th : threads_) th.join();
  threads_.clear();
  core::MutexLock lock(mu_);
  return error_;
}

// The next grid to decode, or {nullptr, 0} when the pool should stop. A worker waits for work
// while the pool runs; the caller's own thread (caller true) returns once nothing is left.
std::pair<DecodePool::Batch*, size_t> DecodePool::Take(bool caller) {
  core::MutexLock lock(mu_);
  for (;;) {
    if (!error_ && ctx_.Done()) {
      error_ = ctx_.Err();
      room_.SignalAll();
      ready_.SignalAll();
    }
    if (error_) return {nullptr, 0};
    for (auto& b : batches_) {
      if (b->handed_out < b->grids.size()) return {b.get(), b->handed_out++};
    }
    if (stopping_ || caller) return {nullptr, 0};
    ready_.Wait(mu_);
  }
}

void DecodePool::Done(Batch* batch) {
  int64_t t = 0;
  {
    core::MutexLock lock(mu_);
    if (--batch->remaining > 0) return;
    t = batch->step;
    batches_.erase(std::find_if(batches_.begin(), batches_.end(),
                                [&](const auto& b) { return b.get() == batch; }));
  }
  room_.SignalAll();
  ready_.SignalAll();
  // Start writing the finished step back now rather than all at the final flush, so that the
  // disk works while later files decode. Failures show in the final msync and fsync.
  for (int64_t v = 0; v < kCubeVariables; ++v) {
    (void)sync_file_range(targets_.cube_fd, CubeOffset(v, t, 0, 0, targets_.step_count), kStepBytes,
                          SYNC_FILE_RANGE_WRITE);
  }
  if (targets_.heights != nullptr) {
    (void)sync_file_range(targets_.heights_fd, HeightOffset(t, 0, 0), kStepBytes,
                          SYNC_FILE_RANGE_WRITE);
  }
}

float* DecodePool::Destination(const decode::GridIndex& g, int64_t t) const {
  using decode::GridField;
  int64_t offset = 0;
  unsigned char* base = targets_.heights;
  switch (g.field) {
    case GridField::kWind:
      return reinterpret_cast<float*>(targets_.cube +
                                      CubeOffset(g.variable, t, g.level, 0, targets_.step_count));
    case GridField::kHeight:
      offset = HeightOffset(t, g.level, 0);
      break;
    case GridField::kWind10:
      offset = Wind10Offset(g.variable, t, 0, targets_.step_count);
      break;
    case GridField::kGround:
      offset = GroundOffset(0, targets_.step_count);
      break;
    case GridField::kNone:
      return nullptr;
  }
  return base == nullptr ? nullptr : reinterpret_cast<float*>(base + offset);
}

void DecodePool::Fail(const Batch& batch, int64_t position, core::Error err) {
  {
    core::MutexLock lock(mu_);
    // Workers decode out of order; the failure a sequential pass would meet first is reported.
    if (!decode_failed_ || batch.step < error_step_ ||
        (batch.step == error_step_ && position < error_position_)) {
      error_ = core::Wrap(err, "decode forecast file " + batch.path);
      decode_failed_ = true;
      error_step_ = batch.step;
      error_position_ = position;
    }
  }
  room_.SignalAll();
  ready_.SignalAll();
}

void DecodePool::Work(bool caller) {
  std::vector<double> values(static_cast<size_t>(kGridValues));
  std::vector<unsigned char> encoded;  // the field being decoded, for walked files
  for (;;) {
    auto [batch, i] = Take(caller);
    if (batch == nullptr) return;
    decode::GridWork& g = batch->grids[i];
    float* dst = Destination(g.grid, batch->step);
    bool ok = true;
    for (decode::Message& m : g.messages) {
      if (dst == nullptr) break;  // nowhere to go: the scan selected more than is assembled
      auto n = m.Decode(values.data(), values.size(), encoded);
      if (!n) {
        Fail(*batch, m.position, n.error());
        ok = false;
        break;
      }
      m.Release();
      // static_cast narrows with the current rounding mode: to nearest, ties to even.
      for (size_t j = 0; j < *n; ++j) dst[j] = static_cast<float>(values[j]);
    }
    if (!ok) return;
    Done(batch);
  }
}

}  // namespace velmora::grib::cubes::detail
