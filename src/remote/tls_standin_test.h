// A loopback TLS server for the transport's tests: a fresh self-signed
// certificate for 127.0.0.1 and relay.test (its PEM file can be made the trusted store
// with SSL_CERT_FILE), answering every request with 200 "ok".
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::remote {

class TlsStandin {
 public:
  explicit TlsStandin(const std::string& dir);
  ~TlsStandin();
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& CertFile() const { return cert_file_; }

 private:
  void serve();
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int port_ = 0;
  std::string cert_file_;
  std::jthread thread_;
};

// A plain HTTP server as a web server is, answering whatever it is sent
// (a TLS hello too) with 400 Bad Request, as plain servers on a port that a
// TLS address names do.
class PlainStandin {
 public:
  PlainStandin();
  ~PlainStandin();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// An HTTP proxy that takes CONNECT for any host and joins it to this
// machine's port target (so a name like relay.test needs no look-up), and
// keeps the head of every CONNECT it was sent.
class ConnectProxy {
 public:
  explicit ConnectProxy(int target);
  ~ConnectProxy();
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  int target_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

}  // namespace quillmoor::remote
