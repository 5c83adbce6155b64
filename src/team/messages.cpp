/*
 * Keeps team messages in per-pane inboxes and records how far each one has got. Send validates the
 * text, makes room if needed, assigns an id and appends to the receiver's box. Reading and marking
 * then change flags and stamps on the stored message, while callers get copies. Changes are made
 * under mu_, and the methods call emit and notify only after leaving that scope, because both take
 * the same non-recursive mutex.
 */
#include "team/messages.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/clock.h"
#include "team/text.h"

namespace quillmoor::team {

namespace {

Event deliveryEvent(int64_t id, const base::Time& t, std::string_view state) {
  Event e;
  e.Kind = "delivery";
  e.ID = id;
  e.Time = t;
  e.State = std::string(state);
  return e;
}

}  // namespace

Sender UserSender() {
  Sender s;
  s.Name = "the user";
  s.User = true;
  return s;
}

Sender SystemSender() {
  Sender s;
  s.Name = "quillmoor";
  return s;
}

// The steps are tested from the furthest back, so a message that was notified and then woken
// reports "woken". Read counts even without a ReadAt, and Seen plays no part.
std::string Message::Delivery() const {
  if (Read || !ReadAt.IsZero()) return "read";
  if (!WokenAt.IsZero()) return "woken";
  if (!NotifiedAt.IsZero()) return "notified";
  return "queued";
}

// The name alone is not enough: a pane could be called "quillmoor" too, but its sender record
// would carry a pane id.
bool Message::System() const { return From.Pane.empty() && !From.User && From.Name == "quillmoor"; }

std::string Message::FromLabel() const {
  if (From.User) return "the user (at the window)";
  std::string name = PlainText(From.Name, 64);
  if (From.Role.empty()) return name;
  return name + " (" + PlainText(From.Role, 64) + ")";
}

// The clock is borrowed, not owned, so one passed in must outlive the store.
Store::Store(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {}

// Takes no lock, since it is called with mu_ already held.
base::Time Store::now() const { return base::Time::FromSys(clock_->Now()); }

void Store::OnChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  changed_ = std::move(callback);
}

void Store::OnEvent(std::function<void(const Event&)> callback) {
  std::lock_guard lock(mu_);
  event_ = std::move(callback);
}

// The callback is copied under the lock and run from the copy, so OnEvent may replace it meanwhile
// without disturbing this round.
void Store::emit(const std::vector<Event>& events) {
  std::function<void(const Event&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = event_;
  }
  if (!cb) return;
  for (const auto& e : events) cb(e);
}

// The revision rises even when no callback is installed, so a caller polling Rev still sees the
// change.
void Store::notify() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    ++rev_;
    cb = changed_;
  }
  if (cb) cb();
}

base::Result<Message> Store::Send(const Sender& from, const std::string& to,
                                  std::string_view text) {
  std::string body = base::TrimSpace(text);
  if (body.empty()) return base::Unexpected(base::Error::New("the message is empty"));
  // The limit counts bytes, not characters, after trimming: exactly 8192 bytes pass and 8193 are
  // refused.
  if (body.size() > kMaxMessageBytes) {
    return base::Unexpected(base::Errorf(
        "the message is {} bytes and the limit is {}; write it to a file and send the path instead",
        body.size(), kMaxMessageBytes));
  }
  Message m;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(to);
    if (it != boxes_.end() && it->second.size() >= kMaxInbox) {
      auto& box = it->second;
      // A full box gives up its first read message, which is the oldest in box order. Unread
      // messages are never dropped here, so 100 unread ones make the sender's call fail.
      auto read = std::find_if(box.begin(), box.end(), [](const Message& x) { return x.Read; });
      if (read == box.end()) {
        return base::Unexpected(base::Errorf(
            "the inbox of that pane is full with {} unread messages; it has to read some first",
            box.size()));
      }
      box.erase(read);
    }
    // A file may have counted up to the last id; it is never passed.
    if (next_ == std::numeric_limits<int64_t>::max()) {
      return base::Unexpected(base::Error::New("no message id is left to give this message"));
    }
    m.ID = next_++;
    m.From = from;
    m.To = to;
    m.Time = now();
    m.Text = std::move(body);
    boxes_[to].push_back(m);
  }
  Event e;
  e.Kind = "message";
  e.ID = m.ID;
  e.Time = m.Time;
  e.From = from.Pane;
  e.To = to;
  emit({e});
  notify();
  return m;
}

bool Store::SendSystem(const std::string& to, std::string_view text, Message* out) {
  auto m = Send(SystemSender(), to, text);
  if (!m) return false;
  if (out) *out = *m;
  return true;
}

std::vector<Message> Store::List(const std::string& pane, bool all) const {
  std::lock_guard lock(mu_);
  std::vector<Message> out;
  auto it = boxes_.find(pane);
  if (it == boxes_.end()) return out;
  for (const auto& m : it->second) {
    if (all || !m.Read) out.push_back(m);
  }
  return out;
}

std::vector<Message> Store::Messages(const std::vector<std::string>& panes) const {
  std::vector<Message> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : panes) {
      auto it = boxes_.find(p);
      if (it != boxes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  // Boxes are joined pane by pane. Ids come from one counter shared by the boxes, so sorting by id
  // merges them into sending order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Message& a, const Message& b) { return a.ID < b.ID; });
  return out;
}

// Walks from the back, where Send appends, and returns 0 when nothing is unread. Ids start at 1,
// so 0 cannot be mistaken for a message.
int64_t Store::NewestUnread(const std::string& pane) const {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(pane);
  if (it == boxes_.end()) return 0;
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
    if (!m->Read) return m->ID;
  }
  return 0;
}

int Store::Unread(const std::string& pane) const {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(pane);
  if (it == boxes_.end()) return 0;
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                        [](const Message& m) { return !m.Read; }));
}

base::Result<Message> Store::Read(const std::string& pane, int64_t id) {
  Message copy;
  bool wasUnread = false, stamped = false;
  {
    std::lock_guard lock(mu_);
    Message* found = nullptr;
    if (auto it = boxes_.find(pane); it != boxes_.end()) {
      for (auto& m : it->second) {
        if (m.ID == id) found = &m;
      }
    }
    if (!found) {
      return base::Unexpected(base::Errorf(
          "no message #{} in your inbox; `quillmoor inbox -all` lists what is there", id));
    }
    wasUnread = !found->Read;
    found->Read = true;
    // An existing ReadAt is kept. A message loaded as unread but with a stamp becomes read and
    // raises the change callback, yet emits no second "read" event.
    if (wasUnread && found->ReadAt.IsZero()) {
      found->ReadAt = now();
      stamped = true;
    }
    copy = *found;
  }
  if (stamped) {
    emit({deliveryEvent(copy.ID, copy.ReadAt, "read")});
  }
  if (wasUnread) notify();
  return copy;
}

// Seen is separate from Read: setting it leaves Unread and Delivery as they were and emits no
// event, only a change on the first call.
base::Result<Message> Store::MarkSeen(const std::string& pane, int64_t id) {
  Message copy;
  bool wasUnseen = false;
  {
    std::lock_guard lock(mu_);
    Message* found = nullptr;
    if (auto it = boxes_.find(pane); it != boxes_.end()) {
      for (auto& m : it->second) {
        if (m.ID == id) found = &m;
      }
    }
    if (!found) return base::Unexpected(base::Errorf("no message #{} in that inbox", id));
    wasUnseen = !found->Seen;
    found->Seen = true;
    copy = *found;
  }
  if (wasUnseen) notify();
  return copy;
}

void Store::MarkNotified(const std::string& pane, const std::vector<int64_t>& ids) {
  mark(pane, "notified", ids);
}

void Store::MarkWoken(const std::string& pane, const std::vector<int64_t>& ids) {
  mark(pane, "woken", ids);
}

// Ids not in the box are ignored and a stamp already set is left alone, so repeating a call
// changes nothing and runs no callback. The messages marked in one call share a single clock
// reading.
void Store::mark(const std::string& pane, std::string_view what, const std::vector<int64_t>& ids) {
  std::vector<Event> events;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(pane);
    if (it == boxes_.end()) return;
    base::Time t = now();
    for (auto& m : it->second) {
      if (std::find(ids.begin(), ids.end(), m.ID) == ids.end()) continue;
      base::Time& stamp = what == "notified" ? m.NotifiedAt : m.WokenAt;
      if (!stamp.IsZero()) continue;
      stamp = t;
      events.push_back(deliveryEvent(m.ID, t, what));
    }
  }
  if (events.empty()) return;
  emit(events);
  notify();
}

// Drops the inbox with its unread messages. The id counter stays, so a later message to the same
// pane does not reuse an old id.
void Store::Forget(const std::string& pane) {
  bool existed;
  {
    std::lock_guard lock(mu_);
    existed = boxes_.erase(pane) > 0;
  }
  if (existed) notify();
}

int64_t Store::Next() const {
  std::lock_guard lock(mu_);
  return next_;
}

void Store::Skip(int64_t next) {
  std::lock_guard lock(mu_);
  // With next_ at 10, Skip(7) leaves 10 and Skip(15) makes it 15.
  next_ = std::max(next_, next);
}

uint64_t Store::Rev() const {
  std::lock_guard lock(mu_);
  return rev_;
}

}  // namespace quillmoor::team
