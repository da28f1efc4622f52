#pragma once
// Error values that wrap and join one another, and that callers tell apart by identity or type.
//
// An Error is a nullable, cheap-to-copy handle to an immutable ErrorNode; an empty Error means
// success. Nodes are never mutated after construction, so an Error may be copied and read from
// any number of threads without synchronization. Identity is what matters: predefined errors are
// created once and Is() compares node pointers through every level of wrapping and joining.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

class Error;

// One error. Subclass it for errors that carry data (see As<T>); override Causes() to expose the
// errors it wraps, and IsCollection() when the causes are independent members (Join) rather than
// a chain.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's whole text; that of a wrapping error includes its cause's text (see Wrap).
  virtual std::string Text() const = 0;
  // The errors this one wraps or joins, outermost first. Empty for a leaf.
  virtual std::vector<Error> Causes() const;
  // True when the causes are the members of a collection (Join), not a wrapped chain.
  virtual bool IsCollection() const { return false; }
  // An extended rendering; the default is Text(). Loggers show it when it differs from Text().
  virtual std::string Verbose() const { return Text(); }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The text of the error; empty for success.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* get() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

  // Identity comparison: two handles are equal when they refer to the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A leaf error with the given text.
Error New(std::string text);
// An error whose text is "message: " + cause's text and that wraps cause. Returns an empty Error
// when cause is empty.
Error Wrap(const Error& cause, std::string message);
// Like Wrap but with the whole text given verbatim, the cause's text anywhere in it or nowhere;
// Is() and As<T>() still reach the cause.
Error WrapWithText(const Error& cause, std::string text);
// A collection of the non-empty errors, text = members' texts joined with "\n". Returns an empty
// Error when every member is empty.
Error Join(std::vector<Error> errors);

// True when err, or any error it wraps or joins (depth first), is target itself.
bool Is(const Error& err, const Error& target);

// The first node of dynamic type T in err's tree (depth first), or nullptr. The pointer lives as
// long as err does.
template <class T>
const T* As(const Error& err);

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*));
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(detail::FindNode(
      err, [](const ErrorNode* n) { return dynamic_cast<const T*>(n) != nullptr; }));
}

}  // namespace velmora::core
