#pragma once
// Result<T>: a T or an Error, the return type of operations that produce a value.

#include <cassert>
#include <optional>
#include <utility>

#include "pkg/core/error.h"

namespace velmora::core {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit on purpose
    assert(error_ && "a failed Result needs an error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The error; empty when ok().
  const Error& error() const { return error_; }

  // The value; only valid when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace velmora::core
