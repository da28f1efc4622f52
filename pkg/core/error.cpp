#include "pkg/core/error.h"

namespace velmora::core {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errors_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }
  bool IsCollection() const override { return true; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

Error New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Wrap(const Error& cause, std::string message) {
  if (!cause) return {};
  // Sized once: a failed request wraps its error several times on the way to its answer.
  const std::string text = cause.Text();
  message.reserve(message.size() + 2 + text.size());
  message += ": ";
  message += text;
  return Error(std::make_shared<const WrapError>(std::move(message), cause));
}

Error WrapWithText(const Error& cause, std::string text) {
  if (!cause) return {};
  return Error(std::make_shared<const WrapError>(std::move(text), cause));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  return Error(std::make_shared<const JoinError>(std::move(errors)));
}

namespace detail {

const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*)) {
  const ErrorNode* node = err.get();
  if (node == nullptr) return nullptr;
  if (match(node)) return node;
  for (const Error& cause : node->Causes()) {
    if (const ErrorNode* found = FindNode(cause, match)) return found;
  }
  return nullptr;
}

}  // namespace detail

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const Error& cause : err.get()->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace velmora::core
