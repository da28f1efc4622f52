#pragma once
// The operating system's facts and failure texts as the rest of the code needs them. Every
// function is safe to call from any thread.

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace velmora::core {

// The C library's text for an errno value, its first letter lower-cased when a lower-case letter
// follows ("no such file or directory", acronyms kept), so that an OS failure reads the same
// wherever it is reported. Unlike std::strerror it uses no shared buffer.
std::string ErrnoText(int err);

// An OS failure: "<what>: <ErrnoText(err)>", e.g. OSError("open /tmp/x", ENOENT).
Error OSError(std::string_view what, int err);

// The number of CPUs this process may run on (its affinity mask, not the machine's count, so that
// a pinned process does not oversubscribe its cores); at least 1.
int UsableCores();

// Raises the calling thread's nice value by nice (0: nothing changes), leaving the process's other
// threads alone: on Linux a nice value belongs to a thread. A failure leaves the priority as it
// was; it only matters for who gets the CPU first.
void LowerThreadPriority(int nice);

}  // namespace velmora::core
