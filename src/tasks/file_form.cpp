/*
 * Turns task records and the whole board into JSON text and back. Writing runs from encodeBoard
 * through taskToJson to actorToJson and leaves out optional values that are empty. Reading parses
 * the text first, then one Decoder per call walks the tree and fills the records in place. The
 * walk carries on after an error without reading more values, so the entry points test ok() at the
 * end before they hand a record out.
 */
#include "tasks/file_form.h"

namespace quillmoor::tasks {

namespace {

using base::Json;

void putIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

Json timeToJson(const base::Time& t) { return base::FormatRFC3339(t); }

// Decoding keeps the first error and stops looking at values after it.
struct Decoder {
  base::Error err;

  bool ok() const { return err.ok(); }

  void fail(std::string text) {
    if (err.ok()) err = base::Error::New(std::move(text));
  }

  // GetString is given err itself and so bypasses fail(); the ok() test in front is what keeps an
  // earlier error from being touched. The next two readers work the same way.
  void str(const Json& o, std::string_view key, std::string& out) {
    if (ok()) base::GetString(o, key, out, &err);
  }
  void boolean(const Json& o, std::string_view key, bool& out) {
    if (ok()) base::GetBool(o, key, out, &err);
  }
  void integer(const Json& o, std::string_view key, int64_t& out) {
    if (ok()) base::GetInt(o, key, out, &err);
  }
  // A missing key or a null leaves out unchanged. Anything else must be a string that parses as
  // RFC 3339, or the whole decode fails.
  void time(const Json& o, std::string_view key, base::Time& out) {
    const Json* v = base::Find(o, key);
    if (!ok() || v == nullptr || v->is_null()) return;
    if (!v->is_string()) return fail(fmt::format("the value of {} is not a time", key));
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) return fail(fmt::format("the value of {} is not a time: {}", key, t.error().Text()));
    out = *t;
  }
  // obj must be an object (or null, which leaves out as it is).
  bool object(const Json* v, std::string_view what) {
    // False means either nothing to read or an error. Callers skip the fields in both cases, and
    // only ok() tells the two apart.
    if (!ok() || v == nullptr || v->is_null()) return false;
    if (!v->is_object()) {
      fail(fmt::format("{} is not an object", what));
      return false;
    }
    return true;
  }
  // The items of a list (none for null).
  const Json* list(const Json& o, std::string_view key) {
    // Callers pass o only after it has been shown to be an object.
    const Json* v = base::Find(o, key);
    if (!ok() || v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) {
      fail(fmt::format("the value of {} is not a list", key));
      return nullptr;
    }
    return v;
  }

  void actor(const Json* v, std::string_view what, Actor& a) {
    if (!object(v, what)) return;
    str(*v, "pane", a.Pane);
    str(*v, "role", a.Role);
    str(*v, "name", a.Name);
    boolean(*v, "user", a.User);
  }

  void task(const Json& v, Task& t) {
    if (!object(&v, "a task")) return;
    str(v, "id", t.ID);
    str(v, "title", t.Title);
    str(v, "body", t.Body);
    str(v, "ownerRole", t.OwnerRole);
    str(v, "ownerPane", t.OwnerPane);
    str(v, "ownerName", t.OwnerName);
    actor(base::Find(v, "creator"), "creator", t.Creator);
    str(v, "state", t.State);
    str(v, "branch", t.Branch);
    str(v, "baton", t.Baton);
    if (const Json* notes = list(v, "notes")) {
      for (const Json& n : *notes) {
        Note note;
        if (object(&n, "a note")) {
          actor(base::Find(n, "author"), "author", note.Author);
          time(n, "time", note.Time);
          str(n, "text", note.Text);
        }
        // Appended even when the item was null, which is no error: the list keeps its length and
        // order, with an empty note in that place. History events below are treated alike.
        t.Notes.push_back(std::move(note));
      }
    }
    if (const Json* history = list(v, "history")) {
      for (const Json& h : *history) {
        Event ev;
        if (object(&h, "a history event")) {
          actor(base::Find(h, "actor"), "actor", ev.Actor);
          time(h, "time", ev.Time);
          str(h, "what", ev.What);
        }
        t.History.push_back(std::move(ev));
      }
    }
    time(v, "created", t.Created);
    time(v, "updated", t.Updated);
  }
};

}  // namespace

Json actorToJson(const Actor& a) {
  Json o = Json::object();
  putIf(o, "pane", a.Pane);
  putIf(o, "role", a.Role);
  putIf(o, "name", a.Name);
  // Written only when true, so an actor with User false has no such key.
  if (a.User) o["user"] = true;
  return o;
}

Json taskToJson(const Task& t) {
  Json o = Json::object();
  // Keys set directly are present even when their value is empty; those behind putIf or an empty()
  // test are not. A task without notes has no "notes" key rather than an empty list.
  o["id"] = t.ID;
  o["title"] = t.Title;
  putIf(o, "body", t.Body);
  putIf(o, "ownerRole", t.OwnerRole);
  putIf(o, "ownerPane", t.OwnerPane);
  putIf(o, "ownerName", t.OwnerName);
  o["creator"] = actorToJson(t.Creator);
  o["state"] = t.State;
  putIf(o, "branch", t.Branch);
  putIf(o, "baton", t.Baton);
  if (!t.Notes.empty()) {
    Json notes = Json::array();
    for (const auto& n : t.Notes) {
      Json j = Json::object();
      j["author"] = actorToJson(n.Author);
      j["time"] = timeToJson(n.Time);
      j["text"] = n.Text;
      notes.push_back(std::move(j));
    }
    o["notes"] = std::move(notes);
  }
  if (!t.History.empty()) {
    Json history = Json::array();
    for (const auto& e : t.History) {
      Json j = Json::object();
      j["actor"] = actorToJson(e.Actor);
      j["time"] = timeToJson(e.Time);
      j["what"] = e.What;
      history.push_back(std::move(j));
    }
    o["history"] = std::move(history);
  }
  o["created"] = timeToJson(t.Created);
  o["updated"] = timeToJson(t.Updated);
  return o;
}

std::string encodeBoard(const BoardFile& f) {
  Json o = Json::object();
  o["version"] = f.Version;
  o["next"] = f.Next;
  // Unlike a task's notes, this list is written even when empty, so a new board holds "tasks": [].
  Json tasks = Json::array();
  for (const auto& t : f.Tasks) tasks.push_back(taskToJson(t));
  o["tasks"] = std::move(tasks);
  return base::Marshal(o);
}

base::Result<Task> DecodeTask(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Unexpected(parsed.error());
  Decoder d;
  Task t;
  d.task(*parsed, t);
  // On an error t may be half filled, so it is dropped here and only the error goes back.
  if (!d.ok()) return base::Unexpected(d.err);
  return t;
}

base::Result<BoardFile> decodeBoard(std::string_view bytes) {
  auto parsed = base::Parse(bytes);
  if (!parsed) return base::Unexpected(parsed.error());
  const Json& root = *parsed;
  Decoder d;
  BoardFile f;
  // BoardFile starts both numbers at 1, which suits a new board. Zeroing them lets a file without
  // these keys show as 0: {} gives version 0 and next 0, not a valid-looking 1 and 1.
  f.Version = 0;
  f.Next = 0;
  if (!root.is_object()) {
    // null decodes to an empty board, as a missing key would.
    if (root.is_null()) return f;
    return base::Unexpected(base::Error::New("the task board is not a JSON object"));
  }
  d.integer(root, "version", f.Version);
  d.integer(root, "next", f.Next);
  if (const Json* tasks = d.list(root, "tasks")) {
    for (const Json& t : *tasks) {
      Task task;
      d.task(t, task);
      // A null entry is kept as a default Task, since ids are not checked at this level.
      f.Tasks.push_back(std::move(task));
    }
  }
  if (!d.ok()) return base::Unexpected(d.err);
  return f;
}

}  // namespace quillmoor::tasks
