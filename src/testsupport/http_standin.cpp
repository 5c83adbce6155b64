/*
 * Serves scripted HTTP/1.1 answers on a loopback port from one background thread, which takes one
 * connection at a time and one request from each. A request is recorded and waiters are woken
 * before it is answered, from the oldest queued response, else the handler, else with a 500. The
 * queue, handler and request log are shared with the test's threads under mu_. Destruction wakes
 * the thread through an eventfd and joins it.
 */
#include "testsupport/http_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "testsupport/send_all.h"

namespace quillmoor::testsupport {
namespace {

// Folds ASCII letters only, which is enough for header names.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads until pred(buf) holds, the peer closes, or 10 s pass without data.
template <class Pred>
bool readUntil(int fd, std::string& buf, Pred pred) {
  char chunk[8192];
  // The predicate is tested before the first read, so a body that arrived together with its head
  // needs no further data.
  while (!pred(buf)) {
    pollfd p{fd, POLLIN, 0};
    // The 10 s apply to each wait, so a slow peer that keeps sending can take longer in total.
    int r = poll(&p, 1, 10'000);
    if (r <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The first matching header wins; an absent header and one with an empty value both give "".
std::string HttpStandin::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

HttpStandin::HttpStandin() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("stand-in: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for URL().
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    throw std::runtime_error("stand-in: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since serve uses both descriptors at once.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

HttpStandin::~HttpStandin() {
  // The stop request alone does not end a poll without a timeout; the eventfd write does. The join
  // comes before the closes so that the thread never polls a closed or reused descriptor.
  thread_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_fd_);
}

std::string HttpStandin::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpStandin::Push(Response r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void HttpStandin::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<HttpStandin::Request> HttpStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpStandin::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Counts requests recorded, not answered: the nth response may still be unsent on return. There is
// no time limit.
void HttpStandin::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return requests_.size() >= n; });
}

void HttpStandin::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

void HttpStandin::handle(int fd) {
  std::string buf;
  if (!readUntil(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; })) {
    return;
  }
  size_t headEnd = buf.find("\r\n\r\n");
  std::string_view head(buf.data(), headEnd);
  Request req;
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t contentLength = 0;
  // lineEnd stays on the CRLF before the line being read. With "GET /a HTTP/1.1" it starts at 15,
  // so the first header begins at 17; npos after the last header ends the loop.
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line =
        head.substr(lineEnd + 2, next == head.npos ? head.npos : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = line.find(':');
    if (colon == line.npos) continue;
    std::string_view k = line.substr(0, colon);
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(std::string(k), std::string(v));
    if (equalFold(k, "Content-Length"))
      contentLength = std::strtoull(std::string(v).c_str(), nullptr, 10);
  }
  size_t bodyStart = headEnd + 4;
  // The result is not checked: if the peer stops early, the request is still recorded with the
  // part of the body that came. Without a Content-Length the body is empty.
  readUntil(fd, buf, [&](const std::string& b) { return b.size() >= bodyStart + contentLength; });
  req.body = buf.substr(bodyStart, contentLength);

  Response resp;
  Handler handler;
  bool fromQueue = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (!queue_.empty()) {
      resp = std::move(queue_.front());
      queue_.pop_front();
      fromQueue = true;
    } else {
      // Copied here and called after the lock is released, so a handler can itself call Push,
      // SetHandler or Requests without deadlocking on mu_.
      handler = handler_;
    }
  }
  cv_.notify_all();
  if (!fromQueue) {
    if (handler) {
      resp = handler(req);
    } else {
      resp = Response{500, {}, "no scripted response"};
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  // A streamed response goes out in chunks because its length is not known beforehand; resp.body
  // is not sent.
  if (resp.stream) {
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, out)) return;
    bool gone = false;
    resp.stream([&](std::string_view piece) {
      // After a failed send each further piece is refused with false, which tells the producer
      // that the client is gone.
      if (gone) return false;
      // A chunk of size zero would mark the end of the body, so an empty piece sends nothing.
      if (piece.empty()) return true;
      char size[32];
      // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      gone = !SendAll(fd, std::string(size) + std::string(piece) + "\r\n");
      return !gone;
    });
    // With cut set the closing chunk is left out, so the client sees the connection end in the
    // middle of the body.
    if (!gone && !resp.cut) SendAll(fd, "0\r\n\r\n");
    return;
  }
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += resp.body;
  SendAll(fd, out);
}

// The socket is bound but never listens, and the number is returned after it is closed. Nothing
// reserves the port afterwards; 0 means that none could be had.
int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace quillmoor::testsupport
