// Tab titles: a short title from the first prompt or a task, the user's own
// name for a tab, and the return to the automatic title.
//
// Prompts arrive on the agent API's threads and only queue a candidate under
// mu; the command loop applies the queue when it next reads the titles.

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

namespace {

// Counted in code points, without the "…" that summarisePrompt adds after a cut.
constexpr size_t kTitleRunes = 28;
constexpr size_t kCutFrom = 19;  // the window where a cut at a space is looked for
// Inclusive: a space at index 27 still counts and leaves 27 code points before it.
constexpr size_t kCutTo = 27;

// The code points of s, each as its bytes.
std::vector<std::string_view> runesOf(std::string_view s) {
  // The views point into the caller's bytes, so s must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    base::utf8::Decode(s.substr(i), &size);
    // A step of at least one byte keeps the loop moving whatever the decoder reports.
    if (size == 0) size = 1;
    out.push_back(s.substr(i, size));
    i += size;
  }
  return out;
}

// The search goes on from where the mark was cut out, so "****" loses both pairs. The mark must
// not be empty, or the loop would not end.
void eraseAll(std::string& s, std::string_view mark) {
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at)) {
    s.erase(at, mark.size());
  }
}

void dropPrefix(std::string& s, std::string_view prefix) {
  if (base::HasPrefix(s, prefix)) s.erase(0, prefix.size());
}

}  // namespace

// A heading needs a space after its hashes: "## Plan" becomes "Plan", while "#hashtag" and a bare
// "##" stay as they are.
std::string unheaded(std::string_view line) {
  std::string s(line);
  size_t hashes = s.find_first_not_of('#');
  if (hashes == std::string::npos) hashes = s.size();
  if (hashes > 0 && hashes < s.size() && s[hashes] == ' ') {
    size_t text = s.find_first_not_of(' ', hashes);
    s = text == std::string::npos ? "" : s.substr(text);
  }
  dropPrefix(s, "**");
  dropPrefix(s, "__");
  return s;
}

// The order of the steps matters, as each looks at the start of what the last one left. "- [ ] add
// **retry**" loses its bullet, then its checkbox, and after the join its stars, giving "add
// retry". Of a fenced block only the fence lines go; the text between them stays.
std::string plainPrompt(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "```") || base::HasPrefix(line, "~~~")) continue;
    line = unheaded(line);
    while (base::HasPrefix(line, ">")) line = base::TrimSpace(std::string_view(line).substr(1));
    for (std::string_view bullet : {"- ", "* ", "• "}) {
      if (base::HasPrefix(line, bullet)) {
        line.erase(0, bullet.size());
        break;
      }
    }
    // The character between the brackets is not looked at, so "[ ] " and "[x] " both go.
    if (line.size() >= 4 && line[0] == '[' && line[2] == ']' && line[3] == ' ') line.erase(0, 4);
    kept.push_back(std::move(line));
  }
  std::string out = base::Join(kept, " ");
  eraseAll(out, "**");
  eraseAll(out, "__");
  return out;
}

// An empty result means that the prompt gives no title, as with one that starts with '/' or '<' or
// has no words left once the marks are gone.
std::string summarisePrompt(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || t[0] == '/' || t[0] == '<') return "";
  std::string words = base::Join(base::Fields(plainPrompt(t)), " ");
  if (words.empty()) return "";
  auto runes = runesOf(words);
  if (runes.size() <= kTitleRunes) return words;
  size_t keep = kTitleRunes;
  // Tries index 27 down to 19 for the last space in the window. In "Fix the flaky test in the
  // payments service please" it is at 25, giving "Fix the flaky test in the…". With no space
  // there, the cut falls after 28 code points, even inside a word.
  for (size_t i = kCutTo + 1; i-- > kCutFrom;) {
    if (runes[i] == " ") {
      keep = i;
      break;
    }
  }
  std::string cut;
  for (size_t i = 0; i < keep; ++i) cut += runes[i];
  return base::TrimSpace(cut) + "…";
}

void Workspace::nameTabAfterPrompt(const std::string& pane, std::string_view prompt) {
  std::string summary = summarisePrompt(prompt);
  // Nothing is queued for such a prompt, so a command like "/compact now" leaves the title open
  // for the next one.
  if (summary.empty()) return;
  {
    std::unique_lock lock(mu_);
    // A newer prompt replaces one still waiting for the same pane.
    pending_titles_[pane] = std::move(summary);
  }
  wake();
}

// Looks under a shared lock first, so that the usual empty queue costs no exclusive one. The swap
// then empties the queue in one step, and the tabs are changed after mu_ is released.
void Workspace::applyPendingTitles() {
  {
    std::shared_lock lock(mu_);
    if (pending_titles_.empty()) return;
  }
  std::map<std::string, std::string> pending;
  {
    std::unique_lock lock(mu_);
    pending.swap(pending_titles_);
  }
  for (auto& [pane, summary] : pending) {
    workspace::Tab* t = tabHoldingPane(pane);
    if (t == nullptr) continue;
    // AutoTitle means that a prompt may still set the title, and the first one to do so closes it.
    // For a tab the user has named, the summary goes to auto_ instead, where UseAutoTitle finds
    // it.
    if (!t->Named && t->AutoTitle) {
      t->Title = summary;
      t->AutoTitle = false;
    } else if (t->Named && t->autoOpen) {
      t->auto_ = summary;
      t->autoOpen = false;
    }
  }
}

void Workspace::NameTab(std::string_view tab, const std::string& title) {
  workspace::Tab* t = Tab(tab);
  if (t == nullptr) return;
  // The automatic title is saved on the first naming only. A second one would otherwise save the
  // user's earlier name as if it were automatic.
  if (!t->Named) {
    t->Named = true;
    t->auto_ = t->Title;
    t->autoOpen = t->AutoTitle;
  }
  t->Title = title;
  t->AutoTitle = false;
}

bool Workspace::UseAutoTitle(std::string_view tab) {
  workspace::Tab* t = Tab(tab);
  if (t == nullptr || !t->Named) return false;
  // With no automatic title saved, a new one is worked out from the tab's panes.
  if (!t->auto_.empty()) {
    t->Title = t->auto_;
    t->AutoTitle = t->autoOpen;
  } else {
    std::tie(t->Title, t->AutoTitle) = freshTitle(*t);
  }
  t->Named = false;
  t->auto_.clear();
  t->autoOpen = false;
  return true;
}

// Builds a one-pane tab that the caller owns and has to place; nullptr if the pane is not found.
std::unique_ptr<workspace::Tab> Workspace::tabHolding(const std::string& pane,
                                                      const std::string& root) {
  auto p = Pane(pane);
  if (!p) return nullptr;
  auto t = std::make_unique<workspace::Tab>();
  t->ID = base::NewUUID();
  t->Root = root;
  t->Tree = layout::NewLeaf(p->ID);
  t->Focus = p->ID;
  std::string task = summarisePrompt(p->Task);
  t->Title = task.empty() ? p->Name : task;
  // Only an agent pane without a usable task waits for a first prompt to title it.
  t->AutoTitle = task.empty() && p->IsAgent();
  return t;
}

// The first agent pane decides, even if a shell comes before it in the tree. The first shell
// counts only when there is no agent, and the root's base name when no pane is found. The second
// value becomes the tab's AutoTitle.
std::pair<std::string, bool> Workspace::freshTitle(const workspace::Tab& t) const {
  PaneRef first_shell;
  if (t.Tree) {
    for (const auto& id : t.Tree->Panes()) {
      auto p = Pane(id);
      if (!p) continue;
      if (p->IsAgent()) {
        std::string s = summarisePrompt(p->Task);
        if (!s.empty()) return {s, false};
        return {p->Name, true};
      }
      if (!first_shell) first_shell = p;
    }
  }
  if (first_shell) {
    std::string s = summarisePrompt(first_shell->Task);
    return {s.empty() ? first_shell->Name : s, false};
  }
  return {base::BaseName(t.Root), false};
}

}  // namespace quillmoor::workspace
