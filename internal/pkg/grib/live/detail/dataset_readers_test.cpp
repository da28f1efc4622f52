// The announcement protocol on its own, with readers that fence themselves (as on a kernel
// without membarrier); the slot's tests run it with membarrier where the kernel has it.

#include "internal/pkg/grib/live/detail/dataset_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::grib::live::detail {
namespace {

struct Payload {
  explicit Payload(int64_t v) : value(v), check(~v) {}
  ~Payload() { value = check = 0; }
  int64_t value;
  int64_t check;
};

TEST(DatasetReadersTest, WithoutMembarrierAReplacedObjectIsFreedOnlyWhenUnannounced) {
  ASSERT_TRUE(WithoutMembarrier()) << "a record was registered before the test";
  EXPECT_FALSE(ThisThreadReader().light);
  EXPECT_FALSE(WithoutMembarrier());  // too late once a record exists

  std::atomic<const Payload*> current{new Payload(0)};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      ReaderRecord& r = ThisThreadReader();
      while (!stop.load(std::memory_order_relaxed)) {
        const Payload* p = current.load(std::memory_order_acquire);
        for (;;) {
          Announce(r, p);
          const Payload* again = current.load(std::memory_order_seq_cst);
          if (again == p) break;
          p = again;
        }
        if (p->check != ~p->value) ++torn;
        Withdraw(r);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The reclaimer: replace, fence, wait until nobody announces the old one, free it. It starts
  // once the readers run and goes on until they have read throughout, however loaded the machine.
  while (reads.load() < 1000) std::this_thread::yield();
  int64_t reads_during = 0;
  for (int64_t k = 1; k <= 2000 || reads_during < 10000; ++k) {
    const int64_t before = reads.load();
    const Payload* old = current.exchange(new Payload(k), std::memory_order_seq_cst);
    FenceReaders();
    while (Announced(old)) std::this_thread::yield();
    delete old;
    reads_during += reads.load() - before;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  delete current.load();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velmora::grib::live::detail
