/*
 * Runs three loopback test servers, each with one thread that accepts a connection, serves it to
 * its end and only then takes the next. Every constructor listens before it starts its thread, so
 * the port is known and an early connection waits in the backlog. Teardown has a fixed order: shut
 * the listening socket down so that accept fails and the loop returns, join the thread, then close
 * the descriptor. The join waits for a connection still being served, so clients must be finished
 * first.
 */
#include "remote/tls_standin_test.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quillmoor::remote {
namespace {

// The port stays zero in the bound address, so the kernel picks a free one and getsockname reads
// it back. The caller owns the returned descriptor.
int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TlsStandin::TlsStandin(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that can carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("relay test"), -1, -1, 0);
  // Issuer equal to subject makes this certificate its own root, so a client that trusts the PEM
  // file can verify it.
  X509_set_issuer_name(x, name);
  addExt(x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:relay.test");
  // The signature covers every field set above, so signing comes last.
  X509_sign(x, key, EVP_sha256());
  cert_file_ = dir + "/relay-test-cert.pem";
  FILE* f = std::fopen(cert_file_.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write the test certificate");
  PEM_write_X509(f, x);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key by now.
  X509_free(x);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  fd_ = listenLoopback(&port_);
  // Started last, because serve reads ctx_ and fd_ without a lock.
  thread_ = std::jthread([this] { serve(); });
}

TlsStandin::~TlsStandin() {
  shutdown(fd_, SHUT_RDWR);  // wakes the accept
  // Assigning an empty jthread joins the old one. Only then can the descriptor and context go,
  // since serve uses both.
  thread_ = {};
  close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsStandin::serve() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    // A client that rejects the certificate fails the handshake; it gets no answer and the loop
    // goes on to the next.
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char buf[4096];
      // The blank line may arrive split over two reads, so the whole text gathered so far is
      // searched.
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(c);
  }
}

ConnectProxy::ConnectProxy(int target) : target_(target) {
  fd_ = listenLoopback(&port_);
  thread_ = std::jthread([this] {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[16384];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      {
        // Heads() is called from other threads. The lock ends before the relaying starts, so a
        // long tunnel does not block it.
        std::lock_guard lk(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(c, ok.data(), ok.size());
        pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        bool open = true;
        // Bytes from one side go to the other, index 1 - i. The first end of stream, error or
        // short write on either side ends both.
        while (open && poll(fds, 2, -1) > 0) {
          for (int i = 0; i < 2 && open; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0 || write(fds[1 - i].fd, buf, n) != n) open = false;
          }
        }
      }
      close(up);
      close(c);
    }
  });
}

ConnectProxy::~ConnectProxy() {
  shutdown(fd_, SHUT_RDWR);
  thread_ = {};
  close(fd_);
}

std::vector<std::string> ConnectProxy::Heads() const {
  std::lock_guard lk(mu_);
  return heads_;
}

PlainStandin::PlainStandin() {
  fd_ = listenLoopback(&port_);
  thread_ = std::jthread([this] {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // One read is enough, as the bytes are never parsed.
      if (read(c, buf, sizeof buf) > 0) {
        std::string answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, answer.data(), answer.size());
      }
      close(c);
    }
  });
}

PlainStandin::~PlainStandin() {
  shutdown(fd_, SHUT_RDWR);
  thread_ = {};
  close(fd_);
}

}  // namespace quillmoor::remote
