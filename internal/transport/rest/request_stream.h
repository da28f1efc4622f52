#pragma once
// ParseRequestStream: what the request side of a connection makes of a stream of bytes, without
// a socket, a handler or a clock. The bytes go through a RequestReader in the pieces a socket
// might deliver, with the limits and rules a connection applies, one request after the other for
// as long as a connection would stay open. It is the entry point for fuzzing the parsing of
// heads, chunked bodies and trailers, and lets tests hold what a connection does against what
// the reader says.
//
// Safe for concurrent use: each call has its own reader and budget.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/transport/rest/request_reader.h"

namespace velmora::transport {

// One request of the stream, as the handler would see it, or the layer's refusal of it.
struct StreamedRequest {
  int refusal = 0;  // the status the layer refuses the request with (then closes), or 0
  std::string method;
  std::string target;
  int64_t content_length = 0;  // as the handler is given it: -1 for a chunked body
  std::string body;
  std::string body_failure;  // why the body could not be read to its end; empty when it could
  bool keep_alive = false;   // the connection would go on to read another request
};

// The requests of input in order. The list ends with the first request that is refused or after
// which the connection would close, or where the input ends: a head cut short by the end of the
// input is not listed (a connection answers it nothing), a body cut short is listed with its
// failure. piece is the most bytes handed over at a time (at least 1); memory_budget is the
// budget of the listener the connection would belong to.
std::vector<StreamedRequest> ParseRequestStream(std::string_view input,
                                                const ConnectionLimits& limits = {},
                                                size_t piece = RequestReader::kReadChunk,
                                                size_t memory_budget = size_t{64} << 20);

}  // namespace velmora::transport
