/*
 * Turns a frame into the form a relay window gets, or into nullopt when it gets nothing.
 * ScrubForRemote picks a rule by the type it is passed; the rule parses the frame, edits or
 * rebuilds the JSON and marshals it again. The state and agents rules edit in place, so a member
 * they don't name goes through unchanged, while the rules for conversation pages and failed
 * results build a new object from listed members. The text helpers keep no state between calls.
 */
#include "server/relay_scrub.h"

#include <map>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "record/redact.h"
#include "team/text.h"

namespace quillmoor::server {

namespace utf8 = base::utf8;

namespace {

using base::Json;

// Does nothing when the member is missing or is no string, so callers need no check and no member
// is added.
void RedactField(Json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) *it = record::Redact(it->get<std::string>());
}

void CapField(Json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) *it = CapName(it->get<std::string>());
}

// Shared by panes and agents. The items and their other members stay, so a window can still count
// the work; erasing an absent key does nothing.
void StripWork(Json& o) {
  for (const char* list : {"backgroundWork", "backgroundEnded"}) {
    auto it = o.find(list);
    if (it == o.end() || !it->is_array()) continue;
    for (Json& item : *it) {
      if (!item.is_object()) continue;
      item.erase("description");
      item.erase("command");
      item.erase("evidence");
    }
  }
}

void ScrubPane(Json& p) {
  if (!p.is_object()) return;
  const bool structured = p.value("structured", false);
  // Set before the card is rewritten and ask is erased, since afterwards the pane no longer shows
  // that a question was there.
  if (p.contains("permission") || p.contains("ask")) p["detailsOnDesktop"] = true;
  if (auto it = p.find("permission"); it != p.end() && it->is_object()) {
    // The card is built anew instead of edited, so members not copied here, such as command, fall
    // away without being listed. The options stay an array, but an empty one.
    Json card = Json::object();
    card["tool"] = CapName(it->value("tool", ""));
    card["summary"] = ScrubSummary(it->value("summary", ""));
    card["options"] = Json::array();
    card["redacted"] = true;
    *it = std::move(card);
  }
  p.erase("ask");
  CapField(p, "name");
  CapField(p, "peerName");
  RedactField(p, "project");
  RedactField(p, "branch");
  RedactField(p, "cwd");
  if (auto it = p.find("conflicts"); it != p.end() && it->is_array()) {
    for (Json& c : *it) {
      if (!c.is_object()) continue;
      RedactField(c, "name");
      RedactField(c, "branch");
      if (auto paths = c.find("paths"); paths != c.end() && paths->is_array()) {
        for (Json& path : *paths) {
          if (path.is_string()) path = record::Redact(path.get<std::string>());
        }
      }
    }
  }
  // Emptied only when present, so a pane doesn't gain members it never had.
  if (p.contains("detail")) p["detail"] = "";
  if (p.contains("task")) p["task"] = "";
  if (auto it = p.find("last"); it != p.end() && it->is_object()) {
    // Of the last entry only its ts and kind survive; the text is sent as an empty string.
    Json last = Json::object();
    if (it->contains("ts")) last["ts"] = (*it)["ts"];
    if (it->contains("kind")) last["kind"] = (*it)["kind"];
    last["text"] = "";
    *it = std::move(last);
  }
  RedactField(p, "err");
  StripWork(p);
  // A structured pane loses these members altogether, after the general rules ran, and gets the
  // flag even when it had neither permission nor ask.
  if (structured) {
    p["detailsOnDesktop"] = true;
    p.erase("permission");
    p.erase("last");
    p.erase("err");
  }
}

std::optional<std::string> ScrubState(std::string_view frame) {
  auto j = base::Parse(frame);
  if (!j || !j->is_object()) return std::nullopt;
  Json& m = *j;
  // The panes' scrubbed names title the tabs named after them.
  std::map<std::string, std::string> names;
  // Panes go first, because the tabs below take titles from names ScrubPane has already capped.
  // Both layouts are accepted: an object keyed by id, or an array whose entries carry their id.
  if (auto it = m.find("panes"); it != m.end()) {
    if (it->is_object()) {
      for (auto& [id, p] : it->items()) {
        ScrubPane(p);
        if (p.is_object()) names[id] = p.value("name", "");
      }
    } else if (it->is_array()) {
      for (Json& p : *it) {
        ScrubPane(p);
        if (p.is_object()) names[p.value("id", "")] = p.value("name", "");
      }
    }
  }
  if (auto it = m.find("tabs"); it != m.end() && it->is_array()) {
    for (Json& t : *it) {
      if (!t.is_object()) continue;
      if (t.value("named", false)) {
        t["title"] = CapName(t.value("title", ""));
        continue;
      }
      // The incoming title of an unnamed tab is always replaced. With focus p2 and a pane p2 named
      // api it becomes api; without a focus, a known pane or a name it is Tab.
      std::string title = "Tab";
      if (auto f = t.find("focus"); f != t.end() && f->is_string()) {
        auto n = names.find(f->get<std::string>());
        if (n != names.end() && !n->second.empty()) title = n->second;
      }
      t["title"] = title;
    }
  }
  if (m.contains("canSearchConversation")) m["canSearchConversation"] = false;
  return base::MarshalCompact(m);
}

std::optional<std::string> ScrubAgents(std::string_view frame) {
  auto j = base::Parse(frame);
  if (!j || !j->is_object()) return std::nullopt;
  if (auto it = j->find("items"); it != j->end() && it->is_array()) {
    for (Json& a : *it) {
      if (!a.is_object()) continue;
      if (a.contains("waiting") && a["waiting"].is_string()) {
        a["waiting"] = ScrubSummary(a["waiting"].get<std::string>());
      }
      CapField(a, "name");
      RedactField(a, "branch");
      RedactField(a, "project");
      RedactField(a, "root");
      // Read after CapField, so a tab without a name of its own shows the capped name.
      std::string name = a.value("name", "");
      if (a.value("tabNamed", false)) {
        a["tab"] = CapName(a.value("tab", ""));
      } else {
        a["tab"] = name.empty() ? "Tab" : name;
      }
      if (a.contains("detail")) a["detail"] = "";
      StripWork(a);
    }
  }
  return base::MarshalCompact(*j);
}

// Cleans one text member and keeps the rest of the frame. If that member is missing or no string,
// the whole frame is dropped.
std::optional<std::string> CleanMember(std::string_view frame, const char* member) {
  auto j = base::Parse(frame);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(member);
  if (it == j->end() || !it->is_string()) return std::nullopt;
  *it = SafeLine(it->get<std::string>(), 400);
  return base::MarshalCompact(*j);
}

// A failed result, rebuilt from the members named; a success is dropped.
std::optional<std::string> FailureOnly(std::string_view frame, std::string_view type,
                                       std::initializer_list<const char*> keep,
                                       std::initializer_list<const char*> after = {}) {
  auto j = base::Parse(frame);
  if (!j || !j->is_object()) return std::nullopt;
  // A result without an ok member counts as a success and is dropped too.
  if (j->value("ok", true)) return std::nullopt;
  auto err = j->find("error");
  if (err == j->end() || !err->is_string() || err->get<std::string>().empty()) {
    return std::nullopt;
  }
  Json out = Json::object();
  out["type"] = type;
  // The output order is type, keep, ok, error, after; the tests compare the result as an exact
  // string, so moving a member between the lists shows there.
  for (const char* k : keep) {
    if (j->contains(k)) out[k] = (*j)[k];
  }
  out["ok"] = false;
  out["error"] = SafeLine(err->get<std::string>(), 400);
  for (const char* k : after) {
    if (j->contains(k)) out[k] = (*j)[k];
  }
  return base::MarshalCompact(out);
}

}  // namespace

// A gap is only remembered when seen and written before the next visible character. Runs of blanks
// and control characters thus become one space, and those at either end vanish.
std::string NormaliseLine(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = utf8::Decode(s.substr(i), &n);
    i += n;
    // Format characters leave no gap, so a zero-width space inside a word joins its halves.
    if (utf8::IsFormat(r)) continue;
    if (utf8::IsControl(r) || utf8::IsSpace(r)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    utf8::Append(out, r);
  }
  return out;
}

// Masking comes before the cut, so a secret is matched whole and not split at the limit. A limit
// of 0 means no cut.
std::string SafeLine(std::string_view s, size_t limit) {
  std::string text = record::Redact(NormaliseLine(s));
  if (utf8::RuneCount(text) <= limit || limit == 0) return text;
  // The characters, by byte offset.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size();) {
    at.push_back(i);
    size_t n = 0;
    utf8::Decode(std::string_view(text).substr(i), &n);
    i += n;
  }
  auto prefix = [&](size_t chars) { return text.substr(0, at[chars]); };
  // Prefers a space near the end. With limit 400 it tries characters 398 down to 359; if none is a
  // space, 399 characters and the ellipsis make exactly 400.
  const int hi = static_cast<int>(limit) - 2, lo = static_cast<int>(limit) - 41;
  for (int i = hi; i >= 0 && i >= lo; --i) {
    if (text[at[size_t(i)]] == ' ') return prefix(size_t(i)) + "…";
  }
  return prefix(limit - 1) + "…";
}

std::string CapName(std::string_view s) { return team::CleanLine(record::Redact(s), 40); }

// Only the prefix decides, and what follows it is not passed on. The prefixes include their space,
// so "Editing" would fall through to the last line.
std::string ScrubSummary(std::string_view s) {
  if (s.empty() || s == "asking a question") return std::string(s);
  if (s.starts_with("blocked: ")) return "Blocked, details on the desktop";
  if (s.starts_with("Run: ")) return "Run a command, details on the desktop";
  if (s.starts_with("Edit ")) return "Edit a file, details on the desktop";
  if (s.starts_with("Write ")) return "Write a file, details on the desktop";
  if (s.starts_with("Use ")) return "Use a tool, details on the desktop";
  return "Waiting on a permission, details on the desktop";
}

bool HasOneTypeKey(std::string_view frame) {
  // The parser keeps the last of repeated names; count the names by hand on
  // the top level instead, with the parser's callback.
  int types = 0;
  bool object = false;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    // The outermost value starts at depth 0 and its keys come at depth 1, so a type inside a
    // nested object is not counted.
    if (depth == 0 && ev == Json::parse_event_t::object_start) object = true;
    if (depth == 1 && ev == Json::parse_event_t::key && parsed.is_string() &&
        utf8::EqualFold(parsed.get<std::string>(), "type")) {
      ++types;
    }
    return true;
  };
  Json j = Json::parse(frame.begin(), frame.end(), cb, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error or trailing text yields a discarded value instead of a
  // throw.
  return object && !j.is_discarded() && j.is_object() && types == 1;
}

// The type argument alone picks the rule; the frame's own type member is not consulted.
std::optional<std::string> ScrubForRemote(std::string_view type, std::string frame) {
  if (type == "state") return ScrubState(frame);
  if (type == "agents") return ScrubAgents(frame);
  if (type == "conversationPage") {
    auto j = base::Parse(frame);
    if (!j || !j->is_object()) return std::nullopt;
    Json out = Json::object();
    out["type"] = "conversationPage";
    if (j->contains("id")) out["id"] = (*j)["id"];
    out["supported"] = false;
    out["entries"] = Json::array();
    return base::MarshalCompact(out);
  }
  if (type == "notice") return CleanMember(frame, "text");
  if (type == "batonError") return CleanMember(frame, "error");
  if (type == "teamResult") return FailureOnly(frame, type, {"req", "op"}, {"code"});
  if (type == "permissionAnswer") {
    return FailureOnly(frame, type, {"req", "id", "cardSeq", "requestId"});
  }
  return std::nullopt;
}

}  // namespace quillmoor::server
