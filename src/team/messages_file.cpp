// The byte form of messages.json: the store's snapshot and its loading, with
// the age rules applied on the way in.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/json.h"
#include "base/json_fields.h"
#include "team/messages.h"

namespace quillmoor::team {

namespace {

// Ages at which Load drops messages: a week once read, 30 days in either case.
constexpr int64_t kWeekSec = 7 * 24 * 3600;
constexpr int64_t kMonthSec = 30 * 24 * 3600;

base::Json encodeSender(const Sender& s) {
  base::Json j = base::Json::object();
  if (!s.Pane.empty()) j["pane"] = s.Pane;
  if (!s.Role.empty()) j["role"] = s.Role;
  j["name"] = s.Name;
  if (s.User) j["user"] = true;
  return j;
}

base::Json encodeMessage(const Message& m) {
  base::Json j = base::Json::object();
  j["id"] = m.ID;
  j["from"] = encodeSender(m.From);
  j["to"] = m.To;
  j["time"] = base::FormatRFC3339(m.Time);
  j["text"] = m.Text;
  if (m.Read) j["read"] = true;
  if (m.Seen) j["seen"] = true;
  if (!m.NotifiedAt.IsZero()) j["notifiedAt"] = base::FormatRFC3339(m.NotifiedAt);
  if (!m.WokenAt.IsZero()) j["wokenAt"] = base::FormatRFC3339(m.WokenAt);
  if (!m.ReadAt.IsZero()) j["readAt"] = base::FormatRFC3339(m.ReadAt);
  return j;
}

// An empty string counts as no time and leaves out untouched. A parse failure is stored only if
// err holds no earlier error, so the first problem found is the one reported.
bool getTime(const base::Json& obj, std::string_view key, base::Time& out, base::Error* err) {
  std::string s;
  if (!base::GetString(obj, key, s, err)) return false;
  if (s.empty()) return true;
  auto t = base::ParseRFC3339(s);
  if (!t) {
    if (err && err->ok()) *err = base::Errorf("{}: {}", key, t.error());
    return false;
  }
  out = *t;
  return true;
}

// Field errors are gathered in err and decoding goes on, with the first one returned at the end. A
// value of the wrong shape, such as a from that is not an object, returns at once. On failure m
// may be partly filled, so callers discard it.
base::Status decodeMessage(const base::Json& v, Message& m) {
  // A null leaves the message at its defaults. Load then drops it because its ID is 0.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Unexpected(base::Error::New("a message is not an object"));
  base::Error err;
  base::GetInt(v, "id", m.ID, &err);
  if (const base::Json* from = base::Find(v, "from"); from && !from->is_null()) {
    if (!from->is_object()) return base::Unexpected(base::Error::New("from is not an object"));
    if (auto st = base::DecodeFields(*from, {{"pane", base::StringField(m.From.Pane)},
                                             {"role", base::StringField(m.From.Role)},
                                             {"name", base::StringField(m.From.Name)},
                                             {"user", base::BoolField(m.From.User)}});
        !st && err.ok()) {
      err = st.error();
    }
  }
  base::GetString(v, "to", m.To, &err);
  getTime(v, "time", m.Time, &err);
  if (auto st = base::DecodeFields(v, {{"text", base::StringField(m.Text)},
                                       {"read", base::BoolField(m.Read)},
                                       {"seen", base::BoolField(m.Seen)}});
      !st && err.ok()) {
    err = st.error();
  }
  getTime(v, "notifiedAt", m.NotifiedAt, &err);
  getTime(v, "wokenAt", m.WokenAt, &err);
  getTime(v, "readAt", m.ReadAt, &err);
  if (err) return base::Unexpected(err);
  return base::Ok();
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view text) {
  auto v = base::Parse(text);
  if (!v) return base::Unexpected(v.error());
  Message m;
  if (auto st = decodeMessage(*v, m); !st) return base::Unexpected(st.error());
  return m;
}

std::string MessageJSON(const Message& m) { return base::MarshalCompact(encodeMessage(m)); }

// The counter and the boxes are read under one hold of the lock. Taken separately, a message sent
// in between could appear with an id not below the saved next. Turning the tree into text happens
// after the lock is released.
base::Result<std::string> Store::Snapshot() const {
  base::Json boxes = base::Json::object();
  int64_t next;
  {
    std::lock_guard lock(mu_);
    next = next_;
    // std::map iterates in ascending byte order of the pane ids.
    for (const auto& [pane, box] : boxes_) {
      // Empty inboxes are left out, and Load does not create them either.
      if (box.empty()) continue;
      base::Json list = base::Json::array();
      for (const auto& m : box) list.push_back(encodeMessage(m));
      boxes[pane] = std::move(list);
    }
  }
  base::Json j = base::Json::object();
  j["version"] = 1;
  j["next"] = next;
  j["boxes"] = std::move(boxes);
  try {
    return base::Marshal(j);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("encode messages: {}", e.what()));
  }
}

// Decodes and filters into local values first and takes the lock only to swap them in, so each
// early return leaves the store untouched. A malformed entry fails the whole load, whereas a
// well-formed one that breaks a limit is dropped on its own.
base::Status Store::Load(std::string_view bytes) {
  auto doc = base::Parse(bytes);
  if (!doc) return base::Unexpected(doc.error());
  if (!doc->is_object()) {
    return base::Unexpected(base::Error::New("the messages file does not hold a JSON object"));
  }
  base::Error err;
  int64_t fileNext = 0;
  base::GetInt(*doc, "next", fileNext, &err);
  if (err) return base::Unexpected(err);
  // Ids are given by counting up: a file at the last one has no next to give.
  constexpr int64_t kLastID = std::numeric_limits<int64_t>::max();
  if (fileNext == kLastID) {
    return base::Unexpected(base::Errorf("the next message id, {}, is past the last one", kLastID));
  }
  std::vector<std::pair<std::string, std::vector<Message>>> fileBoxes;
  // Maps a pane id to its position in fileBoxes, so a repeated key is found without searching the
  // list.
  std::unordered_map<std::string, size_t> boxAt;
  if (const base::Json* b = base::Find(*doc, "boxes"); b && !b->is_null()) {
    if (!b->is_object()) return base::Unexpected(base::Error::New("boxes is not an object"));
    for (const auto& [pane, list] : b->items()) {
      std::vector<Message> msgs;
      if (!list.is_null()) {
        if (!list.is_array()) {
          return base::Unexpected(base::Errorf("the inbox of {} is not a list", pane));
        }
        for (const auto& v : list) {
          Message m;
          if (auto st = decodeMessage(v, m); !st) return st;
          // Refusing this id here also keeps the m.ID + 1 below from overflowing.
          if (m.ID == kLastID) {
            return base::Unexpected(base::Errorf("a message has the id {}, the last one", kLastID));
          }
          msgs.push_back(std::move(m));
        }
      }
      // A later duplicate key replaces an earlier one, as a map decode would.
      if (auto [at, added] = boxAt.emplace(pane, fileBoxes.size()); !added) {
        fileBoxes[at->second].second = std::move(msgs);
      } else {
        fileBoxes.emplace_back(pane, std::move(msgs));
      }
    }
  }

  base::Time t = now();
  base::Time weekAgo = t, monthAgo = t;
  weekAgo.unix_sec -= kWeekSec;
  monthAgo.unix_sec -= kMonthSec;
  // A missing, zero or negative next falls back to 1, the first id a new store gives.
  int64_t next = fileNext > 0 ? fileNext : 1;
  std::map<std::string, std::vector<Message>> result;
  for (auto& [pane, msgs] : fileBoxes) {
    std::vector<Message> kept;
    for (auto& m : msgs) {
      // An id below 1, a To that disagrees with the box's key, or a text longer than Send would
      // accept drops the message.
      if (m.ID <= 0 || m.To != pane || m.Text.size() > kMaxMessageBytes) continue;
      // A read message eight days old goes, while an unread one of that age stays until it passes
      // 30 days. One exactly at either limit is kept, as the comparison is strict.
      if (m.Read && m.Time < weekAgo) continue;
      if (m.Time < monthAgo) continue;
      // Keeps the counter above the ids that were kept, even if the file's next lags behind: next
      // 5 with a kept message 7 gives 8.
      next = std::max(next, m.ID + 1);
      kept.push_back(std::move(m));
    }
    // Keeps the last 100 in file order, read or not: of 130 messages the first 30 go.
    if (kept.size() > kMaxInbox) {
      kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(kMaxInbox));
    }
    if (!kept.empty()) result[pane] = std::move(kept);
  }
  std::lock_guard lock(mu_);
  boxes_ = std::move(result);
  next_ = next;
  // The revision rises, but neither callback runs, so a load is visible only through Rev.
  ++rev_;
  return base::Ok();
}

}  // namespace quillmoor::team
