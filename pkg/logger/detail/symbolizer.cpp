#include "pkg/logger/detail/symbolizer.h"

#include <dlfcn.h>

#include <boost/core/demangle.hpp>

#ifdef BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE
#include BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE
#else
#include <backtrace.h>
#endif

namespace velmora::logger::detail {
namespace {

void IgnoreError(void*, const char*, int) {}

// What the libbacktrace callbacks collect, with Boost.Stacktrace's rules: for inlined calls the
// callback runs once per level, innermost first, and the last non-null name and file win, as
// does the last line.
struct Found {
  std::string function;
  std::string file;
  size_t line = 0;
};

int OnLine(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* found = static_cast<Found*>(data);
  if (file != nullptr) found->file = file;
  if (function != nullptr) found->function = function;
  found->line = static_cast<size_t>(line);
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) static_cast<Found*>(data)->function = symbol;
}

}  // namespace

Symbolizer::Module* Symbolizer::ModuleOf(uintptr_t address) {
  const uintptr_t start = ModuleStart(address);
  return start != 0 ? &modules_[start] : nullptr;
}

SourceFrame Symbolizer::Symbolize(uintptr_t address) {
  Found found;
  if (Module* m = ModuleOf(address)) {
    // The state's first query reads the module; every query may read more of it (the line
    // table of another unit), so each runs in the module's scope. (libbacktrace reads a program
    // built at a fixed address whatever the module list says: then every state holds the
    // program too, which costs memory but changes no text. Debian's compilers make
    // position-independent executables by default.)
    ModuleScope scope(address, &m->arena);
    if (m->state == nullptr) m->state = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
    if (m->state != nullptr &&
        backtrace_pcinfo(m->state, address, OnLine, IgnoreError, &found) == 0) {
      backtrace_syminfo(m->state, address, OnSymbol, IgnoreError, &found);
    }
  }
  SourceFrame frame;
  // A dynamic symbol takes precedence over both symbol table and debugging information.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    frame.function = boost::core::demangle(info.dli_sname);
  } else if (!found.function.empty()) {
    frame.function = boost::core::demangle(found.function.c_str());
  }
  frame.file = std::move(found.file);
  frame.line = found.line;
  return frame;
}

void Symbolizer::Release() {
  for (auto& [start, m] : modules_) {
    // A module whose mappings cannot all be accounted for keeps them, and its state with them.
    if (m.arena.Release()) m.state = nullptr;
  }
}

size_t Symbolizer::MappedBytes() const {
  size_t n = 0;
  for (const auto& [start, m] : modules_) n += m.arena.bytes();
  return n;
}

}  // namespace velmora::logger::detail
