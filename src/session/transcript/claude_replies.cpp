// One Claude Code conversation by id: its file wherever in the store it lies,
// and its last replies as a person would quote them (what the agent said
// between two prompts, without tool calls, reasoning or subagents).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "session/transcript/claude.h"
#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {

namespace {

// Replies come from this much of the file's end, so a turn that began earlier may lack its first
// texts.
constexpr int64_t kTail = 4 * 1024 * 1024;
constexpr size_t kScanChunk = 64 * 1024;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// An id with a slash or backslash is refused, so the joined path cannot leave the projects folder.
// The same id may lie in several project folders: a file with content beats an empty one, then the
// later modification time wins, and on a tie the first one listed stays.
std::string claudePath(const std::string& home, const std::string& id) {
  if (id.empty() || home.empty() || id.find_first_of("/\\") != std::string::npos) return "";
  const std::string projects = base::JoinPath(home, "projects");
  auto names = base::ReadDirNames(projects);
  if (!names) return "";
  std::string best;
  struct stat best_st {};
  for (const auto& n : *names) {
    std::string cand = base::JoinPath(base::JoinPath(projects, n), id + ".jsonl");
    auto st = base::Stat(cand);
    // Only a file holds a conversation: a pipe or a device by that name would
    // hold whoever reads it.
    if (!st || !S_ISREG(st->st_mode)) continue;
    bool take = best.empty();
    if (!take) {
      // An empty candidate against a filled best matches neither branch, so the best stays however
      // new the candidate is.
      const bool empty_best = best_st.st_size == 0, empty_cand = st->st_size == 0;
      if (empty_best && !empty_cand) {
        take = true;
      } else if (empty_best == empty_cand) {
        // Nanoseconds decide only within the same second: 2000.5 beats 2000.1, and 1999.9 loses to
        // both.
        const auto& a = best_st.st_mtim;
        const auto& b = st->st_mtim;
        take = b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec > a.tv_nsec);
      }
    }
    if (take) {
      best = cand;
      best_st = *st;
    }
  }
  return best;
}

base::Result<std::unique_ptr<TailLines>> TailLines::Open(const std::string& path) {
  auto file = base::OpenRegular(path);
  if (!file) return base::Unexpected(file.error());
  const int64_t size = file->size();
  // The size was taken above, before the descriptor is moved out of file.
  std::unique_ptr<TailLines> t(new TailLines(std::move(file->fd)));
  // What is appended while the tail is read waits for the next reading.
  t->left_ = size;
  if (size > kTail) {
    // One byte more than the tail, so that a line starting exactly at the
    // tail's first byte is kept whole when the partial line before it goes.
    if (::lseek(t->fd_.get(), size - kTail - 1, SEEK_SET) >= 0) {
      // This first Scan throws away everything up to the first newline. If the seek fails, left_
      // keeps the full size and the file is read from its start.
      t->left_ = kTail + 1;
      std::string_view dropped;
      t->Scan(&dropped);
    }
  }
  return t;
}

base::Result<std::unique_ptr<TailLines>> tailLines(const std::string& path) {
  return TailLines::Open(path);
}

// Hands out the next line without its newline or a trailing '\r'. The view points into buf_, so it
// holds only until the next call, which may erase or grow the buffer. After an overlong line
// stopped_ stays set and every later call returns false.
bool TailLines::Scan(std::string_view* line) {
  if (stopped_) return false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    // At the end of the data an unterminated rest counts as a line; without a rest the search
    // falls through and ends.
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      size_t end = nl != std::string::npos ? nl : buf_.size();
      if (end - pos_ > kMaxLine) {
        stopped_ = true;
        return false;
      }
      std::string_view l(buf_.data() + pos_, end - pos_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      pos_ = nl != std::string::npos ? nl + 1 : buf_.size();
      *line = l;
      return true;
    }
    if (eof_) return false;
    if (buf_.size() - pos_ > kMaxLine) {
      // A line longer than any we take ends the reading.
      stopped_ = true;
      return false;
    }
    // Drops the lines already handed out and moves the partial one to the front, so the buffer
    // holds at most about one longest line plus a chunk.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t had = buf_.size();
    buf_.resize(had + kScanChunk);
    FdSource src(fd_.get(), left_, deadline_);
    ssize_t r = src.Read(buf_.data() + had, kScanChunk);
    // Cuts the buffer back to what was really read; a failed read counts as zero bytes.
    buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r > 0) left_ -= r;
    // An error ends the reading just as the end of the file does, and what is held by then still
    // goes out as the last line.
    if (r <= 0) eof_ = true;
  }
}

void Turns::say(std::string text) { open_.push_back(std::move(text)); }

// Joins the texts said since the last prompt into one reply. With nothing said it adds nothing, so
// a turn of tool calls alone leaves no empty reply.
void Turns::end() {
  if (open_.empty()) return;
  std::string joined;
  for (size_t i = 0; i < open_.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += open_[i];
  }
  done_.push_back(std::move(joined));
  open_.clear();
}

// Closes the open turn first, so a reply still being written counts as the newest.
std::vector<std::string> Turns::newest(int n) {
  end();
  std::vector<std::string> out;
  for (auto it = done_.rbegin(); it != done_.rend() && static_cast<int>(out.size()) < n; ++it) {
    out.push_back(*it);
  }
  return out;
}

// Text blocks are trimmed and joined by a blank line; tool calls and thinking fail the type test
// and drop out.
std::string saidText(const base::Json* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return base::TrimSpace(content->get_ref<const std::string&>());
  if (!content->is_array()) return "";
  std::string out;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    std::string type, text;
    if (!base::GetString(block, "type", type) || !base::GetString(block, "text", text)) continue;
    if (type != "text" || blank(text)) continue;
    if (!out.empty()) out += "\n\n";
    out += base::TrimSpace(text);
  }
  return out;
}

// One real text block is enough. A user line that carries only tool results is no prompt, which
// keeps the replies around a tool call in one turn.
bool isPromptContent(const base::Json* content) {
  if (content == nullptr) return false;
  if (content->is_string()) {
    const auto& s = content->get_ref<const std::string&>();
    return !blank(s) && !isSyntheticPrompt(s);
  }
  if (!content->is_array()) return false;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    std::string type, text;
    if (!base::GetString(block, "type", type) || !base::GetString(block, "text", text)) continue;
    if (type == "text" && !blank(text) && !isSyntheticPrompt(text)) return true;
  }
  return false;
}

// Feeds the tail line by line to Turns: a real prompt closes a turn, assistant text adds to it.
// Any failure gives an empty list, and a line that does not parse or has a member of the wrong
// type is passed over.
std::vector<std::string> claudeReplies(const std::string& home, const std::string& id, int n) {
  if (id.empty() || n < 1) return {};
  const std::string path = claudePath(home, id);
  if (path.empty()) return {};
  auto tail = tailLines(path);
  if (!tail) return {};
  Turns turns;
  std::string_view line;
  while ((*tail)->Scan(&line)) {
    auto v = base::Parse(line);
    if (!v || !v->is_object()) continue;
    std::string type;
    bool side = false, meta = false;
    if (!base::GetString(*v, "type", type) || !base::GetBool(*v, "isSidechain", side) ||
        !base::GetBool(*v, "isMeta", meta)) {
      continue;
    }
    // Skipped before the type is looked at, so a subagent's or meta prompt cannot split the main
    // agent's turn.
    if (side || meta) continue;
    const base::Json* msg = base::Find(*v, "message");
    if (msg != nullptr && !msg->is_null() && !msg->is_object()) continue;
    const base::Json* content =
        msg != nullptr && msg->is_object() ? base::Find(*msg, "content") : nullptr;
    if (type == "user") {
      if (isPromptContent(content)) turns.end();
    } else if (type == "assistant") {
      if (std::string said = saidText(content); !said.empty()) turns.say(std::move(said));
    }
  }
  return turns.newest(n);
}

// The folder comes from the agent's own env, so two agents with different settings look the same
// id up in different stores.
std::string Claude::Path(const agent::Spec& spec, const std::string& id) const {
  return claudePath(ClaudeHomeFor(spec), id);
}

std::vector<std::string> Claude::Replies(const agent::Spec& spec, const std::string& id,
                                         int n) const {
  return claudeReplies(ClaudeHomeFor(spec), id, n);
}

}  // namespace quillmoor::session::transcript
