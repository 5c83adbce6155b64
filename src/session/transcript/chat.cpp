// The chat agent's transcripts: finding a session's file, listing a folder's
// sessions and the last replies of one.

#include "session/transcript/chat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "session/transcript/internal.h"
#include "store/store.h"

namespace quillmoor::session::transcript {

namespace {

// Bounds the parsing of each file: a transcript whose first 200 lines record no working directory
// is not listed.
constexpr int kChatHeadLines = 200;
constexpr std::string_view kNoChatPrompt = "(no prompt recorded)";

// The members of a transcript line that listing and replies read; false when
// the line is not an object of them.
struct ChatLine {
  std::string type, text, cwd, model, agent;
};

// Text that does not parse gives false as well. On false some members may already be filled, so
// callers pass a fresh ChatLine for each line and drop it.
bool decodeChatLine(std::string_view text, ChatLine* l) {
  auto v = base::Parse(text);
  if (!v || !v->is_object()) return false;
  return base::GetString(*v, "type", l->type) && base::GetString(*v, "text", l->text) &&
         base::GetString(*v, "cwd", l->cwd) && base::GetString(*v, "model", l->model) &&
         base::GetString(*v, "agent", l->agent);
}

// What the head of one transcript says, and its line count; none when it is
// not a session of the folder.
std::optional<chatRow> describeChat(const std::string& path, const std::string& folder) {
  auto file = base::OpenRegular(path);
  if (!file) return std::nullopt;
  FdSource src(file->fd.get(), file->size(), base::Deadline(kReadTime));
  CountingReader counted(src);
  chatRow row;
  std::string cwd;
  {
    // The reader lives only in this block, so it is gone before the rest of the file is drained
    // through counted.
    auto r = newTranscriptReader(counted);
    std::string_view line;
    for (int n = 0; n < kChatHeadLines && r->next(&line); ++n) {
      ChatLine l;
      if (decodeChatLine(line, &l)) {
        // The first directory recorded decides alone whether the session belongs to the folder;
        // later ones are not compared.
        if (cwd.empty() && !l.cwd.empty()) {
          if (!sameDir(l.cwd, folder)) return std::nullopt;
          cwd = l.cwd;
        }
        if (row.model.empty()) row.model = l.model;
        if (row.agent.empty()) row.agent = l.agent;
        // While firstPrompt gives nothing for a user line, the next user line gets its turn.
        if (row.conversation.Summary.empty() && l.type == "user") {
          row.conversation.Summary = firstPrompt(l.text);
        }
      }
      // The agent is not waited for: it comes from the lines read up to here, and heldBy can go by
      // the model when it is empty.
      if (!row.conversation.Summary.empty() && !cwd.empty() && !row.model.empty()) break;
    }
  }
  if (cwd.empty()) return std::nullopt;
  // The loop may have stopped early, so the remaining bytes must pass through counted before its
  // count covers the whole file.
  drain(counted);
  // Counts lines of every type, with an unterminated last one included: "a\nb\n" has 2 newlines
  // and gives 2, "a\nb" has 1 and gives 1 + 1 = 2.
  row.conversation.Messages = counted.newlines() + (counted.last() != '\n' ? 1 : 0);
  if (row.conversation.Summary.empty()) row.conversation.Summary = kNoChatPrompt;
  return row;
}

// A conversation id that can be a file name of its own.
bool plainChatID(const std::string& id) {
  // An id of ".." passes, but Path appends the extension, which makes it the plain file name
  // "...jsonl".
  return !id.empty() && id.find_first_of("/\\") == std::string::npos;
}

}  // namespace

base::Result<std::string> chatsDir() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return base::JoinPath(*dir, "chats");
}

base::Result<std::vector<chatRow>> chatRows(const std::string& folder) {
  auto dir = chatsDir();
  if (!dir) return base::Unexpected(dir.error());
  auto names = base::ReadDirNames(*dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<chatRow>{};
    return base::Unexpected(base::Errorf("read chats in {}: {}", *dir, names.error()));
  }
  std::vector<chatRow> rows;
  for (const auto& name : *names) {
    std::string id = transcriptID(name);
    if (id.empty()) continue;
    const std::string path = base::JoinPath(*dir, name);
    auto st = base::Stat(path);
    // A file that vanished since the folder was read just drops out. Empty files are left out here
    // as they are in Path, so listing and lookup agree on them.
    if (!st || S_ISDIR(st->st_mode) || st->st_size == 0) continue;
    auto row = describeChat(path, folder);
    if (!row) continue;
    // describeChat fills only what the content tells; the rest comes from the file name, its stat
    // and the caller. Cwd is the caller's spelling of the folder, which sameDir matched with the
    // recorded one.
    row->conversation.ID = id;
    row->conversation.Cwd = folder;
    row->conversation.Modified = base::ModTime(*st);
    row->conversation.Size = st->st_size;
    rows.push_back(std::move(*row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const chatRow& a, const chatRow& b) {
    if (a.conversation.Modified != b.conversation.Modified) {
      return a.conversation.Modified > b.conversation.Modified;
    }
    return a.conversation.ID < b.conversation.ID;
  });
  return rows;
}

const agent::Spec& heldBy(const std::vector<const agent::Spec*>& agents, const std::string& agent,
                          const std::string& model) {
  // The id is looked for in the whole list before any model is, so a later agent with the recorded
  // id wins over an earlier one that offers the model.
  for (const auto* a : agents) {
    if (!agent.empty() && a->ID == agent) return *a;
  }
  for (const auto* a : agents) {
    // Without a recorded model only DefaultModel counts; the continue keeps Models out of the
    // comparison.
    if (model.empty()) {
      if (a->DefaultModel.empty()) return *a;
      continue;
    }
    if (a->DefaultModel == model) return *a;
    for (const auto& m : a->Models) {
      if (m.ID == model) return *a;
    }
  }
  return *agents.front();
}

// Each row of the folder gets the id of the spec passed in, without asking heldBy. Code that must
// tell several chat agents apart needs chatRows, which keeps the recorded model and agent.
base::Result<std::vector<Conversation>> Chat::Conversations(const agent::Spec& spec,
                                                            const std::string& folder) const {
  auto rows = chatRows(folder);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Conversation> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    r.conversation.Agent = spec.ID;
    out.push_back(std::move(r.conversation));
  }
  return out;
}

std::string Chat::Path(const agent::Spec&, const std::string& id) const {
  if (!plainChatID(id)) return "";
  auto dir = chatsDir();
  if (!dir) return "";
  std::string path = base::JoinPath(*dir, id + ".jsonl");
  auto st = base::Stat(path);
  if (!st || st->st_size == 0) return "";
  return path;
}

std::vector<std::string> Chat::Replies(const agent::Spec& spec, const std::string& id,
                                       int n) const {
  if (n < 1) return {};
  const std::string path = Path(spec, id);
  if (path.empty()) return {};
  auto tail = tailLines(path);
  if (!tail) return {};
  Turns turns;
  std::string_view line;
  while ((*tail)->Scan(&line)) {
    ChatLine l;
    if (!decodeChatLine(line, &l)) continue;
    if (l.type == "assistant") {
      // Blank replies never reach turns, so they cannot show up among the replies returned.
      if (std::string said = base::TrimSpace(l.text); !said.empty()) turns.say(std::move(said));
    } else if (l.type == "user") {
      turns.end();
    } else if (l.type == "clear") {
      // Starting over drops what was said before the clear: with reply A, a clear and reply B,
      // asking for 2 gives only B.
      turns = Turns();
    }
  }
  return turns.newest(n);
}

}  // namespace quillmoor::session::transcript
