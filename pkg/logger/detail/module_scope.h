#pragma once
// Confinement of libbacktrace to one loaded module (the program or one shared library) at a time,
// and a record of the memory it maps meanwhile, so that one module's debugging information can be
// read on its own and handed back to the system afterwards.
//
// libbacktrace offers neither: on first use a state reads every module that the dynamic loader
// lists (dl_iterate_phdr) and keeps all of it for good, which with the C library's detached
// debugging information installed is some 20 MB and 100 ms. Every executable that links the
// logger is therefore linked with --wrap for dl_iterate_phdr, mmap and munmap (see the logger's
// CMakeLists.txt), and libbacktrace's calls to them arrive here. Outside a ModuleScope, and on
// every thread but the one that made it, the hooks pass each call straight through.
//
// Thread-safety: a ModuleScope affects only the thread that creates it. A MappingArena is not
// safe for concurrent use; its user serializes access (the symbolizer's lock).

#include <cstddef>
#include <cstdint>
#include <map>

namespace velmora::logger::detail {

// The memory mappings made for one module, as disjoint page ranges.
class MappingArena {
 public:
  MappingArena() = default;
  MappingArena(const MappingArena&) = delete;
  MappingArena& operator=(const MappingArena&) = delete;

  // Unmaps every recorded range and forgets them; true on success. When the record may be
  // incomplete (its bookkeeping once ran out of memory) nothing is unmapped and false is
  // returned: a range freed and reused elsewhere in the meantime must never be unmapped, so the
  // mappings then stay for the life of the process.
  bool Release();

  // Bytes currently recorded.
  size_t bytes() const;

  // Called by the hooks with the thread's scope set: a new mapping, and an unmapping, of
  // [start, start + length), lengths rounded up to whole pages. Never throw.
  void Mapped(uintptr_t start, size_t length) noexcept;
  void Unmapped(uintptr_t start, size_t length) noexcept;

 private:
  void Subtract(uintptr_t start, uintptr_t end);

  std::map<uintptr_t, uintptr_t> ranges_;  // start -> end
  bool complete_ = true;
};

// The start of the lowest loaded segment of the module (the program or a shared library) whose
// segments hold address, which tells modules apart while they are loaded; 0 when none holds it.
uintptr_t ModuleStart(uintptr_t address);

// While alive, dl_iterate_phdr on this thread lists only the module whose loaded segments hold
// address (none when no module does), and the mappings this thread makes or removes with mmap and
// munmap are recorded in arena (when not null). Scopes do not nest.
class ModuleScope {
 public:
  ModuleScope(uintptr_t address, MappingArena* arena);
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;
};

}  // namespace velmora::logger::detail
