// A loopback HTTP server that stands in for an outside service in tests: it
// listens on 127.0.0.1 on a port the kernel picks, answers each request with
// the next scripted response (or a handler's), and records every request it
// received. One connection at a time, each closed after its answer.
//
//   testsupport::HttpStandin srv;
//   srv.Push({.status = 429, .headers = {{"Retry-After", "2"}}});
//   srv.Push({.status = 200, .body = "{}"});
//   client.APIBase = srv.URL();
//   ... srv.Requests()[0].body ...
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillmoor::testsupport {

class HttpStandin {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::string Header(std::string_view name) const;  // first of that name, any case
  };
  // Writes one piece of a streamed answer at once, as one chunk; false once
  // the client has gone.
  using Send = std::function<bool(std::string_view)>;
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, the answer is chunked: its head goes out first, then each
    // piece this writes as it writes it (body is not used).
    std::function<void(const Send&)> stream{};
    // A streamed answer ends without its last chunk: the connection just
    // closes, as when it drops part-way.
    bool cut = false;
  };
  using Handler = std::function<Response(const Request&)>;

  HttpStandin();
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }

  // Queues a response; queued responses are used first, in order.
  void Push(Response r);
  // Answers requests once the queue is empty (a 500 when there is neither).
  void SetHandler(Handler h);
  // Every request received so far.
  std::vector<Request> Requests() const;
  size_t Count() const;
  // Blocks until at least n requests have been received.
  void WaitForRequests(size_t n) const;

 private:
  void serve(std::stop_token stop);
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Response> queue_;
  Handler handler_;
  std::vector<Request> requests_;
  std::jthread thread_;
};

// A loopback port nothing listens on: bound by the kernel's choice, then let
// go; 0 when no socket could be bound.
int ClosedLoopbackPort();

}  // namespace quillmoor::testsupport
