// The I/O pool and its one-shot timers.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errorlog.h"
#include "base/thread_name.h"
#include "net/http.h"

namespace quillmoor::net {

namespace asio = boost::asio;

// Runs posted handlers on a fixed set of threads sharing one io_context, and offers one-shot waits
// for a delay or for a descriptor to become writable. A work guard keeps idle threads inside run()
// until Stop drops it and stops the context. After and WhenWritable each put the callback in a
// shared state with its own strand, arm the wait there and return a handle that cancels when
// destroyed. Handle and pending handler both hold the state, so either may go first.
struct IoPool::Impl {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;
  // Declared after ctx, so these threads are destroyed, and thereby joined, before the context
  // they run on.
  std::vector<std::jthread> threads;
  bool stopped = false;
};

IoPool::IoPool(int threads) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->ctx.get_executor());
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->ctx] {
      base::NameThisThread("qm-io");
      // A handler that throws must not take the instance down; it is logged
      // and the thread goes back to serving.
      for (;;) {
        try {
          ctx->run();
          // A normal return means the context was stopped; after an exception run() can be entered
          // again without a restart.
          return;
        } catch (...) {
          base::LogPanic("running a network handler", base::CurrentExceptionText());
        }
      }
    });
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Post(std::function<void()> fn) { asio::post(impl_->ctx, std::move(fn)); }

void IoPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopped) {
      impl_->stopped = true;
      impl_->work.reset();
      // Handlers still queued are not run: stop() makes run() return without draining the queue.
      impl_->ctx.stop();
    }
    // Joined from the swapped-out list without mu held, because a handler still running may call
    // Stop and need it.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    // Stop called from one of the pool's own handlers cannot join itself;
    // that thread ends on its own once run() returns.
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lk(impl_->mu);
      impl_->threads.push_back(std::move(t));
      continue;
    }
    t.join();
  }
}

asio::io_context& IoPool::context() { return impl_->ctx; }

namespace {

struct TimerState {
  explicit TimerState(asio::io_context& ctx) : strand(asio::make_strand(ctx)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;
};

class PoolTimerImpl : public PoolTimer {
 public:
  explicit PoolTimerImpl(std::shared_ptr<TimerState> st) : st_(std::move(st)) {}
  ~PoolTimerImpl() override { Cancel(); }
  void Cancel() override {
    if (st_->cancelled.exchange(true)) return;
    // The timer is not thread-safe, so it is touched on the strand. This post queues behind the
    // one that armed it, so a cancel cannot slip in ahead of the wait.
    asio::post(st_->strand, [st = st_] { st->timer.cancel(); });
  }

 private:
  std::shared_ptr<TimerState> st_;
};

struct WaitState {
  WaitState(asio::io_context& ctx, int fd) : strand(asio::make_strand(ctx)), desc(strand, fd) {}
  asio::strand<asio::io_context::executor_type> strand;
  // Owns fd and closes it when the state is destroyed.
  asio::posix::stream_descriptor desc;
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;
};

class PoolWaitImpl : public PoolTimer {
 public:
  explicit PoolWaitImpl(std::shared_ptr<WaitState> st) : st_(std::move(st)) {}
  ~PoolWaitImpl() override { Cancel(); }
  void Cancel() override {
    if (st_->cancelled.exchange(true)) return;
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ec;
      st->desc.cancel(ec);
    });
  }

 private:
  std::shared_ptr<WaitState> st_;
};

}  // namespace

std::unique_ptr<PoolTimer> WhenWritable(IoPool& pool, int fd, std::function<void()> fn) {
  auto st = std::make_shared<WaitState>(pool.context(), fd);
  st->fn = std::move(fn);
  asio::post(st->strand, [st] {
    st->desc.async_wait(asio::posix::descriptor_base::wait_write,
                        [st](const boost::system::error_code& ec) {
                          // An error other than a cancel (the descriptor hung
                          // up) still calls fn: the next write says what it is.
                          if (ec == asio::error::operation_aborted || st->cancelled.load()) {
                            st->fn = nullptr;
                            return;
                          }
                          // Moved to a local so that whatever fn captured is released when this
                          // handler ends, not when the last holder of the state goes.
                          auto fn = std::move(st->fn);
                          st->fn = nullptr;
                          if (fn) fn();
                        });
  });
  return std::make_unique<PoolWaitImpl>(std::move(st));
}

std::unique_ptr<PoolTimer> After(IoPool& pool, std::chrono::milliseconds d,
                                 std::function<void()> fn) {
  auto st = std::make_shared<TimerState>(pool.context());
  st->fn = std::move(fn);
  asio::post(st->strand, [st, d] {
    // The delay counts from here, when the strand reaches this handler, not from the call to
    // After.
    st->timer.expires_after(d);
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      // A timer that has already expired reports no error even if Cancel comes before this handler
      // runs; the flag catches that case. A Cancel after this check neither stops fn nor waits for
      // it.
      if (ec || st->cancelled.load()) {
        st->fn = nullptr;
        return;
      }
      auto fn = std::move(st->fn);
      st->fn = nullptr;
      if (fn) fn();
    });
  });
  return std::make_unique<PoolTimerImpl>(std::move(st));
}

}  // namespace quillmoor::net
