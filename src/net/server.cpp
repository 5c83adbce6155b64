// Listening: TCP and unix acceptors, the bound on live connections, and the
// server's close.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "net/core.h"

namespace quillmoor::net {

namespace detail {

// Takes in HTTP connections from TCP and unix listeners, or one at a time through Streams, and
// tracks them in a ServerCore. Admit enters a connection in live_ and returns a Slot that goes
// with it into ServeHTTP; destroying the Slot removes the entry and wakes WaitEmpty. Retarget
// tells the core which object to shut down. Closing sets closed_, which makes Admit refuse, asks
// connections to end gracefully, waits for live_ to empty, then shuts down the rest without grace.
// mu_ guards this state, and Shutdown is called only after it is released.
ServerCore::Slot::~Slot() {
  std::lock_guard lk(core_->mu_);
  core_->live_.erase(id_);
  core_->cv_.notify_all();
}

// Points the entry at the object now serving the connection. Until the first call the entry holds
// an empty pointer that ShutdownAll cannot reach, so closed_ is checked under the same lock to
// catch a close that came in between.
void ServerCore::Slot::Retarget(std::weak_ptr<Closable> c) {
  bool shut = false;
  {
    std::lock_guard lk(core_->mu_);
    auto it = core_->live_.find(id_);
    if (it != core_->live_.end()) it->second.conn = c;
    shut = core_->closed_ || it == core_->live_.end();
  }
  // A connection that changed hands while the server was closing, or that was
  // ended to make room, is ended too.
  if (shut) {
    if (auto p = c.lock()) p->Shutdown(false);
  }
}

// A trusted entry is passed over when Admit looks for one to evict. If the entry is already gone,
// nothing happens.
void ServerCore::Slot::Trust() {
  std::lock_guard lk(core_->mu_);
  if (auto it = core_->live_.find(id_); it != core_->live_.end()) it->second.trusted = true;
}

// Returns null when the server is closed, or full with nobody to evict. With max_connections 100
// and 100 entries, one is erased and one added, so live_ stays at 100 even if the evicted
// connection takes longer to end.
std::unique_ptr<ServerCore::Slot> ServerCore::Admit(const std::shared_ptr<ServerCore>& core) {
  std::shared_ptr<Closable> evicted;
  uint64_t id = 0;
  {
    std::lock_guard lk(core->mu_);
    if (core->closed_) return nullptr;
    if (core->live_.size() >= core->opts.max_connections) {
      if (!core->opts.make_room) return nullptr;
      // The oldest stranger that is already being served gives up its place.
      auto it = core->live_.begin();
      for (; it != core->live_.end(); ++it) {
        if (it->second.trusted) continue;
        // An entry whose pointer is not set yet, or whose object is gone, cannot be shut down, so
        // it is not chosen.
        if ((evicted = it->second.conn.lock())) break;
      }
      if (it == core->live_.end()) return nullptr;
      // Erased here and not left to its Slot, so the place is free at once. The Slot's own erase
      // later finds nothing, as ids are not reused.
      core->live_.erase(it);
    }
    id = core->next_id_++;
    core->live_[id] = {};
  }
  // Waits until the lock is released, since a Slot destroyed in the course of Shutdown takes mu_
  // too.
  if (evicted) evicted->Shutdown(false);
  return std::make_unique<Slot>(core, id);
}

bool ServerCore::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void ServerCore::ShutdownAll(bool graceful) {
  std::vector<std::shared_ptr<Closable>> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, l] : live_) {
      if (auto p = l.conn.lock()) conns.push_back(std::move(p));
    }
  }
  for (auto& c : conns) c->Shutdown(graceful);
}

// Returns false if connections remain at the deadline. A deadline already past still tests live_
// once, so an idle server gives true.
bool ServerCore::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return live_.empty(); });
}

}  // namespace detail

namespace {

using namespace detail;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

std::string PeerText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  if (ep.protocol().family() == AF_UNIX) return "unix";
  tcp::endpoint t;
  if (ep.size() > t.capacity()) return "";
  std::memcpy(t.data(), ep.data(), ep.size());
  t.resize(ep.size());
  if (t.address().is_v6()) return fmt::format("[{}]:{}", t.address().to_string(), t.port());
  return fmt::format("{}:{}", t.address().to_string(), t.port());
}

template <class Protocol>
class Listener : public HttpServer, public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;

  Listener(asio::io_context& ctx, std::shared_ptr<ServerCore> core)
      : core_(std::move(core)), strand_(asio::make_strand(ctx)), acceptor_(strand_) {}

  uint16_t port() const override { return port_; }

  // With a bound of 2000 ms, connections get until 1000 ms to end gracefully; those left are then
  // shut down and waited for until 2000 ms. Waiting for the acceptor to close uses up part of the
  // first half.
  void Close(std::chrono::milliseconds bound) override {
    // A later or concurrent caller does none of the work; it waits up to its own bound for the
    // first to finish and returns either way.
    if (close_started_.exchange(true)) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, bound, [&] { return close_done_; });
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto half = std::chrono::steady_clock::now() + bound / 2;
    // The acceptor belongs to its strand; close it there and wait for that,
    // unless this thread is one of the pool's: a pool of one thread could
    // not run the close while this waits.
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    asio::post(strand_, [self = this->shared_from_this(), closed] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      closed->set_value();
    });
    if (!strand_.get_inner_executor().running_in_this_thread()) fut.wait_until(deadline);
    core_->ShutdownAll(true);
    if (!core_->WaitEmpty(half)) {
      core_->ShutdownAll(false);
      core_->WaitEmpty(deadline);
    }
    if (!unix_path_.empty()) {
      struct stat st {};
      // Only the inode recorded by SetUnixPath is removed; a file with a different one, such as
      // another server's socket bound there since, stays.
      if (::lstat(unix_path_.c_str(), &st) == 0 && st.st_ino == unix_ino_)
        ::unlink(unix_path_.c_str());
    }
    std::lock_guard lk(mu_);
    close_done_ = true;
    cv_.notify_all();
  }
  using HttpServer::Close;

  base::Status Open(const typename Protocol::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec && std::is_same_v<Protocol, tcp>)
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Unexpected(base::Error::New(ec.message()));
    // Read back from the socket because port 0 makes the kernel pick one.
    if constexpr (std::is_same_v<Protocol, tcp>) port_ = acceptor_.local_endpoint().port();
    return base::Ok();
  }

  // Must follow Open, since bind creates the file whose inode is recorded here. Until this is
  // called, Close leaves the path alone.
  void SetUnixPath(std::string path) {
    unix_path_ = std::move(path);
    struct stat st {};
    if (::lstat(unix_path_.c_str(), &st) == 0) unix_ino_ = st.st_ino;
  }

  void Start() {
    // Posted because the accept loop uses the acceptor on its strand. The captured reference keeps
    // the listener alive while an accept is pending.
    asio::post(strand_, [self = this->shared_from_this()] { self->Accept(); });
  }

 private:
  void Accept() {
    // Each connection gets its own strand, so its handlers never run at once.
    acceptor_.async_accept(asio::make_strand(core_->ctx),
                           [self = this->shared_from_this()](boost::system::error_code ec, auto s) {
                             // A connection accepted just before the acceptor closed can still
                             // arrive here; it is dropped, and its socket closes with s.
                             if (ec == asio::error::operation_aborted || !self->acceptor_.is_open())
                               return;
                             if (!ec) self->Serve(std::move(s));
                             self->Accept();
                           });
  }

  template <class S>
  void Serve(S s) {
    auto slot = ServerCore::Admit(core_);
    if (!slot) {
      boost::system::error_code ec;
      s.close(ec);
      return;
    }
    // Left at -1 for TCP peers and for unix peers whose credentials cannot be read.
    int64_t uid = -1, pid = -1;
    if constexpr (std::is_same_v<Protocol, unix_proto>) {
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        uid = cred.uid;
        pid = cred.pid;
      }
    } else {
      boost::system::error_code ec;
      s.set_option(tcp::no_delay(true), ec);
    }
    Socket gs(std::move(s));
    std::string peer = PeerText(gs);
    ServeHTTP(std::move(slot), std::move(gs), std::move(peer), uid, pid);
  }

  std::shared_ptr<ServerCore> core_;
  asio::strand<asio::io_context::executor_type> strand_;
  Acceptor acceptor_;
  uint16_t port_ = 0;
  std::string unix_path_;
  ino_t unix_ino_ = 0;
  std::atomic<bool> close_started_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool close_done_ = false;
};

// The public handle: closing it (or dropping it) closes the listener, which
// the accept loop keeps alive through its own reference meanwhile.
template <class Protocol>
class Handle : public HttpServer {
 public:
  explicit Handle(std::shared_ptr<Listener<Protocol>> l) : l_(std::move(l)) {}
  ~Handle() override { l_->Close(std::chrono::milliseconds(2000)); }
  uint16_t port() const override { return l_->port(); }
  void Close(std::chrono::milliseconds bound) override { l_->Close(bound); }

 private:
  std::shared_ptr<Listener<Protocol>> l_;
};

// Connections handed over one by one: the listener's core without an
// acceptor.
class Streams : public StreamServer {
 public:
  explicit Streams(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  ~Streams() override { Close(std::chrono::milliseconds(2000)); }

  bool Serve(base::UniqueFd stream, std::string peer) override {
    auto slot = ServerCore::Admit(core_);
    if (!slot) return false;  // the stream closes with its owner
    boost::system::error_code ec;
    Socket s(asio::make_strand(core_->ctx));
    // The protocol only names the family: every stream socket is served alike.
    s.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), stream.get(), ec);
    // On failure the descriptor still belongs to stream, and returning also gives the slot back.
    // On success the socket owns it, so stream must let go or it would be closed twice.
    if (ec) return false;
    (void)stream.release();
    ServeHTTP(std::move(slot), std::move(s), std::move(peer), -1, -1);
    return true;
  }

  // Follows the same two stages as the listener's Close, with no acceptor to stop. The mutex is
  // held throughout, so a second caller can wait longer than its own bound.
  void Close(std::chrono::milliseconds bound) override {
    std::lock_guard lk(close_mu_);
    if (closed_) return;
    closed_ = true;
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto half = std::chrono::steady_clock::now() + bound / 2;
    core_->ShutdownAll(true);
    if (!core_->WaitEmpty(half)) {
      core_->ShutdownAll(false);
      core_->WaitEmpty(deadline);
    }
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::mutex close_mu_;  // a second Close waits for the first
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<StreamServer> StreamServer::New(IoPool& pool, ServerOptions opts,
                                                Handlers handlers) {
  return std::make_unique<Streams>(
      std::make_shared<ServerCore>(pool.context(), std::move(opts), std::move(handlers)));
}

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> StreamPair() {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends out of programs this process starts, where a stray copy would
  // hold the stream open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Unexpected(base::Error::Sys("socketpair", errno));
  }
  return std::pair<base::UniqueFd, base::UniqueFd>(base::UniqueFd(fds[0]), base::UniqueFd(fds[1]));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::ListenTCP(IoPool& pool,
                                                                const std::string& host,
                                                                uint16_t port, ServerOptions opts,
                                                                Handlers handlers) {
  boost::system::error_code ec;
  // make_address parses literal addresses and does no lookup, so "localhost" is mapped by hand and
  // other host names fail as bad addresses.
  auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return base::Unexpected(base::Errorf("listen tcp {}:{}: bad address", host, port));
  auto core = std::make_shared<ServerCore>(pool.context(), std::move(opts), std::move(handlers));
  auto l = std::make_shared<Listener<tcp>>(pool.context(), core);
  if (auto st = l->Open(tcp::endpoint(addr, port)); !st) {
    return base::Unexpected(base::Errorf("listen tcp {}:{}: {}", host, port, st.error()));
  }
  l->Start();
  return std::make_unique<Handle<tcp>>(std::move(l));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::ListenUnix(IoPool& pool,
                                                                 const std::string& path,
                                                                 unsigned mode, ServerOptions opts,
                                                                 Handlers handlers) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a stale socket is replaced; any other file there is left alone.
    if (!S_ISSOCK(st.st_mode)) {
      return base::Unexpected(
          base::Errorf("listen unix {}: a file that is not a socket is there", path));
    }
    if (::unlink(path.c_str()) != 0) {
      return base::Unexpected(base::Error::Sys("listen unix", path, errno));
    }
  }
  auto core = std::make_shared<ServerCore>(pool.context(), std::move(opts), std::move(handlers));
  auto l = std::make_shared<Listener<unix_proto>>(pool.context(), core);
  if (auto r = l->Open(unix_proto::endpoint(path)); !r) {
    return base::Unexpected(base::Errorf("listen unix {}: {}", path, r.error()));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    // Saved first because Close and unlink can overwrite errno.
    int e = errno;
    // SetUnixPath has not run yet, so Close does not remove the file; the unlink below does.
    l->Close(std::chrono::milliseconds(0));
    ::unlink(path.c_str());
    return base::Unexpected(base::Error::Sys("chmod", path, e));
  }
  l->SetUnixPath(path);
  l->Start();
  return std::make_unique<Handle<unix_proto>>(std::move(l));
}

}  // namespace quillmoor::net
