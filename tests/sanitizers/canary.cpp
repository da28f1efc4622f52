// Commits the one fault its argument names, so that a test can show that a sanitizer build
// reports it where CI looks (see cmake/sanitizers.cmake): "race" for ThreadSanitizer;
// "use-after-free", "signed-overflow" and "leak" for AddressSanitizer with
// UndefinedBehaviorSanitizer. Exits 0 when the fault went unnoticed, 2 for an unknown argument.

#include <climits>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

int shared_counter = 0;     // written by two threads without a lock: the race
char* volatile kept_block;  // volatile, so that the compiler keeps the leaked allocation

}  // namespace

int main(int argc, char** argv) {
  std::string_view fault = argc > 1 ? argv[1] : "";
  if (fault == "race") {
    auto bump = [] {
      for (int i = 0; i < 10000; ++i) ++shared_counter;
    };
    // The second thread starts before the first is joined: nothing orders their writes.
    std::thread a(bump);
    std::thread b(bump);
    a.join();
    b.join();
    std::printf("%d\n", shared_counter);
  } else if (fault == "use-after-free") {
    char* volatile block = new char[8];
    block[0] = 1;
    delete[] block;
    std::printf("%d\n", block[0]);
  } else if (fault == "signed-overflow") {
    volatile int largest = INT_MAX;
    int sum = largest + 1;
    std::printf("%d\n", sum);
  } else if (fault == "leak") {
    kept_block = new char[64];
    kept_block = nullptr;
  } else {
    std::fprintf(stderr, "unknown fault %.*s\n", static_cast<int>(fault.size()), fault.data());
    return 2;
  }
  return 0;
}
