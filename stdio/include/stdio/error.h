// Errors as values: an operator-worded message, and the cause it wraps.
//
// An Error is either "no error" (default-constructed, false in a test) or one
// error value. Values that callers recognise by identity (a fixed "not
// installed", say) are made once with New and compared with Is, which also
// looks through every cause that an error wraps. Wrap puts the context before
// the cause's text ("the links cannot be read: ip: …") and keeps the cause
// reachable; Worded gives a cause a message of its own. Error and Result are
// [[nodiscard]], so that an error cannot be dropped unseen.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace stdio {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error value of its own identity.
  static Error New(std::string message) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
  }

  // The error "context: cause", which wraps cause.
  static Error Wrap(std::string_view context, const Error& cause) {
    return Worded(std::string(context) + ": " + cause.message(), cause);
  }

  // A new error with a message of its own, complete without the cause's
  // text, that wraps cause: a failure that callers recognise as cause, said
  // in words that fit where it happened.
  static Error Worded(std::string message, const Error& cause) {
    return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
  }

  explicit operator bool() const { return node_ != nullptr; }

  // The message; empty when there is no error.
  const std::string& message() const {
    static const std::string none;
    return node_ ? node_->message : none;
  }

  // The wrapped cause, or no error.
  Error cause() const { return node_ ? Error(node_->cause) : Error(); }

  // True when this error, or any error it wraps, is target itself.
  bool Is(const Error& target) const {
    for (auto n = node_; n; n = n->cause) {
      if (n == target.node_) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A value and an error side by side; the value is meaningful when err is none.
// Meant for structured bindings: auto [version, err] = m.installed("x");
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace stdio
