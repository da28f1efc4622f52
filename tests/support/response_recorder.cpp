/*
 * Keeps a handler's whole answer in memory: the first status freezes the header fields into sent,
 * and each later write appends to body.
 */
#include "tests/support/response_recorder.h"

namespace velmora::support {

void ResponseRecorder::WriteHeader(int status) {
  ++write_header_calls;
  if (code != 0) return;
  code = status;
  sent.Clear();
  headers.ForEach([&](std::string_view k, std::string_view v) { sent.Add(k, v); });
}

core::Error ResponseRecorder::Write(std::string_view data) {
  if (code == 0) WriteHeader(200);
  if (fail_writes) return core::New("broken pipe");
  body.append(data);
  return {};
}

}  // namespace velmora::support
