/*
 * Turns the JSON a hook receives into a typed payload, derives summaries from it, and writes and
 * reads the event sent over the wire. DecodeClaudePayload comes first: it is strict about text and
 * flag fields but keeps five members as raw JSON. Later helpers read those loosely, taking a wrong
 * type as empty, except that buildToolInput drops its whole summary on one. backgroundOf and
 * backgroundTasksOf build item ids with the same prefixes, so ids from both can be compared.
 * EventJSON and DecodeEvent share their key names and must change together. No state is kept
 * between calls.
 */
#include "hooks/translate.h"

#include <algorithm>
#include <array>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "record/redact.h"

namespace quillmoor::hooks {

namespace {

using base::Json;

base::Error wrongType(std::string_view key) {
  return base::Error::Wrap(fmt::format("hook input: {} has the wrong type", key),
                           base::kErrJSONType);
}

// A member of any JSON type; null and absent give nullopt.
std::optional<Json> anyMember(const Json& obj, std::string_view key) {
  const Json* v = base::Find(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The value is copied, so a payload stays valid after the JSON it was decoded from is gone.
  return *v;
}

// A string member read on its own; anything but a string counts as empty.
std::string looseString(const std::optional<Json>& obj, std::string_view key) {
  if (!obj || !obj->is_object()) return {};
  const Json* v = base::Find(*obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

// Needs a real JSON true: the text "true" and the number 1 both count as false, like an absent
// member.
bool looseBool(const std::optional<Json>& obj, std::string_view key) {
  if (!obj || !obj->is_object()) return false;
  const Json* v = base::Find(*obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The first non-empty of the ids a background shell goes by.
std::string shellID(const std::optional<Json>& obj) {
  // The order decides when several keys are present. An empty or non-string value is passed over,
  // so shell_id "" with bash_id "b2" gives "b2".
  for (std::string_view key : {"backgroundTaskId", "shell_id", "bash_id", "task_id"}) {
    std::string s = looseString(obj, key);
    if (!s.empty()) return s;
  }
  return {};
}

// Strict reads for the tool input summary: a present key of another type
// (null aside) fails the whole summary.
bool strictString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::Find(obj, key);
  // Absent and null succeed and leave out untouched, so the caller must pass a variable that
  // already holds its default.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool strictBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = base::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// One replacement of a tool input, read from old_string and new_string.
struct Edit {
  std::string oldText, newText;
};
struct Option {
  std::string label, description;
};
struct Question {
  std::string header, question;
  bool multiSelect = false;
  std::optional<std::vector<Option>> options;  // nullopt: not given
};

// A list member of objects; false when present with another type.
template <class T, class ReadOne>
bool strictList(const Json& obj, std::string_view key, std::optional<std::vector<T>>& out,
                ReadOne readOne) {
  // Absent and null leave out as nullopt, while an empty array sets it to an empty vector.
  // buildToolInput relies on the difference when it writes options.
  const Json* v = base::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<T> items;
  for (const Json& item : *v) {
    T t{};
    // A null element becomes a default T instead of failing, so the list keeps its length and
    // positions.
    if (!item.is_null()) {
      if (!item.is_object() || !readOne(item, t)) return false;
    }
    items.push_back(std::move(t));
  }
  // Assigned after the loop, so a bad element part way through leaves out unchanged instead of
  // half filled.
  out = std::move(items);
  return true;
}

bool readOption(const Json& o, Option& out) {
  return strictString(o, "label", out.label) && strictString(o, "description", out.description);
}

// The chain stops at the first member of a wrong type, and one bad option fails the question, its
// list and so the whole summary.
bool readQuestion(const Json& q, Question& out) {
  return strictString(q, "header", out.header) && strictString(q, "question", out.question) &&
         strictBool(q, "multiSelect", out.multiSelect) &&
         strictList<Option>(q, "options", out.options, readOption);
}

bool readEdit(const Json& e, Edit& out) {
  return strictString(e, "old_string", out.oldText) && strictString(e, "new_string", out.newText);
}

// Compared exactly, so a status must be in lower case before it is looked up. Both spellings of
// cancelled are listed because there is no other folding.
constexpr std::array<std::string_view, 7> kEndedStates = {
    "completed", "stopped", "killed", "failed", "cancelled", "canceled", "error"};

// The order is part of the notice's grammar: ParseTaskNotification compares positions in this
// array, and task-id has to stay at index 0 because a notice must begin with it.
constexpr std::array<std::string_view, 4> kNoticeFields = {"task-id", "tool-use-id", "output-file",
                                                           "status"};

// One to 64 ASCII letters, digits, underscores or hyphens. The ranges are spelled out, so the
// locale has no say in what passes.
bool validTaskID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Upper case is refused, so "Task-Id" is no tag name. An empty name would pass; the caller rules
// it out before asking.
bool validTagName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// An empty text is left out of the object, which makes "absent" and "empty" the same thing to the
// reader.
void putIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

Json infoJSON(const BackgroundInfo& b) {
  Json o = Json::object();
  putIf(o, "type", b.Type);
  putIf(o, "agentType", b.AgentType);
  putIf(o, "description", b.Description);
  putIf(o, "command", b.Command);
  return o;
}

// The error is shared by the whole event decode and an earlier one is kept. The result is
// therefore also false when an earlier part of the event failed, in which case DecodeEvent returns
// that error anyway.
bool decodeInfo(const Json& v, BackgroundInfo& out, base::Error* err) {
  // Null passes as an empty description, so a null value under backgroundTaskInfo still yields an
  // entry for its id.
  if (v.is_null()) return true;
  if (!v.is_object()) {
    if (err->ok()) *err = wrongType("backgroundInfo");
    return false;
  }
  base::GetString(v, "type", out.Type, err);
  base::GetString(v, "agentType", out.AgentType, err);
  base::GetString(v, "description", out.Description, err);
  base::GetString(v, "command", out.Command, err);
  return err->ok();
}

}  // namespace

// The result is an owned copy and can be shorter than n: 65535 bytes of "a" followed by a
// three-byte character, cut at 65536, gives 65535 bytes.
std::string cutUTF8(std::string_view s, size_t n) {
  return std::string(base::utf8::CutBytes(s, n));
}

base::Result<ClaudePayload> DecodeClaudePayload(const Json& v) {
  ClaudePayload p;
  // A null input is an empty payload, not an error; any other non-object is refused.
  if (v.is_null()) return p;
  if (!v.is_object()) return base::Unexpected(wrongType("the hook input"));
  base::Error err;
  if (auto st = base::DecodeFields(
          v, {{"session_id", base::StringField(p.SessionID)},
              {"tool_name", base::StringField(p.ToolName)},
              {"cwd", base::StringField(p.Cwd)},
              {"prompt", base::StringField(p.Prompt)},
              {"source", base::StringField(p.Source)},
              {"how", base::StringField(p.How)},
              {"trigger", base::StringField(p.Trigger)},
              {"notification_type", base::StringField(p.NotificationType)},
              {"is_interrupt", base::BoolField(p.IsInterrupt)},
              {"tool_use_id", base::StringField(p.ToolUseID)},
              {"agent_id", base::StringField(p.AgentID)},
              {"last_assistant_message", base::StringField(p.LastAssistantMessage)},
              {"error", base::StringField(p.Error)}});
      !st && err.ok()) {
    err = st.error();
  }
  if (!err.ok()) return base::Unexpected(err);
  // These members may hold any JSON type at this point. A wrong type is dealt with by the helper
  // that uses the member, so it cannot make the payload unreadable.
  p.ToolInput = anyMember(v, "tool_input");
  p.ToolResponse = anyMember(v, "tool_response");
  p.AgentType = anyMember(v, "agent_type");
  p.Description = anyMember(v, "description");
  p.BackgroundTasks = anyMember(v, "background_tasks");
  return p;
}

// Reads the known members first, decides whether they say enough to be worth sending, and then
// writes them under new key names, cutting the long ones.
std::string buildToolInput(const std::optional<Json>& input, size_t budget) {
  if (!input || !input->is_object()) return {};
  const Json& in = *input;
  std::string command, description, filePath, oldString, newString, content;
  std::optional<std::vector<Edit>> edits;
  std::optional<std::vector<Question>> questions;
  // Evaluation stops at the first member of a wrong type. The members already read are then
  // discarded too, so {"command": 5, "file_path": "f"} gives an empty summary.
  bool ok = strictString(in, "command", command) && strictString(in, "description", description) &&
            strictString(in, "file_path", filePath) && strictString(in, "old_string", oldString) &&
            strictString(in, "new_string", newString) && strictString(in, "content", content) &&
            strictList<Edit>(in, "edits", edits, readEdit) &&
            strictList<Question>(in, "questions", questions, readQuestion);
  if (!ok) return {};
  const bool hasQuestions = questions && !questions->empty();
  // A command, a path or at least one question is needed. A description, content or edits alone
  // give no summary.
  if (command.empty() && filePath.empty() && !hasQuestions) return {};

  Json o = Json::object();
  putIf(o, "command", cutUTF8(command, budget));
  putIf(o, "description", cutUTF8(description, budget));
  putIf(o, "filePath", filePath);
  putIf(o, "oldString", cutUTF8(oldString, budget));
  putIf(o, "newString", cutUTF8(newString, budget));
  putIf(o, "content", cutUTF8(content, budget));
  if (edits) {
    Json list = Json::array();
    // One budget runs through the edits in order, old text before new. With 65536 bytes, an edit
    // of 40000 old and 40000 new bytes keeps 40000 and 25536, and the next edit is dropped.
    size_t left = budget;
    for (const Edit& e : *edits) {
      if (left == 0) break;
      std::string oldText = cutUTF8(e.oldText, left);
      // Subtract the size after the cut, not the size of the source text: it is at most left, so
      // the unsigned counter cannot wrap below zero.
      left -= oldText.size();
      std::string newText = cutUTF8(e.newText, left);
      left -= newText.size();
      list.push_back(Json{{"old_string", oldText}, {"new_string", newText}});
    }
    // An edits array that was given but empty leaves no key behind.
    if (!list.empty()) o["edits"] = std::move(list);
  }
  if (hasQuestions) {
    Json list = Json::array();
    for (const Question& q : *questions) {
      Json qo = Json::object();
      putIf(qo, "header", q.header);
      // Written even when empty, as is the label of an option, so a reader finds these two keys in
      // each entry.
      qo["question"] = q.question;
      if (q.multiSelect) qo["multiSelect"] = true;
      if (q.options) {
        Json opts = Json::array();
        for (const Option& opt : *q.options) {
          Json oo = Json::object();
          oo["label"] = opt.label;
          putIf(oo, "description", opt.description);
          opts.push_back(std::move(oo));
        }
        qo["options"] = std::move(opts);
      } else {
        // Options that were not given are written as null, while a given empty list stays [].
        qo["options"] = nullptr;
      }
      list.push_back(std::move(qo));
    }
    o["questions"] = std::move(list);
  }
  return base::MarshalCompact(o);
}

std::optional<std::string> clipInput(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  // Strings are clipped first and the total is measured afterwards, so one huge string is
  // shortened rather than costing the whole input. Four strings of 16000 bytes each escape the
  // clip but add up to over 49152 and give the omitted mark.
  std::string text = base::MarshalCompact(record::ClipValue(*v, kClipString));
  // The mark is itself a JSON object, so EventJSON can parse it like any other input.
  if (text.size() > kClipInputLimit) return std::string(kOmittedInput);
  return text;
}

std::string clipResult(const std::optional<Json>& v) {
  if (!v) return {};
  // A string is taken as its text, without the quotes and escapes that marshalling would add.
  if (v->is_string()) return record::Clip(v->get_ref<const std::string&>(), kClipString);
  base::MarshalOptions compact;
  compact.indent = "";
  // Keeps <, > and & readable, since the result is carried as text. Clipping may cut the JSON
  // short, so it must not be parsed again.
  compact.escape_html = false;
  return record::Clip(base::Marshal(*v, compact), kClipString);
}

// The event name decides which payload fields are copied; fields that are set but do not belong to
// the event are ignored.
std::optional<Detail> buildDetail(std::string_view event, const ClaudePayload& p) {
  Detail d;
  if (event == "PreToolUse" || event == "PermissionRequest" || event == "PermissionDenied") {
    d.ToolUseID = p.ToolUseID;
    // An absent tool input becomes an empty text, which EventJSON leaves out.
    d.Input = clipInput(p.ToolInput).value_or("");
  } else if (event == "PostToolUse") {
    d.ToolUseID = p.ToolUseID;
    d.Input = clipInput(p.ToolInput).value_or("");
    d.Result = clipResult(p.ToolResponse);
  } else if (event == "PostToolUseFailure") {
    d.ToolUseID = p.ToolUseID;
    d.Input = clipInput(p.ToolInput).value_or("");
    d.Error = record::Clip(p.Error, kClipString);
  } else if (event == "Stop" || event == "SubagentStop" || event == "StopFailure") {
    d.Message = record::Clip(p.LastAssistantMessage, kClipMessage);
  } else if (event == "UserPromptSubmit") {
    d.Prompt = record::Clip(p.Prompt, kClipMessage);
  } else {
    return std::nullopt;
  }
  // A known event with nothing to tell gives the same answer as an unknown one, so callers need a
  // single test.
  if (d.Empty()) return std::nullopt;
  return d;
}

// The prefix of an id names its kind: shell, agent or task. A start and its end match only if both
// texts are equal, so a prefix must not be changed in one place alone.
std::pair<std::string, std::string> backgroundOf(std::string_view event, const ClaudePayload& p) {
  if (event == "PostToolUse") {
    if (p.ToolName == "Bash" && looseBool(p.ToolInput, "run_in_background")) {
      std::string id = shellID(p.ToolResponse);
      // When the response names no shell, the id of the tool call stands in, so the start is still
      // reported.
      if (id.empty()) id = p.ToolUseID;
      return {"start", "shell:" + id};
    }
    if (p.ToolName == "TaskStop" || p.ToolName == "KillShell") {
      std::string id = shellID(p.ToolInput);
      // An end without an id could not be matched to an item, so it falls through to the empty
      // answer.
      if (!id.empty()) return {"end", "shell:" + id};
    }
    return {};
  }
  if (event == "SubagentStart") return {"start", "agent:" + p.AgentID};
  if (event == "SubagentStop") return {"end", "agent:" + p.AgentID};
  if (event == "UserPromptSubmit") {
    TaskNotice n = ParseTaskNotification(p.Prompt);
    // Both tests are needed: a well-formed notice with the status "running" must not end the task.
    if (n.ok && taskEnded(n.status)) return {"end", "task:" + n.id};
  }
  return {};
}

std::optional<BackgroundInfo> backgroundInfoOf(std::string_view event, const ClaudePayload& p) {
  // The run_in_background flag is not looked at here. The caller has to have got "start" from
  // backgroundOf, or a plain command would be described as a background shell.
  if (event == "PostToolUse" && p.ToolName == "Bash") {
    return newBackgroundInfo("shell", "", looseString(p.ToolInput, "description"),
                             looseString(p.ToolInput, "command"));
  }
  if (event == "SubagentStart") {
    return newBackgroundInfo("subagent", wireString(p.AgentType), wireString(p.Description), "");
  }
  return std::nullopt;
}

// Works in two passes: the first checks each element and builds its id, the second fills the
// result. One bad element thus gives reported false and no ids, which is different from a valid
// empty list with reported true.
BackgroundList backgroundTasksOf(const std::optional<Json>& v) {
  BackgroundList out;
  if (!v || !v->is_array()) return out;
  // The pointers refer to elements of v, which outlives this local list.
  std::vector<std::pair<std::string, const Json*>> items;
  for (const Json& el : *v) {
    if (!el.is_object()) return out;
    const Json* id = base::Find(el, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return out;
    }
    const Json* type = base::Find(el, "type");
    if (type != nullptr && !type->is_null() && !type->is_string()) return out;
    // A null type is treated like an absent one and takes the "task:" prefix below.
    std::string t = type != nullptr && type->is_string() ? type->get<std::string>() : "";
    const std::string& raw = id->get_ref<const std::string&>();
    std::string itemID;
    if (t == "shell") {
      itemID = "shell:" + raw;
    } else if (t == "subagent") {
      itemID = "agent:" + raw;
    } else if (t.empty()) {
      itemID = "task:" + raw;
    } else {
      // Another type becomes the prefix as it is: type "monitor" with id "m1" gives "monitor:m1".
      itemID = t + ":" + raw;
    }
    items.emplace_back(std::move(itemID), &el);
  }
  // Set only once the elements have all passed.
  out.reported = true;
  for (auto& [itemID, el] : items) {
    out.ids.push_back(itemID);
    // The limit is on descriptions, not on ids, so the loop goes on. Items without a description
    // use up no place.
    if (out.info.size() >= kBackgroundInfoEntries) continue;
    auto member = [&](std::string_view key) { return anyMember(*el, key); };
    std::string type = looseString(*el, "type");
    auto info = newBackgroundInfo(type, wireString(member("agent_type")),
                                  wireString(member("description")), wireString(member("command")));
    // A repeated id is listed again in ids, but in the map its later description replaces the
    // earlier one.
    if (info) out.info[itemID] = std::move(*info);
  }
  return out;
}

std::optional<BackgroundInfo> newBackgroundInfo(std::string_view type, std::string_view agentType,
                                                std::string_view description,
                                                std::string_view command) {
  BackgroundInfo b;
  b.Type = cutUTF8(type, kBackgroundTypeLimit);
  b.AgentType = backgroundText(agentType);
  b.Description = backgroundText(description);
  b.Command = backgroundText(command);
  // The type does not count: a bare "shell" or "subagent" describes nothing that the id's prefix
  // does not already say.
  if (b.AgentType.empty() && b.Description.empty() && b.Command.empty()) return std::nullopt;
  return b;
}

std::string backgroundText(std::string_view text) {
  if (text.empty()) return {};
  // Masking comes before the cut, because a secret cut in half might no longer be recognised.
  // Folding also comes first, so the limit is spent on visible text.
  std::string s = base::Join(base::Fields(record::Redact(text)), " ");
  // The ellipsis takes three bytes in UTF-8, hence the 3: at most 197 bytes of text plus 3 make
  // 200.
  if (s.size() > kBackgroundTextLimit) s = cutUTF8(s, kBackgroundTextLimit - 3) + "…";
  return s;
}

std::string wireString(const std::optional<Json>& v) {
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

// Expects lower case, which ParseTaskNotification provides. An unknown status counts as not ended.
bool taskEnded(std::string_view status) {
  return std::find(kEndedStates.begin(), kEndedStates.end(), status) != kEndedStates.end();
}

// Checks the outer block, then takes one <name>value</name> element at a time off the front of the
// body. A departure from the grammar returns none, so an ordinary prompt that merely mentions a
// notice is not mistaken for one.
TaskNotice ParseTaskNotification(std::string_view prompt) {
  constexpr std::string_view kOpen = "<task-notification>";
  constexpr std::string_view kClose = "</task-notification>";
  TaskNotice none;
  std::string text = base::TrimSpace(prompt);
  if (!base::HasPrefix(text, kOpen)) return none;
  std::string_view rest = std::string_view(text).substr(kOpen.size());
  size_t end = rest.find(kClose);
  if (end == std::string_view::npos) return none;
  std::string_view body = rest.substr(0, end);
  // A second opening tag inside the body would make the block's extent unclear, so it is refused.
  if (body.find(kOpen) != std::string_view::npos) return none;
  // Only white space may follow the block; otherwise the prompt is a message with a notice in it.
  if (!base::TrimSpace(rest.substr(end + kClose.size())).empty()) return none;

  std::string cur = base::TrimSpace(body);
  int ids = 0, statuses = 0;
  int last = -1;  // index in kNoticeFields of the field read last
  bool statusSeen = false;
  std::string id, status;
  while (!cur.empty()) {
    if (cur[0] != '<') return none;
    size_t gt = cur.find('>');
    // In "<task-id>" the > is at index 8 and the name is the 7 characters between. An index of 1
    // means "<>", whose empty name validTagName would let through.
    if (gt == std::string::npos || gt < 2) return none;
    std::string name = cur.substr(1, gt - 1);
    if (!validTagName(name)) return none;
    std::string after = cur.substr(gt + 1);
    std::string closing = "</" + name + ">";
    // The first matching closing tag ends the value, so an element cannot contain another of its
    // own name.
    size_t c = after.find(closing);
    if (c == std::string::npos) return none;
    std::string value = after.substr(0, c);
    std::string remainder = after.substr(c + closing.size());
    // Up to and including the status, just the four known fields are accepted, each at most once
    // and in order: task-id 0, output-file 2, tool-use-id 1 fails because 1 is not above 2. After
    // the status, other tags such as summary may follow.
    if (!statusSeen) {
      auto it = std::find(kNoticeFields.begin(), kNoticeFields.end(), name);
      if (it == kNoticeFields.end()) return none;
      int idx = static_cast<int>(it - kNoticeFields.begin());
      if (last < 0 && idx != 0) return none;
      if (idx <= last) return none;
      last = idx;
    }
    if (name == "status") {
      status = base::ToLowerASCII(base::TrimSpace(value));
      statusSeen = true;
      ++statuses;
    } else if (name == "task-id") {
      id = base::TrimSpace(value);
      ++ids;
    }
    cur = base::TrimSpace(remainder);
  }
  // The counts catch a missing status, and a second task-id or status placed after the first
  // status, where the order check no longer applies.
  if (ids != 1 || statuses != 1 || !validTaskID(id)) return none;
  return TaskNotice{id, status, true};
}

Json EventJSON(const Event& ev, std::string_view token) {
  Json o = Json::object();
  // Session and event are written even when empty; the other keys appear only when they have
  // something to say.
  o["session"] = ev.SessionID;
  o["event"] = ev.Name;
  putIf(o, "tool", ev.Tool);
  putIf(o, "cwd", ev.Cwd);
  putIf(o, "prompt", ev.Prompt);
  putIf(o, "source", ev.Source);
  putIf(o, "conversation", ev.Conversation);
  putIf(o, "launch", ev.Launch);
  putIf(o, "toolInput", ev.ToolInput);
  putIf(o, "notificationType", ev.NotificationType);
  putIf(o, "background", ev.Background);
  putIf(o, "backgroundId", ev.BackgroundID);
  // Tests for presence, not for content: an empty list means that nothing is running, which is not
  // the same as no list.
  if (ev.BackgroundTasks) o["backgroundTasks"] = *ev.BackgroundTasks;
  if (ev.StartInfo) o["backgroundInfo"] = infoJSON(*ev.StartInfo);
  if (!ev.BackgroundTaskInfo.empty()) {
    Json m = Json::object();
    for (const auto& [id, info] : ev.BackgroundTaskInfo) m[id] = infoJSON(info);
    o["backgroundTaskInfo"] = std::move(m);
  }
  putIf(o, "agentId", ev.AgentID);
  if (ev.Details && !ev.Details->Empty()) {
    const Detail& d = *ev.Details;
    Json dj = Json::object();
    putIf(dj, "toolUseId", d.ToolUseID);
    if (!d.Input.empty()) {
      // The input goes out as a JSON value, not as a quoted text. If it does not parse, the key is
      // left out and the rest of the detail is kept.
      if (auto in = base::Parse(d.Input)) dj["input"] = std::move(*in);
    }
    putIf(dj, "result", d.Result);
    putIf(dj, "error", d.Error);
    putIf(dj, "message", d.Message);
    putIf(dj, "prompt", d.Prompt);
    o["detail"] = std::move(dj);
  }
  if (!token.empty()) o["token"] = token;
  return o;
}

// Reads on after an error but keeps the first one, and at the end an error discards the whole
// event. The token is not read here.
base::Result<Event> DecodeEvent(const Json& v) {
  Event ev;
  if (v.is_null()) return ev;
  if (!v.is_object()) return base::Unexpected(wrongType("the event"));
  base::Error err;
  if (auto st = base::DecodeFields(v, {{"session", base::StringField(ev.SessionID)},
                                       {"event", base::StringField(ev.Name)},
                                       {"tool", base::StringField(ev.Tool)},
                                       {"cwd", base::StringField(ev.Cwd)},
                                       {"prompt", base::StringField(ev.Prompt)},
                                       {"source", base::StringField(ev.Source)},
                                       {"conversation", base::StringField(ev.Conversation)},
                                       {"launch", base::StringField(ev.Launch)},
                                       {"toolInput", base::StringField(ev.ToolInput)},
                                       {"notificationType", base::StringField(ev.NotificationType)},
                                       {"background", base::StringField(ev.Background)},
                                       {"backgroundId", base::StringField(ev.BackgroundID)},
                                       {"agentId", base::StringField(ev.AgentID)}});
      !st && err.ok()) {
    err = st.error();
  }
  if (const Json* t = base::Find(v, "backgroundTasks"); t != nullptr && !t->is_null()) {
    std::vector<std::string> ids;
    if (base::GetStrings(v, "backgroundTasks", ids, &err)) ev.BackgroundTasks = std::move(ids);
  }
  if (const Json* b = base::Find(v, "backgroundInfo"); b != nullptr && !b->is_null()) {
    BackgroundInfo info;
    if (decodeInfo(*b, info, &err)) ev.StartInfo = std::move(info);
  }
  if (const Json* m = base::Find(v, "backgroundTaskInfo"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) {
      if (err.ok()) err = wrongType("backgroundTaskInfo");
    } else {
      for (const auto& [id, val] : m->items()) {
        BackgroundInfo info;
        if (decodeInfo(val, info, &err)) ev.BackgroundTaskInfo[id] = std::move(info);
      }
    }
  }
  if (const Json* d = base::Find(v, "detail"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) {
      if (err.ok()) err = wrongType("detail");
    } else {
      Detail det;
      base::GetString(*d, "toolUseId", det.ToolUseID, &err);
      if (const Json* in = base::Find(*d, "input"); in != nullptr && !in->is_null()) {
        // Turned back into compact text, the form clipInput produced, so the field survives a
        // round trip.
        det.Input = base::MarshalCompact(*in);
      }
      if (auto st = base::DecodeFields(*d, {{"result", base::StringField(det.Result)},
                                            {"error", base::StringField(det.Error)},
                                            {"message", base::StringField(det.Message)},
                                            {"prompt", base::StringField(det.Prompt)}});
          !st && err.ok()) {
        err = st.error();
      }
      // An empty detail object leaves Details unset, matching EventJSON, which does not write one.
      if (!det.Empty()) ev.Details = std::move(det);
    }
  }
  if (!err.ok()) return base::Unexpected(err);
  return ev;
}

}  // namespace quillmoor::hooks
