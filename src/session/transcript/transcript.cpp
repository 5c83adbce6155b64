// The records' JSON forms and the choice of reader for an agent.

#include "session/transcript/transcript.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/catalog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/chat.h"
#include "session/transcript/claude.h"

namespace quillmoor::session::transcript {

namespace {

void putString(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Zero stands for unset here. A count that must tell zero from absent belongs in an optional and
// goes through putOptional.
void putInt(base::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putOptional(base::Json& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = *v;  // a value that is there is written, zero too
}

// The local static is built on the first call, with thread-safe initialisation, and keeps one
// address from then on. All relies on that: it recognises this reader by comparing addresses, so
// returning a fresh object here would break its listing of shared homes.
const Claude& claudeReader() {
  static const Claude reader;
  return reader;
}

const Chat& chatReader() {
  static const Chat reader;
  return reader;
}

const Null& nullReader() {
  static const Null reader;
  return reader;
}

// The readers by the program name an agent is known by.
const Reader* registered(std::string_view program) {
  // The comparison is exact, so the caller has to pass a name already in lower case and without an
  // ending.
  if (program == "claude") return &claudeReader();
  return nullptr;
}

// The name an agent's program is known by: its id when it names no program,
// else the program path's last element in lower case without a Windows
// ending.
std::string program(const agent::Spec& spec) {
  // The id comes back as it stands, without lower-casing, so with no program the id "claude" finds
  // its reader and "Claude" does not.
  if (spec.Exe.empty()) return spec.ID;
  std::string name = spec.Exe;
  // Both separators count on every platform: "C:\tools\Claude.EXE" is cut to "Claude.EXE", then
  // becomes "claude.exe" and at last "claude".
  if (size_t at = name.find_last_of("/\\"); at != std::string::npos) name = name.substr(at + 1);
  name = base::utf8::ToLower(name);
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".com", ".ps1"}) {
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the ending. At most one ending goes: "claude.cmd.exe" becomes "claude.cmd".
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  return name;
}

}  // namespace

base::Json EntryJSON(const Entry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["kind"] = e.Kind;
  j["ts"] = e.Ts;
  putString(j, "text", e.Text);
  putString(j, "markdown", e.Markdown);
  putInt(j, "chars", e.Chars);
  putOptional(j, "seconds", e.Seconds);
  putString(j, "name", e.Name);
  putString(j, "label", e.Label);
  putString(j, "status", e.Status);
  putString(j, "summary", e.Summary);
  putString(j, "diff", e.Diff);
  if (e.HasDetail) j["hasDetail"] = true;
  putString(j, "description", e.Description);
  putString(j, "report", e.Report);
  putOptional(j, "turns", e.Turns);
  putString(j, "mediaType", e.MediaType);
  putInt(j, "bytes", e.Bytes);
  putInt(j, "width", e.Width);
  putInt(j, "height", e.Height);
  return j;
}

base::Json DetailJSON(const Detail& d) {
  base::Json j = base::Json::object();
  putString(j, "text", d.Text);
  putString(j, "diff", d.Diff);
  if (!d.Entries.empty()) {
    base::Json list = base::Json::array();
    for (const auto& e : d.Entries) list.push_back(EntryJSON(e));
    j["entries"] = std::move(list);
  }
  putString(j, "data", d.Data);
  return j;
}

bool ExportUsage::Same(const ExportUsage& o) const {
  return InputTokens == o.InputTokens && OutputTokens == o.OutputTokens &&
         CacheCreationInputTokens == o.CacheCreationInputTokens &&
         CacheReadInputTokens == o.CacheReadInputTokens;
}

const Reader& For(const agent::Spec& spec) {
  // The capability is tested before the runner, so an "api" agent without it gets the null reader
  // too.
  if (!spec.Caps.Transcript) return nullReader();
  // The built-in chat agent keeps its conversations in the state directory,
  // whatever its program is called.
  if (spec.Runner == agent::kRunnerAPI) return chatReader();
  if (const Reader* r = registered(program(spec))) return *r;
  return nullReader();
}

std::unique_ptr<Stream> StreamFor(const agent::Spec& spec, const std::string& id) {
  // Streamer is no base of Reader, so this is a cross-cast on the reader's real type. The pointer
  // form gives null, rather than throwing, for a reader that is no Streamer.
  const auto* s = dynamic_cast<const Streamer*>(&For(spec));
  if (s == nullptr) return nullptr;
  return s->OpenStream(spec, id);
}

const Exporter* ExporterFor(const agent::Spec& spec) {
  // The result points into one of the static readers, so the caller must not delete it and may
  // keep it.
  return dynamic_cast<const Exporter*>(&For(spec));
}

std::pair<std::vector<Conversation>, base::Error> All(const std::vector<agent::Spec>& specs,
                                                      const std::string& folder) {
  std::vector<Conversation> out;
  base::Error first;
  std::vector<std::string> homes;
  std::vector<const agent::Spec*> chats;
  for (const auto& spec : specs) {
    const Reader& r = For(spec);
    if (&r == &chatReader()) {
      // One listing of the chats folder serves every chat agent.
      chats.push_back(&spec);
      continue;
    }
    if (&r == &claudeReader()) {
      // Several agents may run Claude Code on one home: it is listed once.
      std::string home = base::CleanPath(ClaudeHomeFor(spec));
      if (std::find(homes.begin(), homes.end(), home) != homes.end()) continue;
      // The home is noted before it is read, so one that fails is not tried again for the next
      // agent.
      homes.push_back(home);
    }
    auto list = r.Conversations(spec, folder);
    if (!list) {
      // Later errors are dropped, and a failing agent does not keep the others from being listed.
      if (first.ok()) first = list.error();
      continue;
    }
    std::move(list->begin(), list->end(), std::back_inserter(out));
  }
  // This waits until the loop is over because heldBy chooses among all the chat agents.
  if (!chats.empty()) {
    if (auto rows = chatRows(folder)) {
      for (auto& row : *rows) {
        row.conversation.Agent = heldBy(chats, row.agent, row.model).ID;
        out.push_back(std::move(row.conversation));
      }
    } else if (first.ok()) {
      first = rows.error();
    }
  }
  // Times 3000, 2000, 2000 with ids "c", "b", "a" come out as "c", "a", "b". Rows equal in both
  // time and id keep the order they were collected in, which a plain sort would not promise.
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    if (a.Modified != b.Modified) return a.Modified > b.Modified;
    return a.ID < b.ID;
  });
  return {std::move(out), std::move(first)};
}

bool Exists(const agent::Spec& spec, const std::string& id) {
  if (!spec.Caps.Resume) return false;
  std::string path = For(spec).Path(spec, id);
  // An empty path means the reader knows no file for the id, so there is nothing to stat.
  if (path.empty()) return false;
  auto st = base::Stat(path);
  return st && st->st_size > 0;
}

std::vector<agent::Spec> AgentSpecs() { return agent::Load().Specs; }

}  // namespace quillmoor::session::transcript
