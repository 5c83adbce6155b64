// The inside of a Client, shared by the connection's tasks (client.cpp) and
// the requests, the permission serving and Close (requests.cpp). Used by this
// package's own files only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acp/client.h"
#include "acp/decode.h"
#include "base/chan.h"
#include "base/fs.h"
#include "proctree/proctree.h"

namespace quillmoor::acp {

// A response as a waiting call receives it.
struct Response {
  std::optional<RPCError> Error;
  std::string Result;  // raw, empty when absent
};

// The one-slot reply queue of one call.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Result<Response>> reply;
  void Deliver(base::Result<Response> r) {
    {
      std::lock_guard lk(mu);
      if (reply) return;
      reply = std::move(r);
    }
    cv.notify_all();
  }
};

// A permission request being served; answered exactly once.
struct OpenPerm {
  std::string id;  // the request's id as its JSON text
  std::string session;
  std::stop_source withdrawn;
  std::atomic<bool> answered{false};
};

struct TapItem {
  std::string_view direction;
  std::string bytes;
};

struct Client::State {
  Config cfg;
  proctree::Tree tree;
  base::UniqueFd in_w, out_r, err_r;
  // Level-triggered wake-ups for the tasks that wait on descriptors: stop_fd
  // ends the writer, close_fd ends the reader and the standard-error drain.
  base::UniqueFd stop_fd, close_fd;

  base::Chan<std::string> outbox{kOutboxSize};
  std::atomic<int64_t> queued{0};
  std::stop_source stop;
  base::Signal writer_done;
  std::atomic<int64_t> next_id{0};
  std::atomic<int64_t> proto_errs{0};

  std::unique_ptr<base::Chan<TapItem>> tap_q;
  std::atomic<int64_t> tap_bytes{0};
  std::atomic<int64_t> tap_dropped{0};
  std::atomic<int64_t> tap_panics{0};
  std::stop_source tap_stop;
  base::Signal tap_done;

  // mu guards everything below up to the signals; mu_cv wakes Close's waits
  // for the outgoing queue to drain and for the agent's requests to end.
  mutable std::mutex mu;
  std::condition_variable_any mu_cv;
  std::unordered_map<int64_t, std::shared_ptr<ReplySlot>> pending;
  std::unordered_set<int64_t> abandoned;
  std::vector<int64_t> abandoned_ring;
  size_t abandoned_next = 0;
  std::map<uint64_t, std::shared_ptr<OpenPerm>> perms;
  uint64_t next_perm = 0;
  int inflight = 0;
  std::map<uint64_t, std::jthread> serving;  // tasks serving agent requests
  std::vector<std::jthread> served;          // ended ones, joined later
  uint64_t next_task = 0;
  bool closed = false;
  bool output_ended = false;
  std::vector<AuthMethod> auth_methods;
  std::optional<InitResult> last_init;
  std::string err_tail;

  base::Signal loop_done, stderr_done, reaped;
  std::once_flag close_once;

  std::unique_ptr<base::Chan<std::string>> stderr_q;
  std::jthread reaper, tap_task, writer, drain, stderr_delivery, reader, closer;

  // client.cpp
  void protoError(std::string_view text);
  void tapOffer(std::string_view direction, std::string_view bytes);
  base::Status enqueue(std::string line);
  void failPending(const base::Error& err);
  std::string stderrTail() const;
  void runReaper();
  void runTap();
  void runWriter();
  void runDrain();
  void runReader();
  // The reader's handling of one line (its line end included, or none for
  // the last).
  void handleLine(std::string_view line);
  void dispatch(const decode::Envelope& env);
  void outputEnded();
  void lineOverLimit();

  // requests.cpp
  base::Result<Response> call(const Context& ctx, std::string_view method,
                              const std::string& params, bool setup);
  base::Error responseError(std::string_view method, const RPCError& e);
  void serveRequest(std::string id, std::string method, std::string params);
  void servePermission(const std::string& id, const std::string& params);
  void answer(const std::string& id, const std::string& result);
  void answerError(const std::string& id, int64_t code, std::string_view message);
  void answerOnce(OpenPerm& p, const std::string& option);
  void cancelPerms(const std::optional<std::string>& session);
  void withdrawPerms();
  void close();
};

}  // namespace quillmoor::acp
