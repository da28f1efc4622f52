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
  ASSERT_TRUE(withoutMembarrier()) << "a record was registered before the test";
  EXPECT_FALSE(thisThreadReader().light);
  EXPECT_FALSE(withoutMembarrier());  // too late once a record exists

  std::atomic<const Payload*> current{new Payload(0)};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      ReaderRecord& r = thisThreadReader();
      while (!stop.load(std::memory_order_relaxed)) {
        const Payload* p = current.load(std::memory_order_acquire);
        for (;;) {
          announce(r, p);
          const Payload* again = current.load(std::memory_order_seq_cst);
          if (again == p) break;
          p = again;
        }
        if (p->check != ~p->value) ++torn;
        withdraw(r);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The reclaimer: replace, fence, wait until nobody announces the old one, free it. It starts
  // once the readers run and goes on until they have read throughout, however loaded the machine.
  while (reads.load() < 1000) std::this_thread::yield();
  int64_t readsDuring = 0;
  for (int64_t k = 1; k <= 2000 || readsDuring < 10000; ++k) {
    const int64_t before = reads.load();
    const Payload* old = current.exchange(new Payload(k), std::memory_order_seq_cst);
    fenceReaders();
    while (announced(old)) std::this_thread::yield();
    delete old;
    readsDuring += reads.load() - before;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  delete current.load();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velmora::grib::live::detail
