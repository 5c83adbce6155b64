#include "team/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "team/events.h"
#include "team/files.h"
#include "team/messages.h"
#include "store/store.h"

namespace quillmoor::team {

struct Writer::State : std::enable_shared_from_this<Writer::State> {
  const Store* store;
  EventLog* log;
  std::string messagesPath;
  std::string eventsPath;
  Runner run;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t told = 0;           // changes told so far, counted
  uint64_t eventsWritten = 0;  // the count whose events are in the file's bytes
  uint64_t done = 0;           // the count wholly written and synced
  bool messagesDirty = false;
  bool eventsDirty = false;
  bool busy = false;  // a pass is queued or running
  uint64_t passCount = 0;

  // The event lines the file holds, by the log's numbering, under appendMu
  // (a pass and a caller of WaitEvents both append). Unknown until the
  // first pass rewrites the file.
  std::mutex appendMu;
  bool needSync = false;  // appended since the last data sync
  bool known = false;
  uint64_t fileFirst = 0;
  uint64_t fileEnd = 0;

  void tell(bool messages) {
    {
      std::lock_guard lock(mu);
      ++told;
      (messages ? messagesDirty : eventsDirty) = true;
      if (busy) return;
      busy = true;
    }
    start();
  }

  void start() {
    // The job keeps the state alive; a job the runner drops unrun leaves the
    // work to the next change or to Flush.
    struct Guard {
      explicit Guard(std::shared_ptr<State> state) : s(std::move(state)) {}
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;
      std::shared_ptr<State> s;
      bool ran = false;
      ~Guard() {
        if (ran) return;
        std::lock_guard lock(s->mu);
        s->busy = false;
        s->cv.notify_all();
      }
    };
    if (run) {
      auto g = std::make_shared<Guard>(shared_from_this());
      if (run([g] {
            g->ran = true;
            g->s->drain();
          })) {
        return;
      }
      g->ran = true;  // refused: the pass runs here
    }
    drain();
  }

  // Passes until nothing is left, then lets the next change start another.
  void drain() {
    for (;;) {
      bool doEvents, doMessages;
      uint64_t upTo;
      {
        std::lock_guard lock(mu);
        if (!messagesDirty && !eventsDirty) {
          busy = false;
          cv.notify_all();
          return;
        }
        doEvents = eventsDirty;
        doMessages = messagesDirty;
        eventsDirty = messagesDirty = false;
        upTo = told;
        ++passCount;
      }
      if (doEvents) writeEvents();
      {
        std::lock_guard lock(mu);
        eventsWritten = std::max(eventsWritten, upTo);
        cv.notify_all();
      }
      if (doEvents) syncEvents();
      if (doMessages && !messagesPath.empty()) (void)SaveMessages(*store, messagesPath);
      {
        std::lock_guard lock(mu);
        done = upTo;
        cv.notify_all();
      }
    }
  }

  // Appends the lines the file lacks; false when only a whole rewrite (the
  // log dropped lines, or the file is unknown) would do, which only a pass
  // does unless whole is set.
  bool writeEvents(bool whole = true) {
    if (eventsPath.empty()) return true;
    std::lock_guard lock(appendMu);
    // A first that no log line has asks for the whole log.
    EventLog::Tail t = known ? log->Since(fileFirst, fileEnd) : log->Since(~uint64_t{0}, 0);
    if (t.Whole) {
      if (!whole) return false;
      // The atomic write syncs the file and its folder itself.
      known = store::keepUnread(eventsPath, "the team's message log") &&
              store::WriteAtomic(eventsPath, t.Bytes);
      fileFirst = t.First;
      fileEnd = t.End;
      return true;
    }
    if (t.Bytes.empty()) return true;
    auto fd = base::Open(eventsPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (!fd || !base::WriteAll(fd->get(), t.Bytes)) {
      known = false;  // rewritten whole next time
      return true;
    }
    fileEnd = t.End;
    needSync = true;
    return true;
  }

  // One data sync for everything appended since the last.
  void syncEvents() {
    {
      std::lock_guard lock(appendMu);
      if (!needSync) return;
      needSync = false;
    }
    auto fd = base::Open(eventsPath, O_RDONLY | O_CLOEXEC);
    if (!fd || ::fdatasync(fd->get()) != 0) {
      std::lock_guard lock(appendMu);
      known = false;  // rewritten (and synced) whole next time
    }
  }

  // The caller's own append, when one will do: the events told so far are
  // then in the file's bytes without waiting for a pass (whose sync of the
  // messages file may take a while); the pass that follows syncs them.
  bool appendNow() {
    uint64_t upTo;
    {
      std::lock_guard lock(mu);
      upTo = told;
    }
    if (!writeEvents(false)) return false;
    std::lock_guard lock(mu);
    eventsWritten = std::max(eventsWritten, upTo);
    eventsDirty = true;  // for the sync
    if (!busy) {
      busy = true;
      return true;
    }
    return false;
  }

  // Waits for the pass that takes in what was told before the call; when
  // none is under way (its job was dropped unrun), runs one here.
  void wait(bool eventsOnly) {
    std::unique_lock lock(mu);
    const uint64_t want = told;
    const uint64_t& reached = eventsOnly ? eventsWritten : done;
    while (reached < want) {
      if (!busy) {
        busy = true;
        lock.unlock();
        drain();
        lock.lock();
        continue;
      }
      cv.wait(lock);
    }
  }
};

Writer::Writer(const Store& store, EventLog& log, std::string messagesPath,
               std::string eventsPath, Runner run)
    : s_(std::make_shared<State>()) {
  s_->store = &store;
  s_->log = &log;
  s_->messagesPath = std::move(messagesPath);
  s_->eventsPath = std::move(eventsPath);
  s_->run = std::move(run);
}

Writer::~Writer() { Flush(); }

void Writer::MessagesChanged() { s_->tell(true); }
void Writer::EventsAppended() { s_->tell(false); }

void Writer::WaitEvents() {
  // A pass is started for the sync when none was under way.
  if (s_->appendNow()) s_->start();
  s_->wait(true);
}

void Writer::Flush() { s_->wait(false); }

uint64_t Writer::Passes() const {
  std::lock_guard lock(s_->mu);
  return s_->passCount;
}

}  // namespace quillmoor::team
