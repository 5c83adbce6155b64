/*
 * Speaks HTTP/1.1 by hand over a non-blocking socket: the URL is parsed into a target, and one
 * Exchange carries the request out and the answer back. Run sets the order: connect, send head and
 * body, read heads until one is not interim, tell the Sink, then read the body by the framing that
 * head announced. Received bytes gather in in_, and what one stage has used is removed so that the
 * next starts at its own first byte. Connecting, sending and receiving all block only in wait,
 * which applies the deadline, the stall clock and the stop.
 */
#include "httpclient/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "httpclient/transfer.h"

namespace quillmoor::httpclient {
namespace {

using std::chrono::steady_clock;

// The most of an answer's head (status line and headers) that is read.
constexpr size_t kMaxHead = 64 * 1024;

struct LoopbackTarget {
  bool v6 = false;
  uint16_t port = 80;
  std::string host;    // as the Host header gives it
  std::string target;  // path and query, "/" at least
};

std::optional<LoopbackTarget> parseLoopbackURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  // find_first_of gives npos when nothing follows the authority; min turns that into the full
  // length, so rest becomes empty.
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  LoopbackTarget t;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:81" close is 4, so host is the three characters "::1" and after is ":81".
    // Anything but a colon after the bracket is refused.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (host != "::1") return std::nullopt;
    t.v6 = true;
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // Names are compared, not resolved: "localhost" goes to the IPv4 loopback address without a
    // lookup, and other 127.x addresses are refused.
    if (host != "127.0.0.1" && !EqualFoldASCII(host, "localhost")) return std::nullopt;
  }
  // An empty port, as in "localhost:", keeps the default of 80. Otherwise the digits must fill the
  // whole field, so "80a", 0 and 65536 are refused.
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return std::nullopt;
    }
    t.port = static_cast<uint16_t>(p);
  }
  t.host = std::string(authority);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  t.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

// One exchange on one connection, under the request's deadline and stop.
class Exchange {
 public:
  // req and shown are kept by reference and must outlive the exchange. sink_ refers to resp_, so
  // Run has to fill resp_ before it calls sink_.Head().
  Exchange(const Request& req, const std::string& shown, bool following)
      : req_(req), shown_(shown), sink_(req, resp_, following) {}

  base::Result<Response> Run(const LoopbackTarget& t);

 private:
  base::Error fail(std::string_view what) const {
    return base::Errorf("{} {}: {}", req_.method, shown_, what);
  }
  // The error class comes from the Sink, so the same broken socket is reported differently before
  // and after the answer's head.
  base::Error noConnection(std::string_view what) const {
    return base::Error::Wrap(fmt::format("{} {}: {}", req_.method, shown_, what), sink_.Broken());
  }
  base::Error dropped(std::string_view what) const {
    return base::Error::Wrap(fmt::format("{} {}: {}", req_.method, shown_, what), kErrDropped);
  }
  // Used only while connecting, so this class tells the caller that no byte of the request was
  // sent.
  base::Error noDial(int err) const {
    return base::Error::Wrap(
        fmt::format("{} {}: {}", req_.method, shown_, base::Error::Sys("connect", err).Text()),
        kErrCouldNotConnect);
  }
  // Waits until the socket is ready for events; an error on deadline or stop.
  base::Status wait(short events);
  base::Status sendAll(std::string_view data);
  // Reads more into in_; false at the end of the stream.
  base::Result<bool> readMore();
  base::Status readBody(bool chunked, std::optional<size_t> length);

  const Request& req_;
  const std::string& shown_;
  Response resp_;
  Sink sink_;
  base::UniqueFd sock_;
  base::UniqueFd stop_fd_;
  // Bytes received but not yet used. The read that completes a head may also bring the start of
  // the body, which stays here for readBody.
  std::string in_;
};

// Each pass checks the stop, the deadline and the stall clock again before it polls, so a poll
// that ends by timeout, signal or stop needs no handling of its own: the next pass finds the
// reason.
base::Status Exchange::wait(short events) {
  for (;;) {
    if (req_.stop.stop_requested()) {
      return base::Unexpected(base::Errorf("{} {}: {}", req_.method, shown_, base::kErrCanceled));
    }
    int timeout = -1;
    const auto now = steady_clock::now();
    if (req_.deadline) {
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll and not a zero timeout that would spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*req_.deadline - now);
      if (left.count() <= 0) {
        return base::Unexpected(base::Errorf("{} {}: {}", req_.method, shown_, base::kErrDeadline));
      }
      // Capped at a minute to fit poll's int; a longer wait just takes another pass.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    if (const auto stall_at = sink_.StallAt(); stall_at != steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_at - now);
      if (left.count() <= 0) {
        return base::Unexpected(sink_.Stalled(fmt::format("{} {}: ", req_.method, shown_)));
      }
      const int stall_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
      // The nearer limit wins: with 5000 ms to the deadline and 2000 ms to the stall, poll gets
      // 2000. A negative timeout means there is no deadline, so it must not enter the min.
      timeout = timeout < 0 ? stall_ms : std::min(timeout, stall_ms);
    }
    pollfd fds[2] = {{sock_.get(), events, 0}, {stop_fd_.get(), POLLIN, 0}};
    const int n = ::poll(fds, stop_fd_.valid() ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR)
      return base::Unexpected(fail(base::Error::Sys("poll", errno).Text()));
    // Any event counts, POLLERR and POLLHUP included; the caller's next socket call then reports
    // the actual error. If only the stop descriptor woke the poll, the loop goes round to the stop
    // check.
    if (n > 0 && fds[0].revents != 0) return base::Ok();
  }
}

base::Status Exchange::sendAll(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // EPIPE error here instead of a SIGPIPE, which would by default end the process.
    const ssize_t n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = wait(POLLOUT); !st) return st;
      continue;
    }
    return base::Unexpected(noConnection(base::Error::Sys("send", errno).Text()));
  }
  return base::Ok();
}

// The end of the stream is not an error here, since its meaning depends on the caller: a failure
// inside a head, a chunk or a counted body, but the normal end of a body without a length.
base::Result<bool> Exchange::readMore() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      sink_.Touch();
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait(POLLIN); !st) return base::Unexpected(st.error());
      continue;
    }
    return base::Unexpected(noConnection(base::Error::Sys("recv", errno).Text()));
  }
}

// Starts with what Run left in in_ and reads on only when that is used up. Without chunks the body
// ends at length, or at the end of the stream when there is none.
base::Status Exchange::readBody(bool chunked, std::optional<size_t> length) {
  // True asks for more, false ends the body early but successfully, and an error is the one the
  // Sink recorded. Both kinds of stop look alike from Body, so failed() has to be asked.
  auto body = [&](std::string_view data) -> base::Result<bool> {
    if (sink_.Body(data)) return true;
    if (!sink_.failed().ok()) return base::Unexpected(sink_.failed());
    return false;  // the cap reached, or the caller has what it wants
  };
  if (!chunked) {
    size_t got = 0;
    for (;;) {
      std::string_view have = in_;
      // Never hands on more than the announced length. With a length of 10 and reads of 4 and 8
      // bytes, the pieces are 4 and 6; got never passes length, so the subtraction cannot wrap.
      if (length) have = have.substr(0, *length - got);
      got += have.size();
      auto more_wanted = body(have);
      if (!more_wanted) return base::Unexpected(more_wanted.error());
      if (!*more_wanted) return base::Ok();
      in_.clear();
      // Checked before reading again, so a complete body, even one of length 0, does not wait for
      // the server to close.
      if (length && got >= *length) return base::Ok();
      auto more = readMore();
      if (!more) return base::Unexpected(more.error());
      if (!*more) {
        if (length) return base::Unexpected(dropped("the answer ended before its body"));
        return base::Ok();
      }
    }
  }
  size_t at = 0;  // parse position in in_
  auto fill = [&]() -> base::Status {
    auto more = readMore();
    if (!more) return base::Unexpected(more.error());
    if (!*more) return base::Unexpected(dropped("the answer ended inside a chunk"));
    return base::Ok();
  };
  // The view returned points into in_ and is good only until the next fill or erase; the size is
  // parsed from it before either happens.
  auto line = [&]() -> base::Result<std::string_view> {
    for (;;) {
      const size_t eol = in_.find("\r\n", at);
      if (eol != std::string::npos) {
        std::string_view l(in_.data() + at, eol - at);
        at = eol + 2;
        return l;
      }
      if (in_.size() - at > kMaxHead) return base::Unexpected(fail("a chunk line is too long"));
      if (auto st = fill(); !st) return base::Unexpected(st.error());
    }
  };
  for (;;) {
    auto size_line = line();
    if (!size_line) return base::Unexpected(size_line.error());
    // Drops a chunk extension: "1a;x=1" leaves "1a", read as hexadecimal 26.
    std::string_view hex = size_line->substr(0, std::min(size_line->find(';'), size_line->size()));
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
    size_t size = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (hex.empty() || ec != std::errc() || ptr != hex.data() + hex.size()) {
      return base::Unexpected(fail("a chunk size that is not a number"));
    }
    if (size == 0) return base::Ok();  // trailers, if any, are not needed
    // The chunk is handed on as its pieces arrive, never gathered whole: a
    // streamed answer may send one long chunk a little at a time.
    for (size_t left = size; left > 0;) {
      // All of in_ is used, so it is emptied before more is read; a huge chunk then needs no more
      // memory than about one read.
      if (at == in_.size()) {
        in_.clear();
        at = 0;
        if (auto st = fill(); !st) return st;
      }
      const size_t n = std::min(left, in_.size() - at);
      auto more_wanted = body(std::string_view(in_.data() + at, n));
      if (!more_wanted) return base::Unexpected(more_wanted.error());
      if (!*more_wanted) return base::Ok();
      at += n;
      left -= n;
    }
    // The line break that closes a chunk can be split between two reads, so both bytes must be
    // here before they are skipped.
    while (in_.size() - at < 2) {
      if (auto st = fill(); !st) return st;
    }
    at += 2;
    in_.erase(0, at);
    at = 0;
  }
}

// Meant to be called once per Exchange: in_ and resp_ carry over from stage to stage, and resp_ is
// moved out at the end.
base::Result<Response> Exchange::Run(const LoopbackTarget& t) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req_.method, t.target);
  bool has_accept = false, has_type = false, has_host = false;
  for (const auto& [k, v] : req_.headers) {
    if (k.empty() || !HeaderSafe(k) || !HeaderSafe(v) || k.find(':') != std::string::npos) {
      return base::Unexpected(
          base::Errorf("{} {}: invalid header {}", req_.method, shown_, base::Quote(k)));
    }
    // Noted before empty values are skipped, so an empty Accept or Content-Type also suppresses
    // the default below. Host is noted after the skip, so an empty one still gets the address's.
    has_accept = has_accept || EqualFoldASCII(k, "Accept");
    has_type = has_type || EqualFoldASCII(k, "Content-Type");
    // As with libcurl, a header without a value is one not to send, and a
    // Host given takes the place of the address's.
    if (v.empty() || EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Connection")) {
      continue;
    }
    has_host = has_host || EqualFoldASCII(k, "Host");
    head += k + ": " + v + "\r\n";
  }
  if (!has_host) head += "Host: " + t.host + "\r\n";
  if (!has_accept) head += "Accept: */*\r\n";
  const std::string& m = req_.method;
  // These methods announce a length even for an empty body, as "Content-Length: 0".
  const bool with_body = !req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (with_body) {
    if (!has_type) head += "Content-Type: application/x-www-form-urlencoded\r\n";
    head += fmt::format("Content-Length: {}\r\n", req_.body.size());
  }
  // Asks the server to close after answering, which is what ends a body that has neither chunks
  // nor a length.
  head += "Connection: close\r\n\r\n";

  // A stop wakes the waits below through this descriptor.
  stop_fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Being local, the callback is destroyed when Run returns, before the member stop_fd_ is closed,
  // and its destructor waits for a call running on another thread. The write therefore cannot
  // reach a closed or reused descriptor.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_fd_.valid() && req_.stop.stop_possible()) {
    on_stop.emplace(req_.stop, std::function<void()>([fd = stop_fd_.get()] {
                      uint64_t one = 1;
                      ssize_t w = ::write(fd, &one, sizeof one);
                      (void)w;
                    }));
  }

  sock_ = base::UniqueFd(
      ::socket(t.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock_.valid()) return base::Unexpected(fail(base::Error::Sys("socket", errno).Text()));
  // Head and body go out in separate sends; without TCP_NODELAY the second could be held back
  // until the first is acknowledged.
  int one = 1;
  (void)::setsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (t.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(t.port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(t.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 && errno != EINPROGRESS) {
    return base::Unexpected(noDial(errno));
  }
  // A non-blocking connect is still under way. Writable only means that it has finished; SO_ERROR
  // tells whether it succeeded.
  if (rc != 0) {
    if (auto st = wait(POLLOUT); !st) return base::Unexpected(st.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Unexpected(noDial(err));
  }
  if (auto st = sendAll(head); !st) return base::Unexpected(st.error());
  if (with_body) {
    if (auto st = sendAll(req_.body); !st) return base::Unexpected(st.error());
  }

  Response& resp = resp_;
  for (;;) {
    // The head of an answer; interim (1xx) answers are passed over.
    size_t end;
    // One read may bring part of a head or several heads at once, so in_ is searched before more
    // is read.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHead) return base::Unexpected(fail("the answer's head is too long"));
      auto more = readMore();
      if (!more) return base::Unexpected(more.error());
      if (!*more)
        return base::Unexpected(
            noConnection("the server closed the connection before it answered"));
    }
    std::string_view head_text(in_.data(), end);
    const size_t first_eol = std::min(head_text.find("\r\n"), head_text.size());
    std::string_view status_line = head_text.substr(0, first_eol);
    // "HTTP/1.1 200 OK"
    if (!status_line.starts_with("HTTP/") || status_line.size() < 12 || status_line[8] != ' ') {
      return base::Unexpected(fail("the answer is not HTTP"));
    }
    int status = 0;
    // The code is the three characters at offsets 9 to 11. Parsing has to reach offset 12, so
    // "20x" is refused.
    auto [ptr, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (ec != std::errc() || ptr != status_line.data() + 12) {
      return base::Unexpected(fail("the answer is not HTTP"));
    }
    resp.status = status;
    // An interim answer may have left its headers here from the previous pass.
    resp.headers.clear();
    std::string_view lines = head_text.substr(first_eol);
    while (!lines.empty()) {
      // lines starts at the break after the status line, and each pass strips one break and takes
      // the text up to the next. Lines without a colon are passed over.
      if (lines.starts_with("\r\n")) lines.remove_prefix(2);
      const size_t eol = std::min(lines.find("\r\n"), lines.size());
      std::string_view l = lines.substr(0, eol);
      lines.remove_prefix(eol);
      const size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = l.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      resp.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
    }
    in_.erase(0, end + 4);
    if (status >= 100 && status < 200) continue;
    break;
  }
  if (auto st = sink_.Head(); !st) return base::Unexpected(st.error());
  // No body is read for these. A HEAD answer may name a Content-Length with no bytes behind it,
  // and waiting for them would end in an error.
  if (sink_.redirecting() || m == "HEAD" || resp.status == 204 || resp.status == 304) {
    return std::move(resp);
  }
  // Chunks take precedence: Content-Length is not even looked at when the body is chunked.
  const bool chunked = EqualFoldASCII(resp.Header("Transfer-Encoding"), "chunked");
  std::optional<size_t> length;
  if (!chunked) {
    const std::string cl = resp.Header("Content-Length");
    if (!cl.empty()) {
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || ptr != cl.data() + cl.size()) {
        return base::Unexpected(fail("the answer's length is not a number"));
      }
      length = n;
    }
  }
  if (auto st = readBody(chunked, length); !st) return base::Unexpected(st.error());
  // resp is a reference to the member, so without the move the whole answer would be copied.
  return std::move(resp);
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool HeaderSafe(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; as a plain C string it would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsPlainLoopback(const Request& req) { return parseLoopbackURL(req.url).has_value(); }

// Parses the URL again instead of relying on an earlier IsPlainLoopback. The connection closes
// when ex goes out of scope.
base::Result<Response> SendLoopback(const Request& req, const std::string& shown, bool following) {
  auto t = parseLoopbackURL(req.url);
  if (!t) return base::Unexpected(base::Errorf("{} {}: not a loopback address", req.method, shown));
  Exchange ex(req, shown, following);
  return ex.Run(*t);
}

}  // namespace quillmoor::httpclient
