// Pane recordings: one recorder per recording pane follows the conversation
// its agent stores and writes it, pass by pass, into the workspace's one
// recording manager. Passes are driven by the agent's lifecycle events and a
// short tail of timed re-checks, so an idle agent costs nothing. Failures are
// retried with a growing delay; stopping makes a final pass and finishes the
// file. Also the pane exports and the look-up of a pane's transcript file.
//
// Lock order: a recorder's work, then recMu, then a recorder's ctl, then the
// workspace lock (read); the workspace lock is never held while another of
// these is taken, and the activity lock is innermost.
//
// The recorders' jobs run on the instance's shared worker pool, so none of
// them waits for another job: a pass that finds its conversation held by a
// recorder that is stopping ends and is nudged again once that one has ended,
// a stop that arrives during a pass is handed to the worker running it, and
// whatever must follow a recorder's end is run when its done signal closes.

#include <condition_variable>

#include "record/export.h"
#include "scrub/scrub.h"
#include "session/transcript/transcript.h"
#include "store/store.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

const base::Error kErrNoTranscriptFile = base::NewSentinel("this pane has no transcript file yet");

namespace tr = session::transcript;
using namespace std::chrono_literals;

namespace {

constexpr auto kRecSettle = 1500ms;
constexpr int kReadFailLimit = 20;
constexpr int kWriteFailLimit = 8;
constexpr int kCapMiB = 16;

const base::Error kErrExportStopped = base::NewSentinel("the export was stopped");

std::string specLabel(const agent::Spec& spec) {
  if (!spec.Name.empty()) return spec.Name;
  if (!spec.ID.empty()) return spec.ID;
  return "this agent";
}

record::DirGetter stateDir() {
  return [] { return store::Dir(); };
}

// Closed once when a recorder has ended; work can be run then.
class RecDone {
 public:
  void Close() {
    std::vector<std::function<void()>> then;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      then.swap(then_);
    }
    for (auto& fn : then) fn();
  }
  // Runs fn when closed (at once when already closed).
  void Then(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      if (!closed_) {
        then_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> then_;
};

// A follower whose poll stops between events once cancel is requested.
class CancellableFollower final : public tr::Follower {
 public:
  CancellableFollower(std::unique_ptr<tr::Follower> inner, std::stop_token cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  std::pair<tr::ExportStats, base::Status> Poll(const Sink& sink) override {
    return inner_->Poll([&](const tr::ExportEvent& ev) -> base::Status {
      if (cancel_.stop_requested()) return base::Unexpected(kErrExportStopped);
      return sink(ev);
    });
  }

 private:
  std::unique_ptr<tr::Follower> inner_;
  std::stop_token cancel_;
};

}  // namespace

struct PaneRecorder {
  // Held for a whole pass or finish.
  std::mutex work;
  std::string conv;
  record::Meta meta;
  bool hasMeta = false;
  std::function<record::Meta()> mk;
  std::unique_ptr<tr::Follower> follower;
  std::function<std::unique_ptr<tr::Follower>()> fresh;
  bool synced = false;
  int fails = 0;
  int readFails = 0;

  std::mutex ctl;
  std::unique_ptr<base::Timer> timer;
  int idle = 0;
  bool pending = false;
  bool running = false;
  bool stopped = false;
  bool restarting = false;
  bool failing = false;
  // A stop that arrived while a worker ran, for the worker to carry out once
  // its pass is over: whether the end makes a final pass.
  std::optional<bool> endAfter;
  // A pass decided to end the recording on its own: no further pass runs
  // (it would decide, and tell the windows, once more).
  bool ending = false;

  std::shared_ptr<RecDone> done = std::make_shared<RecDone>();
};

// The secret scrubber that recordings and exports pass after the redaction:
// the detectors and the values of the instance's own secret-named variables,
// one document per recording manager, so that a value masked in one line is
// masked in the lines after it.
record::TextScrub recordingScrub() {
  return scrub::DocumentFilter(scrub::NewScrubber(scrub::ProcessEnvValues()));
}

using Hook = std::function<void(const std::string&, const std::string&)>;

struct RecordingState {
  explicit RecordingState(Workspace* w) : ws(w), rec(stateDir(), &w->clock_) {
    rec.SetScrub(recordingScrub());
  }

  Workspace* ws;
  record::Manager rec;
  std::mutex recMu;
  std::map<std::string, std::shared_ptr<PaneRecorder>> recorders;
  std::map<std::string, std::string> recOwner;
  bool recClosed = false;

  std::mutex actMu;
  std::condition_variable actCv;
  int act = 0;

  CallbackSlot<Hook> onNotice, onEnded;

  // ---- background tasks ----

  void beginTask() {
    std::lock_guard g(actMu);
    ++act;
  }
  // Wakes the waiters under the lock: the last end may let the workspace be
  // destroyed, so nothing here may touch the state once the lock is released.
  void endTask() {
    std::lock_guard g(actMu);
    --act;
    actCv.notify_all();
  }
  void waitTasks() {
    std::unique_lock g(actMu);
    actCv.wait(g, [&] { return act == 0; });
  }
  // Runs fn on the workspace's worker pool, counted from now until it has
  // run (or was dropped unrun). When the pool refuses it, a job that must
  // not be lost (a stop) runs here; any other is dropped and false returned.
  bool spawn(std::function<void()> fn, bool mustRun) {
    beginTask();
    // Ends the count when the last copy of the job goes, run or dropped.
    std::shared_ptr<RecordingState> guard(this, [](RecordingState* s) { s->endTask(); });
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    const auto& run = ws->opts_.background;
    if (!run) {
      (*job)();  // no pool: everything is done in place
      return true;
    }
    // The job goes before the guard that ends its count.
    if (run([guard, job] { (*job)(); })) return true;
    if (!mustRun) return false;
    (*job)();
    return true;
  }
  // Runs fn once the recorder has ended, counted as a task until then.
  void afterEnd(const std::shared_ptr<PaneRecorder>& r, std::function<void()> fn) {
    beginTask();
    r->done->Then([this, fn = std::move(fn)] {
      fn();
      endTask();
    });
  }

  void note(const std::string& key, const std::string& text) {
    auto fn = onNotice.load();
    if (fn && *fn) (*fn)(key, text);
  }

  // ---- the pane's conversation source ----

  struct Source {
    agent::Spec spec;
    const tr::Exporter* exporter = nullptr;
    std::string conv;
    bool recording = false;
    std::string project;
  };
  // Reads the pane under the workspace read lock; none for a missing pane or a shell.
  std::optional<Source> sourceOf(const std::string& pane) {
    auto p = ws->Pane(pane);
    if (!p || !p->IsAgent()) return std::nullopt;
    Source s;
    std::shared_lock lock(ws->mu_);
    ConversationSource src = ws->conversationSourceLocked(p);
    s.spec = src.Spec;
    s.conv = ws->conversationOf(*p);
    s.recording = p->Recording;
    s.project = p->Root.empty() ? p->Cwd : p->Root;
    const auto& files = ws->opts_.conversations;
    if (src.Exporter && files.ExporterOf) s.exporter = files.ExporterOf(src.Spec);
    return s;
  }

  bool flagOn(const std::string& pane) {
    std::shared_lock lock(ws->mu_);
    auto it = ws->panes_.find(pane);
    return it != ws->panes_.end() && it->second->Recording;
  }

  void setFlag(const std::string& pane, bool on) {
    std::unique_lock lock(ws->mu_);
    auto it = ws->panes_.find(pane);
    if (it != ws->panes_.end()) it->second->Recording = on;
  }

  // ---- one recorder per conversation ----

  std::pair<std::string, bool> claimConversation(const std::string& conv, const std::string& pane) {
    std::lock_guard g(recMu);
    auto it = recOwner.find(conv);
    if (it != recOwner.end() && it->second != pane) return {it->second, false};
    recOwner[conv] = pane;
    return {pane, true};
  }
  void releaseConversation(const std::string& conv, const std::string& pane) {
    std::lock_guard g(recMu);
    auto it = recOwner.find(conv);
    if (it != recOwner.end() && it->second == pane) recOwner.erase(it);
  }
  std::pair<std::string, bool> conversationOwner(const std::string& conv) {
    std::lock_guard g(recMu);
    auto it = recOwner.find(conv);
    if (it == recOwner.end()) return {"", false};
    bool stopping = false;
    if (auto r = recorders.find(it->second); r != recorders.end()) {
      std::lock_guard c(r->second->ctl);
      stopping = r->second->stopped;
    }
    return {it->second, stopping};
  }
  enum class Claim { kTaken, kRefused, kAfterEnd };
  // Claims conv for pane. A holder whose recorder is stopping gives it up
  // when it has ended: the pass then ends with kAfterEnd, and the pane is
  // nudged again once that recorder is gone, instead of a worker waiting.
  Claim awaitConversation(const std::string& conv, const std::string& pane) {
    while (true) {
      auto [holder, ok] = claimConversation(conv, pane);
      if (ok) return Claim::kTaken;
      std::shared_ptr<PaneRecorder> other;
      {
        std::lock_guard g(recMu);
        if (auto it = recorders.find(holder); it != recorders.end()) other = it->second;
      }
      if (other) {
        bool stopping;
        {
          std::lock_guard c(other->ctl);
          stopping = other->stopped;
        }
        if (!stopping) return Claim::kRefused;
        afterEnd(other, [this, pane] { kick(pane, false); });
        return Claim::kAfterEnd;
      }
      auto [now, stopping] = conversationOwner(conv);
      if (now == holder && !stopping) return Claim::kRefused;
      std::this_thread::sleep_for(1ms);
    }
  }

  // ---- nudging and scheduling ----

  void kick(const std::string& pane, bool byUser) {
    std::shared_ptr<PaneRecorder> r;
    {
      std::lock_guard g(recMu);
      if (recClosed) return;
      if (auto it = recorders.find(pane); it != recorders.end()) {
        r = it->second;
      } else if (flagOn(pane)) {
        r = std::make_shared<PaneRecorder>();
        recorders[pane] = r;
      }
    }
    if (!r) return;
    std::unique_lock c(r->ctl);
    if (r->stopped) {
      if (!r->restarting && flagOn(pane)) {
        r->restarting = true;
        c.unlock();
        afterEnd(r, [this, pane] { kick(pane, true); });
      }
      return;
    }
    if (byUser) {
      if (r->failing) return;
      r->idle = 0;
    }
    r->pending = true;
    if (r->running) return;
    r->running = true;
    c.unlock();
    if (spawn([this, pane, r] { work(pane, r); }, false)) return;
    // The pool is full: the timer tries again, unless a stop was handed to
    // the worker meanwhile, which is then carried out here.
    std::optional<bool> end;
    {
      std::lock_guard g(r->ctl);
      r->running = false;
      if (r->stopped) end = std::exchange(r->endAfter, std::nullopt);
    }
    if (end) {
      spawn([this, pane, r, finalPass = *end] { endRecorder(pane, r, finalPass); }, true);
      return;
    }
    arm(pane, r, kRecSettle);
  }

  // A recorder's worker: passes while more are wanted; a stop that arrived
  // meanwhile is carried out here, after the pass that was running.
  void work(const std::string& pane, const std::shared_ptr<PaneRecorder>& r) {
    while (true) {
      std::optional<bool> end;
      bool stopped = false;
      {
        std::lock_guard g(r->ctl);
        if (r->stopped) {
          r->running = false;
          stopped = true;
          end = std::exchange(r->endAfter, std::nullopt);
        } else if (!r->pending || r->ending) {
          r->running = false;
          return;
        } else {
          r->pending = false;
        }
      }
      if (stopped) {
        if (end) endRecorder(pane, r, *end);
        return;
      }
      syncRecording(pane, r);
    }
  }

  // Arms the recorder's one timer; the old one is stopped outside ctl, since
  // a firing timer takes ctl itself.
  void arm(const std::string& pane, const std::shared_ptr<PaneRecorder>& r,
           base::Clock::Duration d) {
    std::unique_ptr<base::Timer> old;
    {
      std::lock_guard c(r->ctl);
      if (r->stopped) return;
      old = std::move(r->timer);
      r->timer = std::make_unique<base::Timer>(ws->clock_, d, [this, pane] { kick(pane, false); });
    }
    if (old) old->Stop();
  }

  void scheduleAfterFailure(const std::string& pane, const std::shared_ptr<PaneRecorder>& r,
                            int n) {
    {
      std::lock_guard c(r->ctl);
      if (r->stopped) return;
      r->failing = true;
    }
    arm(pane, r, kRecSettle * (1 << std::min(n, 5)));
  }

  void scheduleRecording(const std::string& pane, const std::shared_ptr<PaneRecorder>& r,
                         bool saw) {
    int idle;
    {
      std::lock_guard c(r->ctl);
      if (r->stopped) return;
      r->idle = saw ? 0 : r->idle + 1;
      idle = r->idle;
    }
    if (idle > 3) return;
    arm(pane, r, kRecSettle * (1 << std::max(idle - 1, 0)));
  }

  // ---- passes ----

  std::function<record::Meta()> metaFn(PaneRecorder& r) {
    return [this, &r] {
      if (r.hasMeta && rec.Active(r.meta.Conversation)) return r.meta;
      r.meta = r.mk();
      r.hasMeta = true;
      return r.meta;
    };
  }

  // One Sync try, starting over once when the stored conversation was replaced.
  std::pair<record::SyncResult, base::Status> syncOnce(PaneRecorder& r) {
    auto out = record::Sync(rec, metaFn(r), *r.follower);
    if (!out.second && base::Is(out.second.error(), tr::kErrReplaced)) {
      if (r.hasMeta) rec.Abandon(r.meta);
      out = record::Sync(rec, metaFn(r), *r.follower);
    }
    return out;
  }

  base::Status finalSync(PaneRecorder& r) {
    auto [res, err] = syncOnce(r);
    if (!err && base::Is(err.error(), tr::kErrUnreadable)) {
      std::this_thread::sleep_for(100ms);
      err = syncOnce(r).second;
    } else if (!err && !base::Is(err.error(), tr::kErrNoConversation)) {
      if (r.hasMeta) rec.Abandon(r.meta);
      r.follower = r.fresh();
      err = syncOnce(r).second;
    }
    if (err || !base::Is(err.error(), tr::kErrNoConversation)) return err;
    if (!r.synced) return base::Ok();
    return base::Unexpected(base::Errorf(
        "the stored conversation can no longer be found, and what was stored since the last look "
        "may be missing: {}",
        err.error()));
  }

  void finished(const std::string& pane, const base::Status& st) {
    if (st) return;
    if (base::Is(st.error(), record::kErrKeptEarlier)) {
      note(pane,
           "The earlier transcript of this conversation was kept: it has events the new one "
           "lacks. Delete it to have a fresh one.");
      return;
    }
    std::string text = st.error().Text();
    while (!text.empty() && text.back() == '.') text.pop_back();
    note(pane, "A transcript could not be finished cleanly: " + text + ".");
  }

  void syncRecording(const std::string& pane, const std::shared_ptr<PaneRecorder>& rp) {
    auto src = sourceOf(pane);
    if (!src || !src->recording) return;
    if (!src->exporter) {
      setFlag(pane, false);
      ws->wake();
      return;
    }
    PaneRecorder& r = *rp;
    std::unique_lock work(r.work);
    {
      std::lock_guard c(r.ctl);
      if (r.stopped) return;
    }
    if (r.follower && r.conv != src->conv) {
      auto err = finalSync(r);
      if (!err) {
        if (r.hasMeta) rec.Abandon(r.meta);
        note(pane, "The transcript of the earlier conversation was left unfinished: " +
                       err.error().Text());
      } else {
        finished(pane, rec.Finish(r.meta));
      }
      releaseConversation(r.conv, pane);
      r.meta = {};
      r.hasMeta = false;
      r.follower.reset();
      r.synced = false;
    }
    if (!r.follower) {
      Claim claim = awaitConversation(src->conv, pane);
      if (claim == Claim::kAfterEnd) return;
      bool claimed = claim == Claim::kTaken;
      bool stopping;
      {
        std::lock_guard g(recMu);
        std::lock_guard c(r.ctl);
        stopping = r.stopped || recClosed;
      }
      if (stopping) {
        if (claimed) releaseConversation(src->conv, pane);
        return;
      }
      if (!claimed) {
        endOnItsOwn(pane, rp,
                    "another pane is already recording this conversation, so this one was "
                    "not started");
        return;
      }
      const tr::Exporter* ex = src->exporter;
      agent::Spec spec = src->spec;
      std::string conv = src->conv;
      r.fresh = [ex, spec, conv] { return ex->Follow(spec, conv); };
      r.follower = r.fresh();
      r.conv = conv;
      r.mk = [ex, spec, conv] { return record::MetaFor(*ex, conv, spec); };
    }
    auto [res, err] = syncOnce(r);
    if (res.Full) {
      std::string reason =
          r.synced ? fmt::format("its transcript reached its size cap of {} MiB", kCapMiB)
                   : fmt::format(
                         "the conversation was already longer than a transcript can be "
                         "({} MiB), so its transcript was cut there",
                         kCapMiB);
      endOnItsOwn(pane, rp, reason);
      return;
    }
    if (!err && base::Is(err.error(), tr::kErrUnreadable)) {
      if (++r.readFails < kReadFailLimit) {
        scheduleAfterFailure(pane, rp, r.readFails);
      } else {
        endOnItsOwn(
            pane, rp,
            "the agent's stored conversation could not be read (" + err.error().Text() + ")");
      }
      return;
    }
    if (!err && !base::Is(err.error(), tr::kErrNoConversation)) {
      if (r.hasMeta) rec.Abandon(r.meta);
      r.follower = r.fresh();
      r.synced = false;
      if (++r.fails < kWriteFailLimit) {
        scheduleAfterFailure(pane, rp, r.fails);
      } else {
        endOnItsOwn(pane, rp, "its transcript could not be written (" + err.error().Text() + ")");
      }
      return;
    }
    r.fails = 0;
    r.readFails = 0;
    if (err) r.synced = true;
    {
      std::lock_guard c(r.ctl);
      r.failing = false;
    }
    scheduleRecording(pane, rp, res.Events > 0);
  }

  // ---- stopping ----

  // Marks the pane's recorder stopping and answers it; none when it has none
  // or its stop is already under way. When a worker is running, the end is
  // handed to it (handedOff), to be carried out after its pass.
  std::shared_ptr<PaneRecorder> beginStop(const std::string& pane, bool finalPass,
                                          bool* handedOff) {
    *handedOff = false;
    std::shared_ptr<PaneRecorder> r;
    {
      std::lock_guard g(recMu);
      if (recClosed) return nullptr;
      auto it = recorders.find(pane);
      if (it == recorders.end()) return nullptr;
      r = it->second;
    }
    std::unique_ptr<base::Timer> timer;
    {
      std::lock_guard c(r->ctl);
      if (r->stopped) return nullptr;
      r->stopped = true;
      timer = std::move(r->timer);
      if (r->running) {
        r->endAfter = finalPass;
        *handedOff = true;
      }
    }
    if (timer) timer->Stop();
    return r;
  }

  void restartIfOn(const std::string& pane) {
    if (flagOn(pane)) kick(pane, true);
  }

  void endRecorder(const std::string& pane, const std::shared_ptr<PaneRecorder>& rp,
                   bool finalPass) {
    PaneRecorder& r = *rp;
    {
      std::lock_guard work(r.work);
      if (r.follower) {
        base::Status err;
        if (finalPass) err = finalSync(r);
        if (!err) {
          if (r.hasMeta) rec.Abandon(r.meta);
          note(pane, "A transcript was left unfinished, as it could not be made complete: " +
                         err.error().Text());
        } else {
          finished(pane, rec.Finish(r.meta));
        }
        releaseConversation(r.conv, pane);
      }
    }
    {
      std::lock_guard g(recMu);
      if (auto it = recorders.find(pane); it != recorders.end() && it->second == rp)
        recorders.erase(it);
    }
    r.done->Close();
  }

  void stopAsync(const std::string& pane, bool finalPass) {
    bool handedOff = false;
    auto r = beginStop(pane, finalPass, &handedOff);
    if (!r) return;
    restartIfOn(pane);
    if (!handedOff) spawn([this, pane, r, finalPass] { endRecorder(pane, r, finalPass); }, true);
  }

  // Stops the pane's recorder here, or lets the stop under way (or the
  // worker it was handed to) end it; then runs, once it has ended.
  void stopRecorder(const std::string& pane, bool finalPass, std::function<void()> then) {
    std::shared_ptr<PaneRecorder> existing;
    {
      std::lock_guard g(recMu);
      if (auto it = recorders.find(pane); it != recorders.end()) existing = it->second;
    }
    if (!existing) {
      then();
      return;
    }
    bool handedOff = false;
    if (auto r = beginStop(pane, finalPass, &handedOff)) {
      restartIfOn(pane);
      if (!handedOff) endRecorder(pane, r, finalPass);
    }
    afterEnd(existing, std::move(then));
  }

  // Ends the recording on its own, once: later passes of the recorder are
  // skipped until its stop has run.
  void endOnItsOwn(const std::string& pane, const std::shared_ptr<PaneRecorder>& r,
                   const std::string& reason) {
    {
      std::lock_guard c(r->ctl);
      if (r->ending) return;
      r->ending = true;
    }
    endRecordingAsync(pane, reason);
  }

  void endRecordingAsync(const std::string& pane, const std::string& reason) {
    spawn(
        [this, pane, reason] {
          setFlag(pane, false);
          stopRecorder(pane, false, [this, pane, reason] {
            ws->wake();
            auto fn = onEnded.load();
            if (fn && *fn) (*fn)(pane, reason);
          });
        },
        true);
  }

  void stopAll() {
    std::map<std::string, std::shared_ptr<PaneRecorder>> all;
    {
      std::lock_guard g(recMu);
      recClosed = true;
      all.swap(recorders);
    }
    std::vector<std::unique_ptr<base::Timer>> timers;
    for (auto& [_, r] : all) {
      std::lock_guard c(r->ctl);
      r->stopped = true;
      timers.push_back(std::move(r->timer));
    }
    for (auto& t : timers)
      if (t) t->Stop();
    for (auto& [_, r] : all) r->done->Close();
    waitTasks();
  }
};

std::shared_ptr<RecordingState> makeRecordingState(Workspace* ws) {
  return std::make_shared<RecordingState>(ws);
}

// ---- The workspace's side ----

void Workspace::kickRecording(const std::string& pane, bool byUser) { rec_->kick(pane, byUser); }

void Workspace::stopRecorderAsync(const std::string& pane, bool finalPass) {
  rec_->stopAsync(pane, finalPass);
}

void Workspace::stopRecorders() {
  rec_->stopAll();
  rec_->rec.Close();
}

void Workspace::SetRecordingNoticeHook(Hook fn) { rec_->onNotice.store(std::move(fn)); }
void Workspace::note(const std::string& key, const std::string& text) { rec_->note(key, text); }
void Workspace::SetRecordingEndedHook(Hook fn) { rec_->onEnded.store(std::move(fn)); }

std::pair<bool, base::Status> Workspace::SetPaneRecording(const std::string& pane, bool on) {
  std::string conv;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end() || !it->second->IsAgent()) return {false, base::Ok()};
    if (it->second->Recording == on) return {true, base::Ok()};
    if (on) {
      ConversationSource src = conversationSourceLocked(it->second);
      const auto& files = opts_.conversations;
      if (!src.Exporter || !files.ExporterOf || !files.ExporterOf(src.Spec))
        return {true, base::Unexpected(base::Errorf(
                          "{} stores no conversation Quillmoor can read, so there is nothing to "
                          "record",
                          specLabel(src.Spec)))};
      conv = conversationOf(*it->second);
    }
  }
  if (on) {
    auto [holder, stopping] = rec_->conversationOwner(conv);
    if (!holder.empty() && holder != pane && !stopping)
      return {true, base::Unexpected(base::Error::New(
                        "another pane is already recording this conversation, and a "
                        "conversation is one file"))};
    if (auto root = record::EnsureRoot(stateDir()); !root)
      return {true, base::Unexpected(root.error())};
  }
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it != panes_.end()) it->second->Recording = on;
  }
  if (on) {
    kickRecording(pane, true);
  } else {
    stopRecorderAsync(pane, true);
  }
  wake();
  return {true, base::Ok()};
}

std::pair<std::string, bool> Workspace::PaneTranscriptSupported(const std::string& pane) {
  auto src = rec_->sourceOf(pane);
  if (!src) return {"", false};
  return {specLabel(src->spec), src->exporter != nullptr};
}

base::Result<ExportJob> Workspace::PrepareExport(const std::string& pane) {
  auto src = rec_->sourceOf(pane);
  if (!src)
    return base::Unexpected(base::Error::New(
        "only an agent pane has a conversation to export, and that pane is not one or is no "
        "longer open"));
  if (!src->exporter)
    return base::Unexpected(
        base::Errorf("{} stores no conversation Quillmoor can read, so there is nothing to export",
                     specLabel(src->spec)));
  ExportJob job;
  job.Conversation = src->conv;
  job.Spec = src->spec;
  job.exporter = src->exporter;
  job.Project = src->project;
  return job;
}

std::pair<record::ExportResult, base::Status> ExportJob::Run(const std::string& target,
                                                             std::stop_token cancel) const {
  record::Meta meta = record::MetaFor(*exporter, Conversation, Spec);
  if (!target.empty()) {
    if (auto s = record::CheckExportPath(target, meta.ProjectRoot); !s) return {{}, s};
    if (auto s = record::CheckExportPath(target, Project); !s) return {{}, s};
  }
  CancellableFollower f(exporter->Follow(Spec, Conversation), std::move(cancel));
  auto [res, err] = record::Export(stateDir(), meta, f, target, MaxBytes, recordingScrub());
  if (!err) {
    if (base::Is(err.error(), tr::kErrNoConversation))
      return {res, base::Unexpected(base::Error::New(
                       "the agent has stored no conversation for this pane yet, so there is "
                       "nothing to export"))};
    if (base::Is(err.error(), record::kErrNothingToExport))
      return {res, base::Unexpected(base::Error::New(
                       "the stored conversation has nothing in it to export yet"))};
  }
  return {res, err};
}

std::pair<record::ExportResult, base::Status> Workspace::ExportTranscript(
    const std::string& pane, const std::string& target) {
  auto job = PrepareExport(pane);
  if (!job) return {{}, base::Unexpected(job.error())};
  return job->Run(target);
}

base::Result<std::string> Workspace::TranscriptFile(const std::string& pane) {
  auto find = TranscriptFileFinder(pane);
  if (!find) return base::Unexpected(find.error());
  return (*find)();
}

base::Result<TranscriptFinder> Workspace::TranscriptFileFinder(const std::string& pane) {
  auto src = rec_->sourceOf(pane);
  if (!src)
    return base::Unexpected(base::Error::New(
        "only an agent pane has a transcript, and that pane is not one or is no longer open"));
  if (!src->exporter)
    return base::Unexpected(
        base::Errorf("{} stores no conversation Quillmoor can read, so it has no transcript",
                     specLabel(src->spec)));
  RecordingState* rec = rec_.get();
  return TranscriptFinder([rec, src = *src]() -> base::Result<std::string> {
    std::string path;
    if (src.recording) path = rec->rec.Path(src.conv);
    if (path.empty()) {
      auto found =
          record::FindExport(stateDir(), record::MetaFor(*src.exporter, src.conv, src.spec));
      if (!found) return found;
      path = *found;
    }
    if (path.empty()) return base::Unexpected(kErrNoTranscriptFile);
    return record::InRecordings(stateDir(), path);
  });
}

base::Result<std::string> Workspace::RecordingsDir() { return record::EnsureRoot(stateDir()); }

}  // namespace quillmoor::workspace
