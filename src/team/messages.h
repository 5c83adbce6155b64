// The one store of team messages: one inbox per receiving pane, in memory,
// under one lock, with the limits every sender meets (8192 bytes a message,
// 100 messages an inbox), the per-message delivery marks, and the byte form of
// messages.json. The store knows nothing of panes or permissions: the team
// layer decides who may send to whom and installs the callbacks.
//
// Every operation takes the lock for its own work only and runs callbacks
// after releasing it, so a callback may call back into the store. For one
// operation the event callback runs before the change callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "team/events.h"

namespace quillmoor::base {
class Clock;
}

namespace quillmoor::team {

inline constexpr size_t kMaxMessageBytes = 8192;
inline constexpr size_t kMaxInbox = 100;

struct Sender {
  std::string Pane;  // empty for the program and for the user
  std::string Role;
  std::string Name;  // always written
  bool User = false;

  bool operator==(const Sender&) const = default;
};

// The user's sender record: name "the user", user set.
Sender UserSender();
// The program's own sender record: name "quillmoor" and nothing else.
Sender SystemSender();

struct Message {
  int64_t ID = 0;
  Sender From;
  std::string To;
  base::Time Time;
  std::string Text;
  bool Read = false;
  bool Seen = false;
  base::Time NotifiedAt;
  base::Time WokenAt;
  base::Time ReadAt;

  // "read", "woken", "notified" or "queued": the furthest delivery step.
  std::string Delivery() const;
  // Whether the program itself wrote the message.
  bool System() const;
  // The sender as the inbox listing shows it.
  std::string FromLabel() const;

  bool operator==(const Message&) const = default;
};

// The message as one compact JSON object, in the keys and order of the file
// (the form the inbox answer of the agent API carries).
std::string MessageJSON(const Message& m);
// A message from that form (keys matched as the file's reader does).
base::Result<Message> DecodeMessage(std::string_view text);

class Store {
 public:
  // An empty store on the given clock (the machine's when null).
  explicit Store(base::Clock* clock = nullptr);

  void OnChange(std::function<void()> callback);
  void OnEvent(std::function<void(const Event&)> callback);

  base::Result<Message> Send(const Sender& from, const std::string& to, std::string_view text);
  // Sends as the program; false for any refusal of Send.
  bool SendSystem(const std::string& to, std::string_view text, Message* out = nullptr);

  std::vector<Message> List(const std::string& pane, bool all) const;
  std::vector<Message> Messages(const std::vector<std::string>& panes) const;
  int64_t NewestUnread(const std::string& pane) const;
  // How many of the pane's messages its agent has not read.
  int Unread(const std::string& pane) const;
  base::Result<Message> Read(const std::string& pane, int64_t id);
  base::Result<Message> MarkSeen(const std::string& pane, int64_t id);
  void MarkNotified(const std::string& pane, const std::vector<int64_t>& ids);
  void MarkWoken(const std::string& pane, const std::vector<int64_t>& ids);
  void Forget(const std::string& pane);

  // The bytes of messages.json for the store as it is.
  base::Result<std::string> Snapshot() const;
  // Replaces the content with what bytes hold, dropping damaged and aged
  // messages; a decoding failure leaves the store as it was.
  base::Status Load(std::string_view bytes);
  uint64_t Rev() const;
  // The id the next accepted message gets; Skip raises it to next (never
  // lowers it), so that ids already handed out are not given again.
  int64_t Next() const;
  void Skip(int64_t next);

 private:
  void mark(const std::string& pane, std::string_view what, const std::vector<int64_t>& ids);
  void emit(const std::vector<Event>& events);
  void notify();
  base::Time now() const;

  base::Clock* clock_;
  mutable std::mutex mu_;
  int64_t next_ = 1;
  std::map<std::string, std::vector<Message>> boxes_;
  std::function<void()> changed_;
  uint64_t rev_ = 0;
  std::function<void(const Event&)> event_;
};

}  // namespace quillmoor::team
