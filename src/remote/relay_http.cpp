/*
 * Sends one HTTP request and collects the answer, over TLS or plain TCP, directly or through an
 * HTTP proxy. SendHttp builds an Exchange, whose Run blocks the calling thread on a private
 * io_context while a coroutine connects, asks a proxy for a tunnel if TLS needs one, shakes hands
 * and exchanges the messages. A deadline or a stop request closes the socket under whichever step
 * is waiting, and that step then reports the deadline or the cancellation instead of the socket
 * error. Failures that callers need to tell apart carry one of the sentinel errors as their
 * innermost cause.
 */
#include "remote/relay_http.h"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <stop_token>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "httpclient/http_client.h"

namespace quillmoor::remote {

// These are matched by identity through SameAs, not by text, so the wording of the sentences
// around them can change freely.
const base::Error kErrCertificate = base::NewSentinel("the certificate failed verification");
const base::Error kErrNameNotFound = base::NewSentinel("no such host");
const base::Error kErrLookupTimedOut = base::NewSentinel("the name look-up timed out");
const base::Error kErrRefused = base::NewSentinel("the connection was refused");
const base::Error kErrPlainHTTP = base::NewSentinel("a plain HTTP answer on a TLS connection");
const base::Error kErrBrokeOff = base::NewSentinel("the answer broke off");

// Walks the cause chain and returns the text of the error directly above kind. For an error made
// by classed that is the detail, such as the host; without kind in the chain the result is empty.
std::string DetailOf(const base::Error& err, const base::Error& kind) {
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.Cause().SameAs(kind)) return e.Text();
  }
  return {};
}

// Compares names without regard to case and gives the first match; an absent header and an empty
// one both come out as an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::utf8::EqualFold(k, name)) return v;
  }
  return {};
}

// what is the wording for the sentence, while host becomes the detail that DetailOf finds. Only a
// missing name and a time-out get a sentinel; other codes are told in gai_strerror's words.
base::Error lookupError(std::string_view what, std::string_view host, int eai) {
  if (eai == EAI_NONAME || eai == EAI_NODATA) {
    return base::Error::Wrap(fmt::format("{} could not be found", what),
                             base::Error::Wrap(std::string(host), kErrNameNotFound));
  }
  if (eai == EAI_AGAIN) {
    return base::Error::Wrap(fmt::format("looking up {} took too long", what),
                             base::Error::Wrap(std::string(host), kErrLookupTimedOut));
  }
  return base::Error::New(fmt::format("look up {}: {}", what, gai_strerror(eai)));
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Nests three levels, sentence over detail over kind, which is the shape DetailOf relies on.
base::Error classed(std::string sentence, std::string detail, const base::Error& kind) {
  return base::Error::Wrap(std::move(sentence), base::Error::Wrap(std::move(detail), kind));
}

// Asio reports getaddrinfo's EAI_NONAME as host_not_found and EAI_AGAIN as
// host_not_found_try_again (netdb category), EAI_NODATA as no_data.
int netdbToEAI(const error_code& ec) {
  if (ec == asio::error::host_not_found) return EAI_NONAME;
  if (ec == asio::error::host_not_found_try_again) return EAI_AGAIN;
  if (ec == asio::error::no_data) return EAI_NODATA;
  return ec.value();
}

struct Address {
  bool tls = false;
  std::string host;  // IPv6 literals without brackets
  bool literal = false;
  std::string port;
  std::string host_header;  // as the Host header and CONNECT name it
  std::string target;       // path and query
  std::string auth;         // "Basic ..." of the user and password in it, or empty
};

base::Result<Address> parseAddress(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return base::Unexpected(base::Errorf("{} is not an address", base::Quote(url)));
  boost::urls::url_view u = *r;
  Address a;
  std::string scheme = base::ToLowerASCII(std::string(u.scheme()));
  if (scheme != "https" && scheme != "http") {
    return base::Unexpected(base::Errorf("{} is not an http or https address", base::Quote(url)));
  }
  a.tls = scheme == "https";
  a.host = std::string(u.host_address());
  if (a.host.empty()) return base::Unexpected(base::Errorf("{} names no host", base::Quote(url)));
  a.literal = u.host_type() != boost::urls::host_type::name;
  // An address may end in a colon with no digits after it; that counts as no port.
  a.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (a.tls ? "443" : "80");
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? "[" + a.host + "]" : a.host;
  a.host_header = host + ":" + a.port;
  // The scheme's default port is left out of the Host header, but https on port 80 keeps it.
  if ((a.tls && a.port == "443") || (!a.tls && a.port == "80")) a.host_header = host;
  if (u.has_userinfo()) {
    // The parts are joined after percent-decoding, so u and p give Basic dTpw.
    a.auth = "Basic " + base::Base64Encode(std::string(u.user()) + ":" + std::string(u.password()));
  }
  // The path and the query stay percent-encoded as given; a fragment is left out, since it is not
  // sent to a server.
  a.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) a.target += "?" + std::string(u.encoded_query());
  return a;
}

// Holds the state of a single request. Its handlers and its coroutine run on the thread inside
// Run, so its flags need no lock.
class Exchange {
 public:
  explicit Exchange(const HttpRequest& req) : req_(req) {}

  base::Result<HttpResponse> Run() {
    auto addr = parseAddress(req_.url);
    if (!addr) return base::Unexpected(addr.error());
    addr_ = *addr;
    if (req_.stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
    if (req_.deadline) {
      timer_.expires_at(*req_.deadline);
      timer_.async_wait([this](error_code ec) {
        if (ec) return;
        timed_out_ = true;
        abort();
      });
    }
    base::Result<HttpResponse> result = base::Unexpected(base::kErrCanceled);
    {
      // The callback runs on whichever thread requests the stop, so it only posts to ioc_ and
      // leaves the sockets to the thread that runs them. Its destructor, at the end of this block,
      // waits for a callback in progress, which keeps ioc_ valid for the post.
      std::stop_callback on_stop(req_.stop, [this] {
        asio::post(ioc_, [this] {
          canceled_ = true;
          abort();
        });
      });
      asio::co_spawn(ioc_, run(), [&](std::exception_ptr ex, base::Result<HttpResponse> r) {
        // Without this, ioc_.run would go on until the deadline although the answer is there.
        timer_.cancel();
        if (ex) {
          try {
            std::rethrow_exception(ex);
          } catch (const std::exception& e) {
            r = base::Unexpected(base::Error::New(e.what()));
          } catch (...) {
            // Anything else thrown out of the exchange is a failure too,
            // never the empty answer the completion was handed with it.
            r = base::Unexpected(base::Error::New("the request failed in an unknown way"));
          }
        }
        result = std::move(r);
      });
      // Returns when no work is left, by which time the completion above has stored the result.
      ioc_.run();
    }
    return result;
  }

 private:
  // Makes the pending step fail rather than ending the coroutine itself; the step's error branch
  // then calls failed, which reads the flag set before this call. Errors from a socket that is not
  // open are ignored.
  void abort() {
    error_code ec;
    resolver_.cancel();
    sock_.cancel(ec);
    sock_.close(ec);
  }

  // The error a step's failure stands for: the deadline or the stop when
  // one of them ended it, else what make says.
  template <class F>
  base::Error failed(F make) {
    // The deadline comes first, so it is the one reported when both have happened.
    if (timed_out_) return base::kErrDeadline;
    if (canceled_) return base::kErrCanceled;
    return make();
  }

  // Resolves the host and tries its addresses in turn until one accepts. proxy changes only the
  // wording: an unreachable proxy is named as such and carries no sentinel, so it is not mistaken
  // for a missing or refusing relay.
  asio::awaitable<base::Status> connectTo(const std::string& host, const std::string& port,
                                          bool proxy) {
    error_code ec;
    auto results =
        co_await resolver_.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    std::string what = proxy ? fmt::format("the proxy {}", host) : host;
    if (ec) {
      co_return base::Unexpected(failed([&] {
        if (proxy) return base::Errorf("the proxy {} could not be found ({})", host, ec.message());
        if (ec.category() == asio::error::get_netdb_category() ||
            ec.category() == asio::error::get_addrinfo_category()) {
          return lookupError(what, host, netdbToEAI(ec));
        }
        return base::Errorf("look up {}: {}", what, ec.message());
      }));
    }
    co_await asio::async_connect(sock_, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return base::Unexpected(failed([&] {
        if (proxy) {
          return base::Errorf("the proxy {}:{} could not be reached ({})", host, port,
                              ec.message());
        }
        if (ec == asio::error::connection_refused) {
          return classed(fmt::format("connect to {}: connection refused", what), host, kErrRefused);
        }
        return base::Errorf("connect to {}: {}", what, ec.message());
      }));
    }
    co_return base::Ok();
  }

  // Asks the proxy for a tunnel to the relay's host and port.
  asio::awaitable<base::Status> tunnel(const std::string& proxy, const std::string& auth) {
    // CONNECT names the port always.
    std::string authority =
        addr_.host_header.find(':', addr_.host_header.rfind(']') + 1) == std::string::npos
            ? addr_.host_header + ":" + addr_.port
            : addr_.host_header;
    // The search for a colon starts after a closing bracket, so those inside an IPv6 address do
    // not count: [::1] on 443 becomes [::1]:443, while r.test:8443 stays as it is.
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!auth.empty()) connect.set(http::field::proxy_authorization, auth);
    error_code ec;
    co_await http::async_write(sock_, connect, asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    // An answer to CONNECT has no body; the bytes after its header belong to the tunnel.
    p.skip(true);
    if (!ec) {
      co_await http::async_read_header(sock_, buf, p,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      co_return base::Unexpected(
          failed([&] { return base::Errorf("the proxy {} failed: {}", proxy, ec.message()); }));
    }
    if (p.get().result_int() != 200) {
      co_return base::Unexpected(
          base::Errorf("the proxy {} answered {} to the tunnel", proxy, p.get().result_int()));
    }
    co_return base::Ok();
  }

  // A template so that the same code serves the bare socket and the TLS stream over it.
  template <class Stream>
  asio::awaitable<base::Result<HttpResponse>> exchange(Stream& s, const std::string& target) {
    // The match is exact, so a method in lower case is refused.
    http::verb verb = http::string_to_verb(req_.method);
    if (verb == http::verb::unknown) {
      co_return base::Unexpected(base::Errorf("{} is not an HTTP method", req_.method));
    }
    http::request<http::string_body> r{verb, target, 11};
    r.set(http::field::host, addr_.host_header);
    r.set(http::field::connection, "close");
    // insert adds beside existing fields instead of replacing them, so a Host or Connection among
    // the caller's headers would be sent as a second one.
    for (const auto& [k, v] : req_.headers) r.insert(k, v);
    if (!proxy_auth_.empty()) r.set(http::field::proxy_authorization, proxy_auth_);
    r.body() = req_.body;
    // An empty POST or PUT thus still states a Content-Length of 0, while a GET without a body
    // states none.
    if (!req_.body.empty() || verb == http::verb::post || verb == http::verb::put ||
        verb == http::verb::patch) {
      r.prepare_payload();
    }
    error_code ec;
    co_await http::async_write(s, r, asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    // The parser's own limit would turn a long body into an error; the loop below cuts it at
    // max_body instead.
    p.body_limit(boost::none);
    if (!ec) {
      co_await http::async_read_header(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      co_return base::Unexpected(failed([&] {
        return base::Errorf("{} closed the connection before answering ({})", addr_.host,
                            ec.message());
      }));
    }
    HttpResponse out;
    out.status = p.get().result_int();
    for (const auto& f : p.get()) {
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    char chunk[16384];
    while (!p.is_done()) {
      // buffer_body writes into memory lent to it, so the pointer and size are set afresh each
      // round; the size left over afterwards tells how much arrived.
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      size_t got = sizeof chunk - p.get().body().size;
      size_t room = req_.max_body - out.body.size();
      out.body.append(chunk, std::min(got, room));
      // With max_body 20000, a first chunk of 16384 fits and leaves room for 3616; a full second
      // chunk is cut to that and marks the answer truncated. A body of exactly max_body is not
      // marked.
      if (got > room) {
        out.truncated = true;
        break;
      }
      // This is how the parser says that the chunk is full and more body follows, not a failure.
      if (ec == http::error::need_buffer) continue;
      // A peer that closes without a TLS close_notify is accepted only if the message is already
      // complete; otherwise it counts as broken off.
      if (ec == asio::ssl::error::stream_truncated && p.is_done()) break;
      if (ec) {
        co_return base::Unexpected(failed([&] {
          return base::Error::Wrap(fmt::format("the answer broke off: {}", ec.message()),
                                   kErrBrokeOff);
        }));
      }
    }
    co_return out;
  }

  // Picks the route. Without a proxy it connects to the host itself; with one, TLS goes through a
  // CONNECT tunnel and plain HTTP is sent to the proxy as an ordinary request.
  asio::awaitable<base::Result<HttpResponse>> run() {
    std::string proxy = httpclient::ProxyFor(req_.url);
    std::string target = addr_.target;
    if (!proxy.empty()) {
      auto p = parseAddress(proxy);
      // The connection to the proxy itself is never made over TLS, so a proxy address with https
      // is refused.
      if (!p || p->tls) {
        co_return base::Unexpected(
            base::Errorf("the proxy {} is not an http:// address", httpclient::RedactURL(proxy)));
      }
      if (auto st = co_await connectTo(p->host, p->port, true); !st) {
        co_return base::Unexpected(st.error());
      }
      if (addr_.tls) {
        if (auto st = co_await tunnel(httpclient::RedactURL(proxy), p->auth); !st) {
          co_return base::Unexpected(st.error());
        }
      } else {
        target = req_.url;  // a plain request through a proxy names the whole address
        // Set only on this path; with a tunnel the credentials go into the CONNECT request, and
        // the relay does not receive them.
        proxy_auth_ = p->auth;
      }
    } else if (auto st = co_await connectTo(addr_.host, addr_.port, false); !st) {
      co_return base::Unexpected(st.error());
    }
    if (!addr_.tls) co_return co_await exchange(sock_, target);

    asio::ssl::context ctx{asio::ssl::context::tls_client};
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Wraps sock_ by reference, so abort closing the socket also ends a handshake or a read on the
    // TLS stream.
    asio::ssl::stream<tcp::socket&> tls{sock_, ctx};
    SSL* ssl = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // verify_peer checks the chain alone; this ties the certificate to the host asked for. An IP
    // address is matched against the certificate's addresses and sent without SNI, which carries
    // only DNS names.
    if (addr_.literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, addr_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, addr_.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, addr_.host.c_str(), 0);
    }
    error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return base::Unexpected(failed([&] {
        long verify = SSL_get_verify_result(ssl);
        // Looked at before the TLS error code, because a rejected certificate otherwise shows only
        // as a general handshake failure.
        if (verify != X509_V_OK) {
          std::string why = X509_verify_cert_error_string(verify);
          return classed(fmt::format("{}: certificate: {}", addr_.host, why), why, kErrCertificate);
        }
        // OpenSSL gives this reason when the first bytes are not a TLS record, as when a server
        // answers with an HTTP status line.
        if (ec.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER) {
          return classed(fmt::format("{} answered in plain HTTP", addr_.host), addr_.host,
                         kErrPlainHTTP);
        }
        return base::Errorf("TLS with {}: {}", addr_.host, ec.message());
      }));
    }
    co_return co_await exchange(tls, target);
  }

  // Only a reference, so the request must outlive the exchange; SendHttp holds it for the whole
  // call.
  const HttpRequest& req_;
  Address addr_;
  // Declared before the resolver, socket and timer, which use it and so must be destroyed first.
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  tcp::socket sock_{ioc_};
  asio::steady_timer timer_{ioc_};
  std::string proxy_auth_;
  bool timed_out_ = false;
  bool canceled_ = false;
};

}  // namespace

base::Result<HttpResponse> SendHttp(const HttpRequest& req) { return Exchange(req).Run(); }

}  // namespace quillmoor::remote
