#pragma once
// Capture of the current call stack for log entries, in the log's frame format: each frame is the
// function's full name, a line feed, a tab, the source path, ":" and the line; frames are
// separated by line feeds, innermost first.
//
// Symbolizing an address is slow (it walks the debug information), so each address is
// symbolized once per process and its encoded frame kept in a process-wide cache. Safe for
// concurrent use from any thread.

#include <functional>
#include <string>

namespace velmora::logger {

// Appends the stack as a JSON string, quotes included. The stack starts at the frame whose
// return address is `from` (the caller of the logging operation, from
// __builtin_return_address(0) inside it), so that the logger's own frames never show. When that
// frame is not found the whole stack above this function is written instead.
void AppendStacktrace(std::string& out, const void* from);

// Loads the debug information that symbolizing needs (about 100 ms), so that the first error
// entry of the process does not pay for it while holding the symbolizer's lock. Call it once at
// start, before other threads log.
void WarmStacktraces();

// Runs f while no other thread symbolizes. Boost.Stacktrace's libbacktrace state is process-wide
// and not thread-safe, so code outside the logger that symbolizes (a crash report) must do so
// inside f.
void Symbolizing(const std::function<void()>& f);

}  // namespace velmora::logger
