#include "team/writer.h"

#include <fcntl.h>
#include <unistd.h>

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

  // The event lines the file holds, by the log's numbering; touched by the
  // one pass under way only. Unknown until the first pass rewrites it.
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
        eventsWritten = upTo;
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

  base::UniqueFd pendingSync;

  void writeEvents() {
    if (eventsPath.empty()) return;
    // A first that no log line has asks for the whole log.
    EventLog::Tail t = known ? log->Since(fileFirst, fileEnd) : log->Since(~uint64_t{0}, 0);
    if (t.Whole) {
      // The atomic write syncs the file and its folder itself.
      known = store::keepUnread(eventsPath, "the team's message log") &&
              store::WriteAtomic(eventsPath, t.Bytes);
      fileFirst = t.First;
      fileEnd = t.End;
      return;
    }
    if (t.Bytes.empty()) return;
    auto fd = base::Open(eventsPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (!fd || !base::WriteAll(fd->get(), t.Bytes)) {
      known = false;  // rewritten whole next time
      return;
    }
    fileEnd = t.End;
    pendingSync = std::move(*fd);
  }

  void syncEvents() {
    if (!pendingSync.valid()) return;
    if (::fdatasync(pendingSync.get()) != 0) known = false;
    pendingSync.reset();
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

void Writer::WaitEvents() { s_->wait(true); }

void Writer::Flush() { s_->wait(false); }

uint64_t Writer::Passes() const {
  std::lock_guard lock(s_->mu);
  return s_->passCount;
}

}  // namespace quillmoor::team
