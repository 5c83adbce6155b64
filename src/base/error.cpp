/*
 * Builds errors as linked nodes and answers questions about them by walking from the outermost
 * node through its causes. The factory functions fill a node and then hand it over as const, so
 * copies of an Error share it and its address serves as its identity. Is compares those addresses
 * and, at nodes carrying an errno, also matches the platform sentinels defined here.
 */
#include "base/error.h"

#include <cstring>

namespace quillmoor::base {

namespace {
// Text returns a reference, so an empty Error needs a string that outlives the call.
const std::string kEmpty;

// The platform's reason for an errno, in the lower-case form used inside
// sentences ("no such file or directory").
std::string Reason(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string r = s ? s : "unknown error";
  // The first letter is lowered only when the second is not a capital: "No such file" becomes "no
  // such file", while a reason starting with an acronym keeps its case.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}
}  // namespace

const Error kErrNotExist = Error::New("file does not exist");
const Error kErrExist = Error::New("file already exists");
const Error kErrPermission = Error::New("permission denied");
const Error kErrClosed = Error::New("use of closed file");
const Error kErrDeadline = Error::New("deadline exceeded");
const Error kErrCanceled = Error::New("canceled");

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  auto n = std::make_shared<Node>();
  n->text = fmt::format("{} {}: {}", op, path, Reason(errnum));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::Sys(std::string_view op, int errnum) {
  auto n = std::make_shared<Node>();
  n->text = fmt::format("{}: {}", op, Reason(errnum));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::Errno() const {
  // The errno nearest the outside wins; nodes made by New or Wrap hold 0 and are passed over.
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->errnum) return n->errnum;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    // A system error has a node of its own, so its address never equals a sentinel's; the errno
    // decides instead, and ENOTEMPTY, for one, counts as kErrExist.
    if (n->errnum) {
      const int e = n->errnum;
      if (target.node_ == kErrNotExist.node_ && e == ENOENT) return true;
      if (target.node_ == kErrExist.node_ && (e == EEXIST || e == ENOTEMPTY)) return true;
      if (target.node_ == kErrPermission.node_ && (e == EACCES || e == EPERM)) return true;
    }
  }
  return false;
}

}  // namespace quillmoor::base

fmt::format_context::iterator fmt::formatter<quillmoor::base::Error>::format(
    const quillmoor::base::Error& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.Text(), ctx);
}
