/*
 * Runs an agent program as a child process and exchanges newline-ended JSON messages with it over
 * its standard input and output. Start makes the pipes and gives a thread each to the reaper,
 * writer, standard error drain and reader, and one to the tap when it is set. Outgoing lines go
 * through enqueue and the outbox to the writer; incoming ones go from the reader through
 * handleLine to dispatch, which completes a waiting call, starts a permission task or hands on an
 * update. The threads share State, with mu guarding its maps, and the destructor joins them.
 */
#include "acp/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "acp/state.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace quillmoor::acp {

namespace {

using base::Error;

// Trailing "\r" and "\n" characters taken off.
std::string_view chompLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An empty string counts as blank too, so stray line feeds between messages are skipped without a
// protocol error.
bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Makes reads and writes return EAGAIN when they would block, so that the waiting happens in
// waitReady, where a wake descriptor can end it.
void setNonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits until fd is ready for events or wake_fd fires; false for the latter.
bool waitReady(int fd, short events, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Looked at before fd, so a stop wins when both are ready.
    if (p[1].revents != 0) return false;
    // Hangup and error events count as ready as well; the read or write that follows reports what
    // happened.
    if (p[0].revents != 0) return true;
  }
}

// Reads what fd has into buf, waiting for it; 0 at the end of the stream (or
// when wake_fd fired), -1 on a read error.
ssize_t readSome(int fd, char* buf, size_t n, int wake_fd) {
  for (;;) {
    // Tries the read before waiting, so bytes already in the pipe are still delivered after
    // wake_fd has fired.
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitReady(fd, POLLIN, wake_fd)) return 0;
  }
}

// Writes all of data to fd; an error when a write fails, kErrClosed when
// wake_fd fired first.
base::Status writeAll(int fd, std::string_view data, int wake_fd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A pipe may take only part of the data: if 3 of 10 bytes go out, the remaining 7 are tried
    // again.
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, wake_fd)) return base::Unexpected(kErrClosed);
      continue;
    }
    // Saved at once, because the signal calls below may change errno.
    const int e = errno;
    if (e == EPIPE) {
      // The broken pipe's signal is pending on this thread, where it is
      // blocked: take it, so it is never delivered later.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      (void)::sigtimedwait(&set, nullptr, &zero);
    }
    return base::Unexpected(Error::Sys("write", e));
  }
  return base::Ok();
}

// Catches whatever a callback raises.
template <class F>
bool guarded(F&& f) {
  // An exception that left a thread's function would end the whole program, so it is turned into
  // false for the caller to count or ignore.
  try {
    f();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<std::string> MinimalEnv() {
  static constexpr const char* kNames[] = {"PATH",    "SYSTEMROOT", "SystemRoot", "SYSTEMDRIVE",
                                           "COMSPEC", "PATHEXT",    "TEMP",       "TMP",
                                           "TMPDIR",  "LANG",       "LC_ALL"};
  std::vector<std::string> out;
  for (const char* name : kNames) {
    // A variable that is not set is left out, while one set to an empty string is passed on.
    // Anything not in the list reaches the agent only if the caller sets Env.
    const char* v = std::getenv(name);
    if (v != nullptr) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

void Client::State::protoError(std::string_view text) {
  // Counted before the callback runs, so the count is right even when the callback throws.
  proto_errs.fetch_add(1);
  if (cfg.OnProtocolError) (void)guarded([&] { cfg.OnProtocolError(text); });
}

void Client::State::tapOffer(std::string_view direction, std::string_view bytes) {
  if (!tap_q) return;
  const auto n = static_cast<int64_t>(bytes.size());
  // Reserves the bytes first and gives them back on refusal. Testing first and adding later would
  // let the reader and the writer together overrun the budget.
  if (tap_bytes.fetch_add(n) + n > kTapBudget) {
    tap_bytes.fetch_sub(n);
    tap_dropped.fetch_add(1);
    return;
  }
  // A full queue costs the tap this item; the reader or writer that offered it goes on.
  if (!tap_q->TrySend(TapItem{direction, std::string(bytes)})) {
    tap_bytes.fetch_sub(n);
    tap_dropped.fetch_add(1);
  }
}

base::Status Client::State::enqueue(std::string line) {
  if (stop.stop_requested()) return base::Unexpected(kErrClosed);
  // Counted before the send, because the writer may take the line and count it down before TrySend
  // returns, and the count would then drop below zero.
  queued.fetch_add(1);
  line += '\n';
  if (!outbox.TrySend(std::move(line))) {
    if (queued.fetch_sub(1) == 1) {
      // The lock is taken just for the notification: a waiter that has checked the count but is
      // not yet asleep would otherwise miss it.
      std::lock_guard lk(mu);
      mu_cv.notify_all();
    }
    return base::Unexpected(kErrNotReading);
  }
  return base::Ok();
}

void Client::State::failPending(const base::Error& err) {
  std::unordered_map<int64_t, std::shared_ptr<ReplySlot>> was;
  {
    std::lock_guard lk(mu);
    // Taking the whole map under the lock means each slot is answered once, either here or in
    // dispatch, which also removes its slot under mu. Delivery then happens with the lock
    // released.
    was.swap(pending);
  }
  for (auto& [id, slot] : was) slot->Deliver(base::Unexpected(err));
}

std::string Client::State::stderrTail() const {
  std::lock_guard lk(mu);
  return err_tail;
}

void Client::State::runReaper() {
  base::NameThisThread("acp-reaper");
  (void)tree.process().Wait();
  reaped.Fire();
}

void Client::State::runTap() {
  base::NameThisThread("acp-tap");
  // Used by both loops below: the first runs until tap_stop, the second empties what was queued by
  // then, so accepted items are still delivered.
  auto deliver = [&](TapItem& item) {
    // Given back before the callback, so a slow Tap does not keep the current item's bytes charged
    // against the budget.
    tap_bytes.fetch_sub(static_cast<int64_t>(item.bytes.size()));
    if (!guarded([&] { cfg.Tap(item.direction, item.bytes); })) tap_panics.fetch_add(1);
  };
  while (auto item = tap_q->Recv(tap_stop.get_token())) deliver(*item);
  while (auto item = tap_q->TryRecv()) deliver(*item);
  tap_done.Fire();
}

void Client::State::runWriter() {
  base::NameThisThread("acp-writer");
  // A write to an adapter that is gone fails with EPIPE on this thread
  // instead of ending the program.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Blocks the signal for this thread alone, and has to come before the first write.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (auto msg = outbox.Recv(stop.get_token())) {
    // The tap sees the message without the line feed that enqueue added; that line feed also means
    // the size is at least 1 here.
    tapOffer(kTapOut, std::string_view(*msg).substr(0, msg->size() - 1));
    auto st = writeAll(in_w.get(), *msg, stop_fd.get());
    // Counted down after the write and not when the line is taken, so zero means that nothing is
    // queued or half written.
    if (queued.fetch_sub(1) == 1) {
      std::lock_guard lk(mu);
      mu_cv.notify_all();
    }
    // A fired stop_fd ends the writer. Any other error fails the waiting calls and the loop goes
    // on, so later lines are still taken and counted down.
    if (!st && base::Is(st.error(), kErrClosed)) break;
    if (!st) failPending(base::Errorf("acp: write to the agent: {}", st.error()));
  }
  // The end of the adapter's input: closed here, by the only task that writes
  // it, so a write in progress never meets a reused descriptor.
  in_w.reset();
  writer_done.Fire();
}

void Client::State::runDrain() {
  base::NameThisThread("acp-stderr");
  if (stderr_q) {
    // The callback gets a thread of its own, so a slow one does not stop the draining. An agent
    // whose standard error pipe is full would block on its next write there.
    stderr_delivery = std::jthread([this] {
      base::NameThisThread("acp-stderr-cb");
      while (auto line = stderr_q->Recv()) (void)guarded([&] { cfg.Stderr(*line); });
    });
  }
  std::string buf(kStderrBuffer, '\0');
  std::string line;
  bool skipping = false;  // the rest of a line cut at the limit
  auto emit = [&] {
    if (line.empty()) return;
    {
      std::lock_guard lk(mu);
      err_tail += line;
      // Keeps the newest bytes; the cut may fall inside a line.
      if (err_tail.size() > kStderrTail) err_tail = err_tail.substr(err_tail.size() - kStderrTail);
    }
    // When the queue is full the callback misses this line, but the tail already holds it.
    if (stderr_q) (void)stderr_q->TrySend(std::string(chompLine(line)));
    line.clear();
  };
  for (;;) {
    ssize_t n = readSome(err_r.get(), buf.data(), buf.size(), close_fd.get());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
      chunk.remove_prefix(part.size());
      const bool ends = part.back() == '\n';
      if (skipping) {
        skipping = !ends;
        continue;
      }
      // line is shorter than the limit here, since a full one is emitted at once. With a limit of
      // 10 and 8 bytes held, a part of 5 adds 2, is emitted, and its other 3 bytes are discarded
      // with everything up to the next line feed.
      const size_t room = kStderrLineLimit - line.size();
      if (part.size() > room) {
        line.append(part.substr(0, room));
        emit();
        skipping = !ends;
        continue;
      }
      line.append(part);
      if (ends) {
        emit();
      } else if (line.size() == kStderrLineLimit) {
        // Exactly at the limit with no line feed yet: emitted now, and the rest of the line is
        // skipped.
        emit();
        skipping = true;
      }
    }
  }
  // The last line may have ended without a line feed.
  emit();
  err_r.reset();
  // Lets the delivery thread's receive loop end; the destructor joins that thread.
  if (stderr_q) stderr_q->Close();
  // Fired only once the last text is in the tail, which outputEnded waits for before it builds its
  // error.
  stderr_done.Fire();
}

void Client::State::runReader() {
  base::NameThisThread("acp-reader");
  std::string buf(kStdoutBuffer, '\0');
  std::string carry;  // the start of a line that did not fit one read
  const auto max = static_cast<size_t>(cfg.MaxLineBytes);
  for (;;) {
    ssize_t n = readSome(out_r.get(), buf.data(), buf.size(), close_fd.get());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // Checked before the copy, so carry never grows past the limit however long the line is.
        if (carry.size() + chunk.size() > max) return lineOverLimit();
        carry.append(chunk);
        break;
      }
      std::string_view part = chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      if (carry.size() + part.size() > max) return lineOverLimit();
      // A line that lies wholly in one read is handled in place, without a copy. The view lasts
      // only until the next read, which is why dispatch copies the id and params for a task that
      // outlives this call.
      if (carry.empty()) {
        handleLine(part);
      } else {
        carry.append(part);
        handleLine(carry);
        carry.clear();
      }
    }
  }
  // Output that ends without a line feed may still hold a complete message.
  if (!carry.empty()) handleLine(carry);
  outputEnded();
}

void Client::State::lineOverLimit() {
  protoError("a line over the limit");
  {
    std::lock_guard lk(mu);
    output_ended = true;
  }
  failPending(kErrLineTooLong);
  cancelPerms(std::nullopt);
  // close gets a thread of its own so that the reader can go on and fire loop_done below without
  // waiting for close to finish.
  closer = std::jthread([this] {
    base::NameThisThread("acp-close");
    close();
  });
  out_r.reset();
  loop_done.Fire();
}

// The wait for standard error is bounded, because that stream can stay open after the output has
// ended. If it is drained in time, the exit error carries the agent's last words.
void Client::State::outputEnded() {
  // What the adapter said last on its standard error explains the end.
  (void)stderr_done.WaitFor(std::chrono::milliseconds(250));
  bool closing = false;
  {
    std::lock_guard lk(mu);
    output_ended = true;
    closing = closed;
  }
  // An adapter that ends because Close asked it to leaves its callers closed.
  failPending(closing ? kErrClosed : MakeError(ExitError{stderrTail()}));
  withdrawPerms();
  out_r.reset();
  // Fired last, so whoever waits on Done finds the pending calls already failed.
  loop_done.Fire();
}

void Client::State::handleLine(std::string_view line) {
  if (onlySpace(line)) return;
  // Offered before parsing, so the tap also sees lines that turn out not to be JSON.
  tapOffer(kTapIn, chompLine(line));
  auto env = decode::ReadEnvelope(line);
  if (!env) {
    protoError("a line that is not JSON");
    return;
  }
  dispatch(*env);
}

// Method and id together tell the messages apart: an id alone is a response, both are a request
// from the agent, and a method alone is a notification. A message with neither is ignored.
void Client::State::dispatch(const decode::Envelope& env) {
  if (env.Method.empty() && env.ID) {
    int64_t id = 0;
    // Our ids are integers, so the string "7" does not answer request 7.
    if (decode::KindOf(*env.ID) != "number" || !decode::Int(*env.ID, id)) {
      protoError("a response with an id that is not ours");
      return;
    }
    std::shared_ptr<ReplySlot> slot;
    bool was_abandoned = false;
    {
      std::lock_guard lk(mu);
      if (auto it = pending.find(id); it != pending.end()) {
        slot = std::move(it->second);
        pending.erase(it);
      }
      // A late answer to a call that was given up is expected and not counted as an error. The id
      // is forgotten here, so a second answer to it is.
      was_abandoned = abandoned.erase(id) > 0;
    }
    if (slot) {
      slot->Deliver(Response{env.Error, std::string(env.Result)});
    } else if (!was_abandoned) {
      protoError("a response to a request that is not waiting");
    }
    return;
  }
  if (!env.Method.empty() && env.ID) {
    std::string id(*env.ID);
    bool refuse = false;
    std::vector<std::jthread> ended;  // joined here, once the lock is released
    {
      std::lock_guard lk(mu);
      // A task cannot join its own thread, so it leaves it in served, and the next request
      // collects it here. Finished threads therefore do not pile up while requests keep coming.
      ended.swap(served);
      if (closed) return;
      // Tested before the method, so at the limit an unsupported request is refused as one too
      // many as well.
      if (inflight >= cfg.MaxAgentRequests) {
        refuse = true;
      } else if (env.Method == "session/request_permission") {
        ++inflight;
        // Started under the lock, so the task finds its own entry when it ends.
        const uint64_t key = next_task++;
        serving.emplace(key, std::jthread([this, key, id, params = std::string(env.Params)] {
                          base::NameThisThread("acp-request");
                          // Runs without the lock, so the reader keeps dispatching while the
                          // permission is being decided.
                          servePermission(id, params);
                          std::lock_guard lk2(mu);
                          // The entry is missing when the destructor has already taken the map;
                          // the destructor then joins this thread itself.
                          if (auto it = serving.find(key); it != serving.end()) {
                            served.push_back(std::move(it->second));
                            serving.erase(it);
                          }
                          --inflight;
                          mu_cv.notify_all();
                        }));
        return;
      }
    }
    if (refuse) {
      answerError(id, kCodeTooManyRequests, "too many requests in flight");
      return;
    }
    // Nothing to wait for in any other request: it is answered at once.
    answerError(id, kCodeMethodNotFound, "method not supported: " + env.Method);
    return;
  }
  if (!env.Method.empty()) {
    // Notifications of other kinds are ignored and not counted as errors.
    if (env.Method != "session/update") return;
    auto kind = decode::KindOf(env.Params);
    std::string session;
    std::string_view update;
    // Absent or null params pass this test but bring no update, so they are refused just below.
    bool ok = kind.empty() || kind == "null" || kind == "object";
    if (ok) {
      decode::Members ms(env.Params);
      ok = decode::String(ms.Get("sessionId"), session);
      update = ms.Get("update");
    }
    if (!ok || update.empty()) {
      protoError("a session/update that could not be read");
      return;
    }
    Update u = DecodeUpdate(session, update);
    // An exception from the handler costs this one update and raises the error count; the reader
    // goes on.
    if (!guarded([&] { cfg.Handler->Update(u); })) protoError("the handler panicked in Update");
  }
}

Client::Client(std::shared_ptr<State> s) : s_(std::move(s)) {}

base::Result<std::unique_ptr<Client>> Client::Start(Config cfg) {
  if (!cfg.Handler) return base::Unexpected(Error::New("acp: Config.Handler is required"));
  if (!base::HasPrefix(cfg.Path, "/")) {
    return base::Unexpected(
        Error::New(fmt::format("acp: the agent path {} is not absolute", base::Quote(cfg.Path))));
  }
  if (cfg.ClientName.empty()) cfg.ClientName = "quillmoor";
  if (cfg.ExitGrace <= std::chrono::nanoseconds::zero()) cfg.ExitGrace = kDefaultExitGrace;
  if (cfg.SetupTimeout <= std::chrono::nanoseconds::zero()) cfg.SetupTimeout = kDefaultSetupTimeout;
  if (cfg.MaxLineBytes <= 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxAgentRequests <= 0) cfg.MaxAgentRequests = kDefaultMaxAgentRequests;

  auto s = std::make_shared<State>();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Unexpected(Error::Sys("pipe", errno));
  // Each pipe end gets an owner as soon as it exists, so an early return closes whatever was
  // already opened.
  base::UniqueFd in_r(in[0]);
  s->in_w.reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Unexpected(Error::Sys("pipe", errno));
  s->out_r.reset(out[0]);
  base::UniqueFd out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Unexpected(Error::Sys("pipe", errno));
  s->err_r.reset(err[0]);
  base::UniqueFd err_w(err[1]);
  s->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->close_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->stop_fd.valid() || !s->close_fd.valid()) {
    return base::Unexpected(Error::Sys("eventfd", errno));
  }
  // Only our ends change; the child's ends are separate open files and stay blocking, as programs
  // usually expect.
  setNonblocking(s->in_w.get());
  setNonblocking(s->out_r.get());
  setNonblocking(s->err_r.get());

  proctree::Command cmd;
  cmd.path = cfg.Path;
  // By convention the first argument is the program itself.
  cmd.args.push_back(cfg.Path);
  cmd.args.insert(cmd.args.end(), cfg.Args.begin(), cfg.Args.end());
  cmd.env = cfg.Env ? *cfg.Env : MinimalEnv();
  cmd.dir = cfg.Dir;
  cmd.stdin_fd = in_r.get();
  cmd.stdout_fd = out_w.get();
  cmd.stderr_fd = err_w.get();
  auto tree = proctree::Start(std::move(cmd));
  if (!tree) {
    return base::Unexpected(base::Errorf("acp: start {}: {}", cfg.Path, tree.error()));
  }
  s->tree = std::move(*tree);
  // Moved before any thread starts, since the threads read cfg without a lock. The parameter must
  // not be used after this.
  s->cfg = std::move(cfg);
  // The child has its copies; ours would keep its input and outputs open.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // The threads hold a plain pointer to the state, which stays valid because the destructor joins
  // them before s_ is released.
  State* st = s.get();
  st->reaper = std::jthread([st] { st->runReaper(); });
  if (st->cfg.Tap) {
    // Made before the writer and reader start, because tapOffer reads this pointer without a lock.
    st->tap_q = std::make_unique<base::Chan<TapItem>>(kTapQueue);
    st->tap_task = std::jthread([st] { st->runTap(); });
  }
  st->writer = std::jthread([st] { st->runWriter(); });
  if (st->cfg.Stderr) st->stderr_q = std::make_unique<base::Chan<std::string>>(kStderrQueue);
  st->drain = std::jthread([st] { st->runDrain(); });
  st->reader = std::jthread([st] { st->runReader(); });
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

Client::~Client() {
  State* s = s_.get();
  // Comes before the joins, since the threads wait on stop, stop_fd and close_fd without a time
  // limit.
  s->close();
  // Joined in reverse order of start; the closer the reader may have started
  // is joined after the reader, which is its only starter.
  if (s->reader.joinable()) s->reader.join();
  if (s->closer.joinable()) s->closer.join();
  std::map<uint64_t, std::jthread> serving;
  std::vector<std::jthread> served;
  {
    std::lock_guard lk(s->mu);
    // Taken out under the lock but joined after it: a finishing task needs mu to look for its
    // entry, and joining it with mu held would deadlock. The reader has ended, so no new task can
    // appear.
    serving.swap(s->serving);
    served.swap(s->served);
  }
  for (auto& [key, t] : serving) t.join();
  for (auto& t : served) t.join();
  // Joined before the delivery thread, because the drain starts that thread and closes its queue.
  if (s->drain.joinable()) s->drain.join();
  if (s->stderr_delivery.joinable()) s->stderr_delivery.join();
  if (s->writer.joinable()) s->writer.join();
  if (s->tap_task.joinable()) s->tap_task.join();
  if (s->reaper.joinable()) s->reaper.join();
}

// Fires when the reader is finished with the output; the child may not have been reaped by then.
base::Signal& Client::Done() { return s_->loop_done; }
std::string Client::StderrTail() const { return s_->stderrTail(); }
int64_t Client::TapDropped() const { return s_->tap_dropped.load(); }
int64_t Client::TapPanics() const { return s_->tap_panics.load(); }
int64_t Client::ProtocolErrors() const { return s_->proto_errs.load(); }
int Client::Pid() const { return s_->tree.process().Pid(); }

}  // namespace quillmoor::acp
