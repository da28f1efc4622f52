#pragma once
// Symbolizer: the function, source file and line of code addresses, from the debugging
// information of the module (the program or a shared library) that holds each address.
//
// A module's information is read only when an address in it is asked for, and Release gives
// all of it back. Reading everything up front, as libbacktrace does by itself, costs a process
// some 100 ms and 20 MB for good (the C library's detached debugging information alone takes
// 15 MB and 75 ms), although a process that has logged no error needs none of it and one that has
// needs the few dozen frames its errors pass through, which the caller keeps encoded.
//
// The texts are exactly those of Boost.Stacktrace's frame::name(), source_file() and
// source_line() over libbacktrace: the same libbacktrace queries, run on a state that sees only
// the module holding the address.
//
// Not thread-safe: the process shares one Symbolizer under one lock (the logger's
// stacktrace.cpp). Not copyable.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "pkg/logger/detail/module_scope.h"

struct backtrace_state;

namespace velmora::logger::detail {

struct SourceFrame {
  std::string function;  // demangled; empty when no symbol or debugging information names it
  std::string file;      // empty when the debugging information has no line for the address
  size_t line = 0;
};

class Symbolizer {
 public:
  Symbolizer() = default;
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The frame of address, which lies inside an instruction (a return address minus one, so that
  // the line is the call's). Reads the holding module's information unless it is read already.
  SourceFrame Symbolize(uintptr_t address);

  // Gives back everything read for every module. Addresses stay symbolizable: the next one in a
  // module reads that module again.
  void Release();

  // The bytes mapped for the modules' information now.
  size_t MappedBytes() const;

 private:
  struct Module {
    backtrace_state* state = nullptr;  // lives in arena; null until used
    MappingArena arena;
  };

  // The module holding address, keyed by the start of its lowest segment; null when none does.
  Module* ModuleOf(uintptr_t address);

  std::map<uintptr_t, Module> modules_;
};

}  // namespace velmora::logger::detail
