#pragma once
// The middleware contract of the API server: a middleware sees each operation call after its
// inputs were decoded, may change the request record (its context, most usefully) and either
// calls the next step or answers with an error of its own.

#include <boost/container/small_vector.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/rest/function_ref.h"
#include "pkg/rest/http_request.h"
#include "pkg/rest/perform_prediction_ok.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {

// A value the record carries for the operation: nothing, a decoded body or parameter object, or
// the operation's successful answer.
using MiddlewareValue = std::variant<std::monostate, OptPredictionParameters, PerformPredictionOK>;

// Names a parameter of the operation: its name and its location ("query").
struct ParamKey {
  std::string Name;
  std::string In;
  friend bool operator==(const ParamKey&, const ParamKey&) = default;
};

// The parameters of an operation call, in declaration order.
class MiddlewareParams {
 public:
  void Set(ParamKey key, MiddlewareValue value);
  // The value stored under key, or nullptr.
  const MiddlewareValue* Find(const ParamKey& key) const;
  using Entry = std::pair<ParamKey, MiddlewareValue>;
  const boost::container::small_vector<Entry, 1>& Entries() const { return entries_; }

 private:
  boost::container::small_vector<Entry, 1> entries_;  // the operation has one parameter
};

struct MiddlewareRequest {
  core::Context Context;              // the operation context
  std::string_view OperationName;     // "PerformPrediction"
  std::string_view OperationSummary;  // the operation's summary from the API document
  std::string_view OperationID;       // "performPrediction"
  MiddlewareValue Body;               // the decoded body
  MiddlewareParams Params;            // the decoded parameters
  const Request* Raw = nullptr;       // the incoming request; lives for the call
};

struct MiddlewareResponse {
  MiddlewareValue Result;  // the operation's successful answer
};

// The rest of the chain. A reference to a callable on the caller's stack: call it (at most once)
// during the middleware's own call, never keep it.
// The record is handed on by reference: it holds the decoded inputs, too large to copy at every
// step for nothing.
using MiddlewareNext = FunctionRef<core::Result<MiddlewareResponse>(MiddlewareRequest&&)>;

// A middleware. It runs concurrently for different requests, so it must be safe for concurrent
// use.
using Middleware =
    std::function<core::Result<MiddlewareResponse>(MiddlewareRequest&&, MiddlewareNext)>;

// The chain of middlewares in which the first is outermost: each one's next step runs the chain
// of those after it, and the last one's next step is the next step given to the chain. No
// middleware gives an empty function; one gives that middleware.
Middleware ChainMiddlewares(std::vector<Middleware> middlewares);

}  // namespace velmora::rest
