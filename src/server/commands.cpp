/*
 * Turns a window's JSON frame into a Command and runs the handler registered under its name.
 * DecodeCommand binds a reader to each key of one table and lets them fill the record. Dispatch
 * then looks the name up in the sorted CommandTable, holds a remote window to the relay rule, and
 * runs the handler at once, on the hub's loop or in a task, as the entry says. Work that is put
 * off carries its own copies of the command and context, because the caller's may be gone by then.
 */
#include "server/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "server/control.h"
#include "server/loop.h"

namespace quillmoor::server {

namespace {

using base::Json;

// One key of the command record and where it goes.
using Field =
    std::variant<std::string Command::*, int64_t Command::*, uint64_t Command::*, bool Command::*,
                 std::vector<double> Command::*, std::vector<std::string> Command::*,
                 std::map<std::string, std::string> Command::*>;

// The member pointer's type decides how the value is read, so a new key of a type already in Field
// needs just a row in the table.
struct KeyField {
  std::string_view key;
  Field field;
};

// The keys in the record's order.
const KeyField kFields[] = {
    {"cmd", &Command::cmd},
    {"id", &Command::id},
    {"node", &Command::node},
    {"root", &Command::root},
    {"dir", &Command::dir},
    {"kind", &Command::kind},
    {"text", &Command::text},
    {"path", &Command::path},
    {"cols", &Command::cols},
    {"rows", &Command::rows},
    {"weights", &Command::weights},
    {"submit", &Command::submit},
    {"cardSeq", &Command::card_seq},
    {"requestId", &Command::request_id},
    {"optionId", &Command::option_id},
    {"base", &Command::base},
    {"force", &Command::force},
    {"push", &Command::push},
    {"allowShell", &Command::allow_shell},
    {"target", &Command::target},
    {"edge", &Command::edge},
    {"split", &Command::split},
    {"size", &Command::size},
    {"agent", &Command::agent},
    {"model", &Command::model},
    {"relay", &Command::relay},
    {"name", &Command::name},
    {"join", &Command::join},
    {"invite", &Command::invite},
    {"files", &Command::files},
    {"omitted", &Command::omitted},
    {"stamps", &Command::stamps},
    {"gitAccept", &Command::git_accept},
    {"gitSeen", &Command::git_seen},
    {"follow", &Command::follow},
    {"after", &Command::after},
    {"before", &Command::before},
    {"entry", &Command::entry},
    {"q", &Command::q},
    {"mediaType", &Command::media_type},
    {"data", &Command::data},
    {"sha256", &Command::sha256},
    {"purge", &Command::purge},
    {"task", &Command::task},
    {"worktree", &Command::worktree},
    {"role", &Command::role},
    {"req", &Command::req},
    {"branch", &Command::branch},
    {"muted", &Command::muted},
    {"locked", &Command::locked},
    {"recording", &Command::recording},
    {"confirmed", &Command::confirmed},
    {"autoReview", &Command::auto_review},
    {"ghNumber", &Command::gh_number},
    {"ghTitle", &Command::gh_title},
    {"ghBody", &Command::gh_body},
    {"ghBase", &Command::gh_base},
    {"ghDraft", &Command::gh_draft},
    {"ghState", &Command::gh_state},
    {"archived", &Command::archived},
    {"roots", &Command::roots},
    {"title", &Command::title},
    {"spec", &Command::task_body},
    {"watch", &Command::watch},
    {"state", &Command::state},
    {"msgId", &Command::msg_id},
    {"panes", &Command::panes},
};

// Takes any JSON number that is a whole value in the range of uint64_t: 3 and 3.0 both give 3,
// while -1 and 3.5 are refused. Null counts as a missing key and leaves out as it was.
bool readUint(const Json& value, uint64_t& out) {
  const Json* v = &value;
  if (v->is_null()) return true;
  // Tested before is_number_integer, which holds for unsigned numbers too; the other way round, a
  // value above the int64_t maximum would be read as a negative one and refused.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return true;
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0) return false;
    out = static_cast<uint64_t>(i);
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound is 2^64, the first double that no longer fits. Converting a value outside the
    // range would be undefined behaviour, so the checks come before the cast.
    if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) {
      out = static_cast<uint64_t>(d);
      return true;
    }
  }
  return false;
}

// A null item keeps its place as 0, so [1, null, 2] gives {1, 0, 2} and later positions don't
// shift.
bool readFloats(const Json& value, std::vector<double>& out) {
  const Json* v = &value;
  if (v->is_null()) return true;
  if (!v->is_array()) return false;
  // Filled aside and moved at the end, so a bad item halfway through leaves out untouched.
  std::vector<double> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.push_back(0);
    } else if (item.is_number()) {
      items.push_back(item.get<double>());
    } else {
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// Works as readFloats does: null changes nothing, and one value of a wrong type refuses the whole
// map. {"a": null, "b": "x"} gives a an empty string and b "x".
bool readStringMap(const Json& value, std::map<std::string, std::string>& out) {
  const Json* v = &value;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  std::map<std::string, std::string> items;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      // The subscript alone creates the key with an empty string.
      items[k];
    } else if (item.is_string()) {
      items[k] = item.get<std::string>();
    } else {
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// The table decoder's reader for one key of the record c.
base::FieldReader readerFor(const KeyField& f, Command& c) {
  // The reader writes straight into a member of c, so c must stay in place for as long as the
  // reader is used.
  return std::visit(
      [&c](auto member) -> base::FieldReader {
        auto& dst = c.*member;
        using T = std::remove_reference_t<decltype(dst)>;
        // Wraps a function that returns bool as a FieldReader; a refusal becomes a ValueError with
        // the key's path and the JSON kind that was found.
        auto with = [&dst](auto read) -> base::FieldReader {
          return [&dst, read](const Json& v,
                              const std::string& path) -> std::optional<base::ValueError> {
            if (read(v, dst)) return std::nullopt;
            return base::ValueError{path, base::JSONKind(v), 0};
          };
        };
        if constexpr (std::is_same_v<T, std::string>) {
          return base::StringField(dst);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return base::IntField(dst);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return with(readUint);
        } else if constexpr (std::is_same_v<T, bool>) {
          return base::BoolField(dst);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return with(readFloats);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return base::StringsField(dst);
        } else {
          // The string map is the one alternative left. A type newly added to Field would land
          // here, so give it a branch of its own above.
          return with(readStringMap);
        }
      },
      f.field);
}

}  // namespace

std::string NoticeFrame(std::string_view text, bool error, std::string_view kind) {
  Json m = Json::object();
  m["type"] = "notice";
  m["text"] = std::string(text);
  m["error"] = error;
  if (!kind.empty()) m["kind"] = std::string(kind);
  return base::MarshalCompact(m);
}

// Gives an empty string for a frame that doesn't parse, is no object, or has no string under
// "type".
std::string MessageType(std::string_view frame) {
  auto v = base::Parse(frame);
  if (!v || !v->is_object()) return "";
  auto it = v->find("type");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns nullopt for a frame that is not JSON, is neither an object nor null, or has a value its
// reader refuses. Keys the frame leaves out keep the defaults of Command.
std::optional<Command> DecodeCommand(std::string_view frame) {
  auto parsed = base::Parse(frame);
  if (!parsed) return std::nullopt;
  const Json& obj = *parsed;
  // A JSON null decodes to an empty record, as any missing key does.
  if (obj.is_null()) return Command{};
  if (!obj.is_object()) return std::nullopt;
  Command c;
  std::vector<base::JsonField> fields;
  fields.reserve(std::size(kFields));
  for (const KeyField& f : kFields) fields.push_back({f.key, readerFor(f, c)});
  // A result here is an error: one bad value drops the whole command, including the fields already
  // filled in.
  if (base::ReadFields(obj, "", fields)) return std::nullopt;
  // A commit tells an empty reviewed list apart from none at all.
  for (const auto& [key, value] : obj.items()) {
    // Case is ignored in the key. "files": [] sets the flag, while "files": null counts as no
    // list.
    if (!value.is_null() && base::utf8::EqualFold(key, "files")) c.has_files = true;
  }
  return c;
}

// The name comes from the window and may be of any length, so it is cut to 24 runes; counting
// runes, not bytes, keeps a multi-byte character whole. A name of 30 letters shows its first 24
// and an ellipsis.
std::string CommandLabel(std::string_view name) {
  if (name.empty()) return "handling a command";
  std::string shown(name);
  constexpr size_t kMaxRunes = 24;
  if (base::utf8::RuneCount(name) > kMaxRunes) {
    shown = std::string(base::utf8::CutRunes(name, kMaxRunes)) + "…";
  }
  return "handling the " + shown + " command";
}

// Sorting serves the binary search in Find and also puts equal names side by side, where
// adjacent_find sees them. A duplicate stops the process, since Find could return just one of the
// two.
CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  auto twice = std::adjacent_find(
      entries_.begin(), entries_.end(),
      [](const CommandEntry& a, const CommandEntry& b) { return a.name == b.name; });
  if (twice != entries_.end()) {
    // The name is printed by length, since a string_view need not end in a zero byte.
    std::fprintf(stderr, "quillmoor: two commands are named %.*s\n",
                 static_cast<int>(twice->name.size()), twice->name.data());
    std::abort();
  }
}

// The result points into entries_, so it is valid only while the table lives. Null means no such
// command.
CommandRef CommandTable::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound stops at the first name not below the one sought, which may be a different one:
  // with "changes" and "diff" in the table, "commit" lands on "diff".
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

std::vector<std::string> CommandTable::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const CommandEntry& e : entries_) names.emplace_back(e.name);
  return names;
}

// A command with no rule of its own, or no entry at all, falls under kFullDevices, so leaving out
// a rule never opens a command to more than that.
RelayMay RelayRule(CommandRef e, const DeviceAccess& access) {
  const RelayAccess rule = e != nullptr && e->relay ? *e->relay : relay::kFullDevices;
  return rule.For(access);
}

void Dispatch(CommandContext& ctx, const Command& c) {
  ControlClient& w = *ctx.window;
  CommandRef e = ctx.hub.FindCommand(c.cmd);
  if (w.remote()) {
    // Asked before the check for an unknown name, so a remote window may get a refusal for a name
    // that a local window would get no answer to.
    const RelayMay may = RelayRule(e, ctx.hub.AccessOf(w));
    if (may == RelayMay::kRefused) {
      // A viewer receives no notices otherwise; this one it must see.
      ctx.hub.NotifyDirect(w, kViewerRefusal, true);
      return;
    }
    if (may == RelayMay::kDeskOnly) {
      // This command is answered with a page holding its id and no entries, where the others get a
      // notice.
      if (c.cmd == "conversationOpen") {
        Json page = Json::object();
        page["type"] = "conversationPage";
        page["id"] = c.id;
        page["entries"] = Json::array();
        ctx.hub.Send(w, base::MarshalCompact(page));
      } else {
        ctx.hub.Notify(w, kDeskOnlyConversations, true);
      }
      return;
    }
  }
  // An unknown name gets no answer.
  if (e == nullptr || !e->handler) return;

  const std::string label = CommandLabel(c.cmd);
  switch (e->runs) {
    case Runs::kReader:
      // Runs before Dispatch returns, on the caller's thread and with the caller's context, so
      // nothing is copied and no guard is set here.
      e->handler(ctx, c);
      return;
    case Runs::kLoop:
    case Runs::kAsk: {
      // The loop-side part reports a failure to this window only.
      auto window = ctx.window;
      CommandContext loop_ctx{ctx.server, ctx.hub, ctx.loop, window};
      // The step may run after Dispatch has returned, so it owns copies of the context and
      // command. The entry is held by pointer, so the table must outlive the step. It is mutable
      // because the handler takes the context by non-const reference.
      std::function<void()> step = [loop_ctx, c, e, label]() mutable {
        loop_ctx.hub.GuardFor(loop_ctx.window.get(), label, [&] { e->handler(loop_ctx, c); });
      };
      if (e->runs == Runs::kLoop) {
        ctx.hub.Post(std::move(step));
      } else {
        ctx.hub.AskDone(std::move(step));
      }
      return;
    }
    case Runs::kTask: {
      CommandContext task_ctx{ctx.server, ctx.hub, ctx.loop, ctx.window};
      // Copies for the same reason as the loop step, but the handler runs in a task started for
      // this window.
      ctx.hub.SpawnFor(ctx.window.get(), [task_ctx, c, e, label](std::stop_token) mutable {
        task_ctx.hub.GuardFor(task_ctx.window.get(), label, [&] { e->handler(task_ctx, c); });
      });
      return;
    }
  }
}

}  // namespace quillmoor::server
