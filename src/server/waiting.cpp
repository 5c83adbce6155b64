/*
 * Turns the recorded input of a waiting tool call into views a window can show, and passes the
 * user's choice back to the pane. waitingViews parses the input and fills either the question view
 * or the permission view, and the JSON functions write them out. Diffs from ConversationDiffer are
 * kept in a process-wide map behind a mutex. On the way back, answerPermission checks the choice
 * against the card the pane holds now and returns a refusal as text, where an empty string means
 * success.
 */
#include "server/waiting.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/diff.h"

namespace quillmoor::server {

using base::Json;

const base::Error kErrNothingRunning = base::NewSentinel("structured: the agent is not running");
// answerPermission looks for this error with base::Is, to tell a request that ended in the
// meantime from other failures.
const base::Error kErrPermissionNotWaiting =
    base::NewSentinel("the permission request is no longer waiting");

namespace {

// The recorded tool input. A known key holding the wrong type makes the
// whole input unreadable.
struct ToolInput {
  std::string command, description, file, old_text, new_text, content;
  std::vector<std::pair<std::string, std::string>> edits;
  std::optional<AskView> ask;
};

// Takes the first key that is present and not null, and that key alone decides: a null file_path
// falls through to filePath, but a number there fails without trying it. Finding no key is a
// success that leaves out as it was.
bool readString(const Json& obj, std::initializer_list<std::string_view> keys, std::string& out) {
  for (auto key : keys) {
    const Json* v = base::Find(obj, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  return true;
}

bool readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = base::Find(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// A list under key: absent or null is empty; anything but a list fails.
const Json* readList(const Json& obj, std::string_view key, bool& ok) {
  // A null result means absent or of the wrong type; only ok tells them apart, so callers test it
  // afterwards. ok is cleared but never set here, so it has to start true. The pointer borrows
  // from obj.
  const Json* v = base::Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) ok = false;
  return ok ? v : nullptr;
}

std::optional<ToolInput> parseToolInput(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  ToolInput in;
  // Both spellings of the file and text keys are taken at the top level, but entries of edits are
  // read in snake case only.
  if (!readString(o, {"command"}, in.command) || !readString(o, {"description"}, in.description) ||
      !readString(o, {"file_path", "filePath"}, in.file) ||
      !readString(o, {"old_string", "oldString"}, in.old_text) ||
      !readString(o, {"new_string", "newString"}, in.new_text) ||
      !readString(o, {"content"}, in.content)) {
    return std::nullopt;
  }
  bool ok = true;
  if (const Json* edits = readList(o, "edits", ok)) {
    for (const auto& e : *edits) {
      if (!e.is_object()) return std::nullopt;
      std::pair<std::string, std::string> edit;
      if (!readString(e, {"old_string"}, edit.first) ||
          !readString(e, {"new_string"}, edit.second)) {
        return std::nullopt;
      }
      in.edits.push_back(std::move(edit));
    }
  }
  if (!ok) return std::nullopt;
  if (const Json* qs = readList(o, "questions", ok)) {
    AskView ask;
    for (const auto& q : *qs) {
      if (!q.is_object()) return std::nullopt;
      AskQuestionView qv;
      if (!readString(q, {"header"}, qv.header) || !readString(q, {"question"}, qv.question) ||
          !readBool(q, "multiSelect", qv.multiSelect)) {
        return std::nullopt;
      }
      if (const Json* opts = readList(q, "options", ok)) {
        for (const auto& op : *opts) {
          if (!op.is_object()) return std::nullopt;
          AskOptionView ov;
          if (!readString(op, {"label"}, ov.label) ||
              !readString(op, {"description"}, ov.description)) {
            return std::nullopt;
          }
          qv.options.push_back(std::move(ov));
        }
      }
      if (!ok) return std::nullopt;
      ask.questions.push_back(std::move(qv));
    }
    in.ask = std::move(ask);
  }
  if (!ok) return std::nullopt;
  return in;
}

std::string cutDiff(std::string d) {
  if (d.size() <= kMaxViewDiff) return d;
  return std::string(base::utf8::CutBytes(d, kMaxViewDiff));
}

// Tools not named here get a summary alone, without their input. With no differ, or without the
// function a tool needs, diff stays empty and PermissionViewJSON leaves it out.
PermissionView permissionViewFor(std::string_view tool, const ToolInput& in, const Differ* differ) {
  PermissionView v;
  v.tool = std::string(tool);
  // The variable hides the namespace of the same name, yet base:: still works, since a name before
  // :: is looked up only among namespaces and types.
  const std::string base = base::BaseName(in.file);
  if (tool == "Bash") {
    v.summary = "Run: " + in.command;
    v.command = in.command;
    v.description = in.description;
  } else if (tool == "Edit") {
    v.summary = "Edit " + base;
    v.file = in.file;
    if (differ && differ->unified)
      v.diff = cutDiff(differ->unified(in.file, in.old_text, in.new_text));
  } else if (tool == "MultiEdit") {
    v.summary = "Edit " + base;
    v.file = in.file;
    if (differ && differ->multi_edit) v.diff = cutDiff(differ->multi_edit(in.file, in.edits));
  } else if (tool == "Write") {
    v.summary = "Write " + base;
    v.file = in.file;
    if (differ && differ->write) v.diff = cutDiff(differ->write(in.file, in.content));
  } else {
    v.summary = "Use " + std::string(tool);
  }
  return v;
}

// Each piece with its length in front, so that no two inputs give one key.
void keyPart(std::string& key, std::string_view part) {
  // The parts ab and c give 2:ab1:c, while a and bc give 1:a2:bc.
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// A waiting pane's views are built again for every state push while it
// waits, and a diff of two long texts fills a table of lines squared: the
// last few diffs are kept and given again for the same texts.
std::string remembered(std::string key, const std::function<std::string()>& make) {
  constexpr size_t kKept = 8;
  static std::mutex mu;
  static std::map<std::string, std::string> kept;
  {
    std::lock_guard lock(mu);
    // The copy is made while the lock is held, so a clear on another thread cannot destroy the
    // text being returned.
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  // Made without the lock, so a slow diff does not hold up other callers. Two threads may make the
  // same one; emplace then keeps the first, and each returns its own.
  std::string diff = make();
  std::lock_guard lock(mu);
  // Everything goes at once when full: the ninth diff clears the eight and is then kept alone.
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(std::move(key), diff);
  return diff;
}

}  // namespace

const Differ& ConversationDiffer() {
  namespace tr = session::transcript;
  static const Differ differ{
      .unified =
          [](std::string_view file, std::string_view before, std::string_view after) {
            std::string key = "edit";
            for (std::string_view part : {file, before, after}) keyPart(key, part);
            // Capturing by reference is enough, as remembered runs the function before it returns
            // and does not store it.
            return remembered(std::move(key), [&] { return tr::EditDiff(file, before, after); });
          },
      .multi_edit =
          [](std::string_view file, const std::vector<std::pair<std::string, std::string>>& edits) {
            std::string key = "edits";
            keyPart(key, file);
            for (const auto& [before, after] : edits) {
              keyPart(key, before);
              keyPart(key, after);
            }
            return remembered(std::move(key), [&] {
              std::vector<tr::EditPair> pairs;
              pairs.reserve(edits.size());
              for (const auto& [before, after] : edits) pairs.push_back({before, after});
              return tr::MultiEditDiff(file, pairs);
            });
          },
      .write =
          [](std::string_view file, std::string_view content) {
            std::string key = "write";
            keyPart(key, file);
            keyPart(key, content);
            return remembered(std::move(key), [&] { return tr::WriteDiff(file, content); });
          },
  };
  return differ;
}

// Both views stay unset when tool or input is empty or the input cannot be read. AskUserQuestion
// never falls back to a permission view, even with no questions in it.
WaitingViews waitingViews(std::string_view tool, std::string_view input, const Differ* differ) {
  WaitingViews out;
  if (tool.empty() || input.empty()) return out;
  auto in = parseToolInput(input);
  if (!in) return out;
  if (tool == "AskUserQuestion") {
    if (in->ask && !in->ask->questions.empty()) out.ask = std::move(in->ask);
    return out;
  }
  out.permission = permissionViewFor(tool, *in, differ);
  return out;
}

std::string AskViewJSON(const AskView& v) {
  Json qs = Json::array();
  for (const auto& q : v.questions) {
    Json jq = Json::object();
    if (!q.header.empty()) jq["header"] = q.header;
    // question, label and options are written even when empty; the other keys are left out, so a
    // reader has to take a missing multiSelect as false.
    jq["question"] = q.question;
    if (q.multiSelect) jq["multiSelect"] = true;
    Json opts = Json::array();
    for (const auto& o : q.options) {
      Json jo = Json::object();
      jo["label"] = o.label;
      if (!o.description.empty()) jo["description"] = o.description;
      opts.push_back(std::move(jo));
    }
    jq["options"] = std::move(opts);
    qs.push_back(std::move(jq));
  }
  Json j = Json::object();
  j["questions"] = std::move(qs);
  return base::Marshal(j, {.indent = ""});
}

std::string PermissionViewJSON(const PermissionView& v) {
  Json j = Json::object();
  const auto put = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  put("tool", v.tool);
  put("summary", v.summary);
  put("command", v.command);
  put("description", v.description);
  put("file", v.file);
  put("diff", v.diff);
  // Written even when empty, unlike the text fields; permissionViewFor adds no options itself.
  Json opts = Json::array();
  for (const auto& o : v.options) {
    Json jo = Json::object();
    jo["id"] = o.id;
    jo["name"] = o.name;
    jo["kind"] = o.kind;
    opts.push_back(std::move(jo));
  }
  j["options"] = std::move(opts);
  if (v.redacted) j["redacted"] = true;
  return base::Marshal(j, {.indent = ""});
}

std::string cleanForNotice(std::string_view s) {
  std::string mapped;
  mapped.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(s.substr(i), &n);
    if (n == 0) n = 1;
    // Control characters and U+FFFD become spaces, so a line break in the text cannot split a
    // notice or a log line; joining the fields then closes up runs of spaces.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0xFFFD) {
      mapped.push_back(' ');
    } else {
      mapped.append(s.substr(i, n));
    }
    i += n;
  }
  std::string out = base::Join(base::Fields(mapped), " ");
  // The dots come on top of the 200 bytes, so the result can reach 203.
  if (out.size() > 200) out = std::string(base::utf8::CutBytes(out, 200)) + "...";
  return out;
}

std::string permissionFieldsMissing(const PermissionAnswerRequest& r) {
  // A card_seq of 0 counts as missing; req is not checked.
  if (r.pane.empty() || r.card_seq == 0 || r.request_id.empty() || r.option_id.empty()) {
    return std::string(kPermissionIncomplete);
  }
  return "";
}

std::string answerPermission(StructuredPane* pane, const PermissionAnswerRequest& r,
                             const std::function<void(const std::string&)>& log) {
  if (!pane) return "That pane is not a structured agent pane";
  auto card = pane->PendingPermission();
  if (!card) return "That pane is not waiting for an answer";
  // Both must match, since the pane may by now hold a later card than the one the window showed.
  if (card->Seq != r.card_seq || card->RequestID != r.request_id) {
    return "That request has already been answered or has ended";
  }
  const PermissionCard::Option* chosen = nullptr;
  for (const auto& o : card->Options) {
    if (o.ID == r.option_id) {
      chosen = &o;
      break;
    }
  }
  if (!chosen) return "That is not one of the options offered";
  const std::string kind = chosen->Kind;
  // The request can end between the check above and this call, so that case gives the same text as
  // a stale card.
  if (auto st = pane->AnswerPermission(r.card_seq, r.request_id, r.option_id); !st) {
    if (base::Is(st.error(), kErrPermissionNotWaiting)) {
      return "That request has already been answered or has ended";
    }
    return "The answer could not be given: " + cleanForNotice(st.error().Text());
  }
  // Only an accepted answer is logged, and the ids are cleaned first since they come from the
  // request.
  if (log) {
    log(fmt::format("permission answered: pane {} card {} request {} option {} ({})",
                    cleanForNotice(r.pane), r.card_seq, cleanForNotice(r.request_id),
                    cleanForNotice(r.option_id), kind));
  }
  return "";
}

std::string PermissionAnswerJSON(const PermissionAnswerRequest& r, std::string_view error) {
  Json j = Json::object();
  j["type"] = "permissionAnswer";
  // The request's own numbers and ids are echoed so that the window can match the reply to its
  // answer.
  j["req"] = r.req;
  j["id"] = r.pane;
  j["cardSeq"] = r.card_seq;
  j["requestId"] = r.request_id;
  j["ok"] = error.empty();
  if (!error.empty()) j["error"] = std::string(error);
  return base::Marshal(j, {.indent = ""});
}

}  // namespace quillmoor::server
