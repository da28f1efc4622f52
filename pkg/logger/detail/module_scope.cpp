#include "pkg/logger/detail/module_scope.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

// The definitions behind the linker's --wrap: references to dl_iterate_phdr, mmap and munmap in
// the linked objects (libbacktrace's above all) reach the __wrap_ functions, which reach the C
// library through __real_.
extern "C" {
int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data);
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int __real_munmap(void* addr, size_t length);

int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data);
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int __wrap_munmap(void* addr, size_t length);
}

namespace velmora::logger::detail {
namespace {

// The calling thread's scope.
thread_local bool tls_scoped = false;
thread_local uintptr_t tls_address = 0;
thread_local MappingArena* tls_arena = nullptr;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t RoundUpToPage(uintptr_t n) {
  const uintptr_t page = PageSize();
  return (n + page - 1) / page * page;
}

// The start of info's lowest loaded segment when one of its segments holds address, else 0.
uintptr_t StartIfHolds(const dl_phdr_info& info, uintptr_t address) {
  bool holds = false;
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info.dlpi_addr + ph.p_vaddr;
    lowest = std::min(lowest, start);
    holds = holds || (address >= start && address - start < ph.p_memsz);
  }
  return holds ? lowest : 0;
}

struct Forward {
  uintptr_t address;
  int (*callback)(dl_phdr_info*, size_t, void*);
  void* data;
};

int ForwardHolder(dl_phdr_info* info, size_t size, void* p) {
  const auto* f = static_cast<const Forward*>(p);
  if (StartIfHolds(*info, f->address) == 0) return 0;
  return f->callback(info, size, f->data);
}

struct Holder {
  uintptr_t address;
  uintptr_t start = 0;
};

int FindHolder(dl_phdr_info* info, size_t, void* p) {
  auto* h = static_cast<Holder*>(p);
  h->start = StartIfHolds(*info, h->address);
  return h->start != 0 ? 1 : 0;
}

}  // namespace

uintptr_t ModuleStart(uintptr_t address) {
  Holder holder{address};
  __real_dl_iterate_phdr(FindHolder, &holder);
  return holder.start;
}

bool MappingArena::Release() {
  if (!complete_) return false;
  for (const auto& [start, end] : ranges_) {
    __real_munmap(reinterpret_cast<void*>(start), end - start);
  }
  ranges_.clear();
  return true;
}

size_t MappingArena::bytes() const {
  size_t n = 0;
  for (const auto& [start, end] : ranges_) n += end - start;
  return n;
}

void MappingArena::Subtract(uintptr_t start, uintptr_t end) {
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const uintptr_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    if (e > end) ranges_.emplace(end, e);
  }
}

void MappingArena::Mapped(uintptr_t start, size_t length) noexcept {
  uintptr_t end = start + RoundUpToPage(length);
  try {
    Subtract(start, end);  // a fixed mapping may replace part of one already recorded
    // The kernel places new mappings next to the last ones, so most ranges join a neighbour.
    // Joined ranges are unmapped with one call each, and every call costs the process's other
    // threads a flush of their address translations.
    auto next = ranges_.find(end);
    if (next != ranges_.end()) {
      end = next->second;
      ranges_.erase(next);
    }
    auto prev = ranges_.lower_bound(start);
    if (prev != ranges_.begin() && std::prev(prev)->second == start) {
      std::prev(prev)->second = end;
    } else {
      ranges_.emplace(start, end);
    }
  } catch (const std::bad_alloc&) {
    complete_ = false;
  }
}

void MappingArena::Unmapped(uintptr_t start, size_t length) noexcept {
  try {
    Subtract(start, start + RoundUpToPage(length));
  } catch (const std::bad_alloc&) {
    complete_ = false;
  }
}

ModuleScope::ModuleScope(uintptr_t address, MappingArena* arena) {
  tls_scoped = true;
  tls_address = address;
  tls_arena = arena;
}

ModuleScope::~ModuleScope() {
  tls_scoped = false;
  tls_address = 0;
  tls_arena = nullptr;
}

}  // namespace velmora::logger::detail

namespace detail = velmora::logger::detail;

int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  if (!detail::tls_scoped) return __real_dl_iterate_phdr(callback, data);
  detail::Forward forward{detail::tls_address, callback, data};
  return __real_dl_iterate_phdr(detail::ForwardHolder, &forward);
}

void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = __real_mmap(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && detail::tls_arena != nullptr) {
    detail::tls_arena->Mapped(reinterpret_cast<uintptr_t>(p), length);
  }
  return p;
}

int __wrap_munmap(void* addr, size_t length) {
  if (detail::tls_arena != nullptr) {
    detail::tls_arena->Unmapped(reinterpret_cast<uintptr_t>(addr), length);
  }
  return __real_munmap(addr, length);
}
