// Errors as values.
//
// An Error carries a full sentence for the user or the agent, an optional cause
// kept through wrapping, and an identity, so that Is(err, kErrSomething) holds
// through any number of wrappings. Functions that can fail return Result<T>.
//
//   const Error kErrNotReady = NewSentinel("not ready");
//   Result<int> f() { return Unexpected(Errorf("read layout: {}", err)); }
//   if (Is(r.error(), kErrNotReady)) ...
//
// Errorf formats with fmt; the first Error among its arguments becomes the
// cause (the text of every Error argument is inserted with "{}").
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quillmoor::base {

class Error {
 public:
  // An empty error; only useful as a placeholder. ok() is true for it.
  Error() = default;

  // A fresh error with its own identity.
  static Error New(std::string text);
  // An error from a failed system call: "op path: reason". The errno is kept so
  // that Is(err, kErrNotExist) and friends work.
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  static Error Sys(std::string_view op, int errnum);  // "op: reason"
  // Wraps cause under a new text (which normally contains cause's text).
  static Error Wrap(std::string text, Error cause);
  // A fresh error that carries a record of its own (the fields a caller takes
  // apart, such as a peer's error code), found again by As<T> through any
  // wrapping; cause, when given, is wrapped as by Wrap.
  template <class T>
  static Error WithDetail(std::string text, T detail, Error cause = {}) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->cause = std::move(cause.node_);
    n->detail = std::make_shared<const T>(std::move(detail));
    n->detail_type = &typeid(T);
    return Error(std::move(n));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when an error

  // The full text of the error.
  const std::string& Text() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // The errno of the innermost system error in the chain, or 0.
  int Errno() const;

  // Identity comparison (the same error value, not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
    std::shared_ptr<const void> detail;  // WithDetail's record
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool Is(const Error&, const Error&);
  template <class T>
  friend const T* As(const Error& err);
};

// The record of type T carried by err or the nearest of its causes that
// carries one (Error::WithDetail), or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->detail_type != nullptr && *n->detail_type == typeid(T)) {
      return static_cast<const T*>(n->detail.get());
    }
  }
  return nullptr;
}

// A sentinel: an error whose identity callers test with Is.
inline Error NewSentinel(std::string text) { return Error::New(std::move(text)); }

// True when target is err or one of its causes. The platform sentinels below
// also match system errors of the corresponding errno.
bool Is(const Error& err, const Error& target);

extern const Error kErrNotExist;    // ENOENT
extern const Error kErrExist;       // EEXIST, ENOTEMPTY
extern const Error kErrPermission;  // EACCES, EPERM
extern const Error kErrClosed;      // an operation on something already closed
extern const Error kErrDeadline;    // a deadline passed
extern const Error kErrCanceled;    // the caller stopped the work

inline bool IsNotExist(const Error& e) { return Is(e, kErrNotExist); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

namespace detail {
template <class T>
void FindCause(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (out.ok()) out = v;
  }
}
}  // namespace detail

// Formats text with fmt and wraps the first Error argument as the cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::FindCause(cause, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (cause.ok()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(cause));
}

}  // namespace quillmoor::base

// An Error formats as its text, with the specs of a string. The writing is
// compiled once, in error.cpp: fmt's padding and escaping code is large, and
// every file that formats an Error would otherwise compile it again.
template <>
struct fmt::formatter<quillmoor::base::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const quillmoor::base::Error& e,
                                       fmt::format_context& ctx) const;
};

// The results and the error's shared node that nearly every file uses,
// compiled once in std_instances.cpp instead of in each of them.
extern template class std::expected<void, quillmoor::base::Error>;
extern template class std::expected<std::string, quillmoor::base::Error>;
extern template class std::shared_ptr<const quillmoor::base::Error::Node>;
extern template class std::__shared_ptr<const quillmoor::base::Error::Node>;
