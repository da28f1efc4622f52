#pragma once
// Capture of the current call stack for log entries, in the log's frame format: each frame is the
// function's full name, a line feed, a tab, the source path, ":" and the line; frames are
// separated by line feeds, innermost first.
//
// Symbolizing an address is slow (it reads the holding module's debugging information), so each
// address is symbolized once per process and its encoded frame kept in a process-wide table; what
// was read for it is given back once its stack is encoded (detail/symbolizer.h). Safe for
// concurrent use from any thread; a fork waits for a symbolization in progress to end.

#include <functional>
#include <string>

namespace velmora::logger {

// Appends the stack as a JSON string, quotes included. The stack starts at the frame whose
// return address is `from` (the caller of the logging operation, from
// __builtin_return_address(0) inside it), so that the logger's own frames never show. When that
// frame is not found the whole stack above this function is written instead.
void AppendStacktrace(std::string& out, const void* from);

// Encodes, on a thread of its own, the frames that most stack traces of the process end in: the
// calling thread's (the program's entry, when called from the main thread) and those that start
// every other thread. Reading them takes the C library's debugging information, some 75 ms, which
// the first error entry of a request would otherwise wait for. Returns at once.
void WarmStacktraces();

// Runs f while no other thread symbolizes. Boost.Stacktrace's own libbacktrace state is
// process-wide and not thread-safe, so code outside the logger that symbolizes through it (a
// crash report) must do so inside f. f must neither log an error nor fork: both would wait for
// the lock that f runs under.
void Symbolizing(const std::function<void()>& f);

}  // namespace velmora::logger
