// The team files' own writer: messages.json and team-events.jsonl written off
// the thread that changed the store or the log, so that sending a message
// costs the sender a change in memory, whatever the number of messages kept.
//
// Changes are told to the writer (cheap, any thread); one pass at a time, on
// the runner given (the instance's worker pool), writes what changed since
// the last pass: the event lines appended since to the end of
// team-events.jsonl (one write and one data sync for the batch; the whole
// file rewritten atomically instead when the log dropped old lines, or on
// the first pass), then messages.json rewritten whole through the atomic
// write, once for every change told before the pass began. A failed write
// is repeated by the next pass.
//
// Within a pass the events are written before the messages, so a message
// the store accepted is in the event log's bytes before the messages file
// is rewritten. WaitEvents lets a caller that answers for a message have
// that cheap step done first.
//
//   team::Writer w(store, log, messagesPath, eventsPath, pool);
//   store.OnChange([&] { w.MessagesChanged(); });
//   w.Flush();  // at close: all written and synced
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillmoor::team {

class EventLog;
class Store;

class Writer {
 public:
  // Runs a job elsewhere; false when it refused (the pass then runs in
  // place). Empty: every pass runs in place, at once.
  using Runner = std::function<bool(std::function<void()>)>;

  // Either path may be empty: that file is not written. store and log must
  // outlive the writer.
  Writer(const Store& store, EventLog& log, std::string messagesPath, std::string eventsPath,
         Runner run);
  // Flushes.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void MessagesChanged();
  void EventsAppended();

  // Returns once every event appended before the call is in the bytes of
  // team-events.jsonl (written, its sync left to a pass) or its write
  // failed. The caller appends them itself when an append will do; only a
  // rewrite of the whole log waits for a pass.
  void WaitEvents();
  // Returns once everything told before the call is written and synced (or
  // its write failed); runs a pass in place when none is under way.
  void Flush();

  // Passes run so far (for tests and benchmarks).
  uint64_t Passes() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quillmoor::team
