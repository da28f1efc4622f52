#pragma once
// The error records of the API server's decoders and pipeline. Their texts reach API callers in
// the "error_message" of error answers, so they are fixed word for word.
//
// Records are immutable error nodes (core::ErrorNode): safe to share between threads. Tell them
// apart with core::As<T>; the sentinels with core::Is.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace velmora::rest {

// A parameter that could not be decoded: "<In>: \"<Name>\": <cause>".
class ParamDecodeError : public core::ErrorNode {
 public:
  ParamDecodeError(std::string name, std::string in, core::Error err)
      : Name(std::move(name)), In(std::move(in)), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<core::Error> Causes() const override { return {Err}; }

  const std::string Name;
  const std::string In;  // the parameter's location: "query"
  const core::Error Err;
};

// The records that name the operation they failed in; Code is the status to answer with.
class OperationError : public core::ErrorNode {
 public:
  OperationError(std::string name, std::string id, core::Error err)
      : OperationName(std::move(name)), OperationID(std::move(id)), Err(std::move(err)) {}
  virtual int Code() const = 0;
  std::vector<core::Error> Causes() const override { return {Err}; }

  const std::string OperationName;
  const std::string OperationID;
  const core::Error Err;
};

// "operation <name>: decode params: <cause>", answered 400.
class ParamsDecodeError : public OperationError {
 public:
  using OperationError::OperationError;
  std::string Text() const override;
  int Code() const override { return 400; }
};

// "operation <name>: decode request: <cause>", answered 400.
class RequestDecodeError : public OperationError {
 public:
  using OperationError::OperationError;
  std::string Text() const override;
  int Code() const override { return 400; }
};

// A body that is not a valid value of its media type: "decode <content type>: <cause>".
class BodyDecodeError : public core::ErrorNode {
 public:
  BodyDecodeError(std::string content_type, std::string body, core::Error err)
      : ContentType(std::move(content_type)), Body(std::move(body)), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<core::Error> Causes() const override { return {Err}; }

  const std::string ContentType;
  const std::string Body;
  const core::Error Err;
};

// "unexpected Content-Type: <content type>", answered 415 by the default error handler.
class UnsupportedContentTypeError : public core::ErrorNode {
 public:
  explicit UnsupportedContentTypeError(std::string content_type)
      : ContentType(std::move(content_type)) {}
  std::string Text() const override { return "unexpected Content-Type: " + ContentType; }

  const std::string ContentType;
};

// "not implemented": a handler that has no implementation of the operation; answered 501.
extern const core::Error ErrOperationNotImplemented;
// "internal server error response": reported after an answer of status 500 or above was written.
extern const core::Error ErrServerErrorResponse;

// Convenience constructors returning the records as core::Error.
core::Error NewParamDecodeError(std::string name, std::string in, core::Error err);
core::Error NewParamsDecodeError(std::string name, std::string id, core::Error err);
core::Error NewRequestDecodeError(std::string name, std::string id, core::Error err);
core::Error NewBodyDecodeError(std::string content_type, std::string body, core::Error err);
core::Error NewUnsupportedContentTypeError(std::string content_type);

}  // namespace velmora::rest
