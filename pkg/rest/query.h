#pragma once
// The query-string form of PredictionParameters: every field is a query key of its own, named
// like its JSON key ("?launch_latitude=52.5&profile=standard_profile"). The HTTP layer parses
// and URL-decodes the query; a QueryFieldSource hands the values of the fifteen keys to
// PredictionParameters::DecodeURI (schema.h), which converts them.
//
// Sources are read-only while visiting and may be used from one thread at a time.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/rest/function_ref.h"

namespace velmora::rest {

// Called with a key and its single URL-decoded value.
using QueryFieldVisitor = FunctionRef<core::Error(std::string_view key, std::string_view value)>;

class QueryFieldSource {
 public:
  virtual ~QueryFieldSource() = default;
  // Calls visit once for each of the fifteen PredictionParameters keys that occurs, in field
  // order (not query order). A key that occurs more than once fails with
  // QueryMultipleValuesError without visiting it. Stops at the first failure, its own or the
  // visitor's, and returns it unchanged.
  virtual core::Error VisitFields(QueryFieldVisitor visit) const = 0;
};

// "query parameter \"parameters\" field \"<key>\" multiple values".
core::Error QueryMultipleValuesError(std::string_view param, std::string_view key);

// True when key is one of the fifteen PredictionParameters keys (case-sensitive).
bool IsPredictionParametersKey(std::string_view key);

// A source over the decoded (key, value) pairs of a query string, in query order, every
// occurrence kept. It does not own the pairs, which must outlive it.
class QueryPairsFieldSource final : public QueryFieldSource {
 public:
  using Pair = std::pair<std::string, std::string>;
  explicit QueryPairsFieldSource(std::span<const Pair> pairs) : pairs_(pairs) {}
  core::Error VisitFields(QueryFieldVisitor visit) const override;

 private:
  std::span<const Pair> pairs_;
};

}  // namespace velmora::rest
