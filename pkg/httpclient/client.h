#pragma once
// Client: HTTP(S) GET on libcurl for downloads, bound to a core::Context.
//
// A request is bound to the caller's context: when the context is done (cancelled or past its
// deadline) the transfer is aborted at once and Get fails with an error that wraps ctx.Err().
// Every request also has an overall time limit that covers connecting, redirects and reading the
// whole body. Redirects are followed, at most kMaxRedirects in a row; only http and https are
// spoken, TLS peers and host names are always verified. The body is handed to a sink as it
// arrives and never buffered whole.
//
// A Client is safe for concurrent use by any number of threads without external synchronization;
// its requests share DNS results, TLS sessions and idle connections. It is neither copyable nor
// movable; share it through a pointer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::httpclient {

inline constexpr long kMaxRedirects = 10;

struct Options {
  // Overall limit of one request, body included. Zero or less means no limit.
  core::Duration Timeout{};
};

// The final answer's status.
struct Status {
  int Code = 0;
  // The status line as received, without the protocol: "404 Not Found". An HTTP/2 or HTTP/3
  // answer has no reason phrase on the wire; it gets the code's standard phrase.
  std::string Line;
  // The final answer's header fields in order of arrival, names in lower case, values without
  // the surrounding white space (the heads of redirects and interim answers are not kept).
  std::vector<std::pair<std::string, std::string>> Headers;

  // The value of the first field called name (any case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Called once, after the head of the final answer, before any byte of its body. Returning false
// declines the body: the transfer ends there and Get reports the status with success.
using AcceptFunc = std::function<bool(const Status&)>;
// Called with the body's bytes in order, on the calling thread of Get. Returning an error aborts
// the transfer; Get then returns that error unchanged.
using BodyFunc = std::function<core::Error(std::string_view chunk)>;

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs url with no body and no headers of its own. On an answer, returns its status (whatever
  // the code) after the body was accepted and delivered in full, or declined. Fails when the
  // request cannot be made or completed (connection, TLS, time limit, a body cut short, too many
  // redirects, a done context): the text is "Get \"<url>\": <reason>", with any password in the
  // URL masked.
  core::Result<Status> Get(const core::Context& ctx, std::string_view url, const AcceptFunc& accept,
                           const BodyFunc& body) const;

  // Get with header lines of the caller's own ("Range: bytes=0-99"), sent on every request of
  // the exchange, redirects included. Each line must be "Name: value" without line breaks; one
  // that is not fails before anything is sent.
  core::Result<Status> Get(const core::Context& ctx, std::string_view url,
                           const std::vector<std::string>& headers, const AcceptFunc& accept,
                           const BodyFunc& body) const;

 private:
  struct Shared;
  const Options options_;
  std::unique_ptr<Shared> shared_;
};

// A BodyFunc that writes every byte to fd, retrying short writes. Failures read
// "write <name>: <reason>". fd stays owned by the caller and must outlive the request.
BodyFunc WriteTo(int fd, std::string name);

}  // namespace velmora::httpclient
