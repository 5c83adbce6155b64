// A loopback TLS server for the transport's tests: a fresh self-signed
// certificate for 127.0.0.1 (its PEM file can be made the trusted store
// with SSL_CERT_FILE), answering every request with 200 "ok".
#pragma once

#include <string>
#include <thread>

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

}  // namespace quillmoor::remote
