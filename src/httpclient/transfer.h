// What both transports (libcurl, and plain HTTP to this machine) share while
// one answer is read: whether it is a redirect the client follows itself,
// where its body goes (kept under the cap, or handed to the caller piece by
// piece), and the stall clock that every received byte restarts.
#pragma once

#include <chrono>
#include <string_view>

#include "httpclient/http_client.h"

namespace quillmoor::httpclient {

class Sink {
 public:
  // following: the client follows redirects for this request, so a
  // redirecting answer is not the caller's to see.
  Sink(const Request& req, Response& resp, bool following)
      : req_(req), resp_(resp), following_(following) {}

  // The head of a final (not 1xx) answer is in resp. An error of on_head
  // ends the request.
  base::Status Head();
  // A piece of the body. False once reading is to stop: the cap reached, a
  // redirect's body, the caller done with it or failing (failed() then set).
  bool Body(std::string_view data);
  // A byte came from the server.
  void Touch() { last_ = std::chrono::steady_clock::now(); }
  // When the stall timer runs out, or time_point::max() without one.
  std::chrono::steady_clock::time_point StallAt() const;

  bool head_done() const { return head_done_; }
  // This answer redirects and the client follows it.
  bool redirecting() const { return redirecting_; }
  const base::Error& failed() const { return failed_; }
  // The error for a passed stall timer (kErrStalled).
  base::Error Stalled(std::string_view prefix) const;
  // The class of a broken connection: kErrNoConnection before the head,
  // kErrDropped after it.
  const base::Error& Broken() const;

 private:
  const Request& req_;
  Response& resp_;
  bool following_;
  bool head_done_ = false;
  bool redirecting_ = false;
  base::Error failed_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Whether a status is a redirect the client can follow (with a Location).
bool IsRedirectStatus(int status);

}  // namespace quillmoor::httpclient
