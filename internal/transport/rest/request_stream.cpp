/*
 * Replays a byte string through one RequestReader. The feed lambda copies the next piece into the
 * reader's buffer whenever ParseHead or ParseBody asks for more; a finished request is copied into
 * the result and the reader moves on to the next. A refusal, a request that closes the connection
 * or the end of the input stops the loop.
 */
#include "internal/transport/rest/request_stream.h"

#include <algorithm>
#include <cstring>

namespace velmora::transport {
namespace {

enum class Feed { kFed, kInputEnded, kRefused };

}  // namespace

std::vector<StreamedRequest> ParseRequestStream(std::string_view input,
                                                const ConnectionLimits& limits, size_t piece,
                                                size_t memory_budget) {
  using Step = RequestReader::Step;
  MemoryBudget budget(memory_budget);
  RequestReader reader(limits, budget, nullptr);
  // With a piece of 0, feed would copy nothing yet report kFed, and the parse loops would never
  // advance.
  piece = std::max<size_t>(piece, 1);
  auto feed = [&] {
    if (input.empty()) return Feed::kInputEnded;
    boost::asio::mutable_buffer room = reader.PrepareInput();
    if (room.size() == 0) return Feed::kRefused;
    const size_t n = std::min({room.size(), piece, input.size()});
    std::memcpy(room.data(), input.data(), n);
    reader.CommitInput(n);
    input.remove_prefix(n);
    return Feed::kFed;
  };

  std::vector<StreamedRequest> out;
  // The reader may still hold pipelined bytes once input is empty, since one piece can carry the
  // end of one request and the start of the next.
  while (reader.HasInput() || !input.empty()) {
    reader.StartRequest();
    Step step;
    while ((step = reader.ParseHead()) == Step::kNeedMore) {
      const Feed f = feed();
      if (f == Feed::kInputEnded) return out;
      if (f == Feed::kRefused) {
        step = Step::kRefused;
        break;
      }
    }
    if (step == Step::kReady) {
      while ((step = reader.ParseBody()) == Step::kNeedMore) {
        const Feed f = feed();
        if (f == Feed::kInputEnded) step = reader.EndOfInput();
        if (f == Feed::kRefused) step = Step::kRefused;
        if (step != Step::kNeedMore) break;
      }
    }
    StreamedRequest r;
    if (step == Step::kRefused) {
      r.refusal = reader.refusal();
      out.push_back(std::move(r));
      return out;
    }
    // req refers to the reader's own request, so its fields are copied out before FinishRequest.
    const ParsedRequest& req = reader.request();
    r.method = req.method;
    r.target = req.target;
    r.content_length = reader.framing().declared_length;
    r.body = req.body;
    if (reader.body_failure()) r.body_failure = reader.body_failure().Text();
    r.keep_alive = reader.KeepAlive();
    out.push_back(std::move(r));
    if (!out.back().keep_alive) return out;
    reader.FinishRequest();
  }
  return out;
}

}  // namespace velmora::transport
