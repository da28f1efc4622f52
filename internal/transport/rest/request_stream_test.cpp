/*
 * Runs table cases of raw HTTP bytes through ParseRequestStream at several piece sizes and
 * compares each outcome with the one list expected for the case. Describe flattens a request to a
 * string and Parse collects these in order, so a mismatch shows every field at once, and a missing
 * or extra request shows as a list of another length.
 */
#include "internal/transport/rest/request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::transport {
namespace {

// A request as a test compares it: every field of StreamedRequest in one string.
std::string Describe(const StreamedRequest& r) {
  // A refused request keeps the defaults of its other fields, and its empty method and target
  // leave three spaces in a row, as in "400   0 [] [] close".
  return std::to_string(r.refusal) + " " + r.method + " " + r.target + " " +
         std::to_string(r.content_length) + " [" + r.body + "] [" + r.body_failure + "] " +
         (r.keep_alive ? "keep-alive" : "close");
}

std::vector<std::string> Parse(std::string_view input, size_t piece,
                               const ConnectionLimits& limits = {}) {
  std::vector<std::string> out;
  // The memory budget is left at its default of 64 MiB; no case here varies it.
  for (const StreamedRequest& r : ParseRequestStream(input, limits, piece)) {
    out.push_back(Describe(r));
  }
  return out;
}

// However the bytes are split on their way in, the requests are the same: a socket may deliver
// a CR and its LF, a chunk size line or a trailer field in separate reads.
TEST(ParseRequestStream, PiecesDoNotChangeTheRequests) {
  const std::string big(40'000, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  // Where a list ends matters as much as what it holds: the HTTP/1.0 case never lists GET /p
  // because the connection closes first, and the head cut short at "Ho" adds no entry after GET
  // /a.
  const Case cases[] = {
      {"pipelined with empty lines",
       "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n\r\n\nPOST /b HTTP/1.1\r\nHost: h\r\n"
       "Content-Length: 3\r\n\r\nxyz\r\nGET /c HTTP/1.2\r\nHost: h\r\n\r\n",
       {"0 GET /a 0 [] [] keep-alive", "0 POST /b 3 [xyz] [] keep-alive",
        "0 GET /c 0 [] [] keep-alive"}},
      {"chunked with extensions and trailers",
       "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nGET /v HTTP/1.1\r\nHost: h\r\n\r\n",
       {"0 POST /u -1 [abcde] [] keep-alive", "0 GET /v 0 [] [] keep-alive"}},
      {"body larger than a read",
       "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 40000\r\n\r\n" + big,
       {"0 POST /l 40000 [" + big + "] [] keep-alive"}},
      {"HTTP/1.0 closes after its answer",
       "GET /o HTTP/1.0\r\n\r\nGET /p HTTP/1.1\r\nHost: h\r\n\r\n",
       {"0 GET /o 0 [] [] close"}},
      {"body cut short",
       "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc",
       {"0 POST /s 9 [abc] [unexpected EOF] close"}},
      {"malformed chunk",
       "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"0 POST /m -1 [] [malformed chunked encoding] close"}},
      {"head cut short",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHo",
       {"0 GET /a 0 [] [] keep-alive"}},
      {"refused after a served one",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\n"
       "Transfer-Encoding: gzip\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n",
       {"0 GET /a 0 [] [] keep-alive", "400   0 [] [] close"}},
      {"later minor refused for its host",
       "GET / HTTP/1.3\r\nHost: a b\r\n\r\n",
       {"400   0 [] [] close"}},
      {"trailer section over the head limit",
       "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " +
           std::string(600, 't') + "\r\n\r\n",
       {"431   0 [] [] close"}},
  };
  ConnectionLimits limits;
  // The 600-byte trailer value alone exceeds 512 and gives 431, while the 40000-byte body is still
  // accepted: this limit does not bound bodies.
  limits.max_header_bytes = 512;  // small enough for the trailer case
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A piece of 1 parts every CR from its LF, 2 and 7 move the cuts elsewhere, and kReadChunk is
    // the default piece.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, RequestReader::kReadChunk}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Parse(tc.input, piece, limits), tc.want);
    }
  }
}

}  // namespace
}  // namespace velmora::transport
