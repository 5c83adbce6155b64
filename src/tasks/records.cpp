/*
 * Holds the rules for the values a task is made of. The parsing and cleaning functions turn typed
 * text into the one form the board keeps, or return an error worded for the person who typed it.
 * The rest answer questions about records: whether a state is open, whose a task is, how an actor
 * or a set of counts reads as a phrase. Nothing here touches the board file, and the only shared
 * data is the fixed list of states.
 */
#include "tasks/records.h"

#include <limits>

#include "base/json.h"
#include "base/utf8.h"
#include "tasks/file_form.h"
#include "team/text.h"

namespace quillmoor::tasks {

namespace utf8 = base::utf8;

namespace {


// Compares against ASCII directly, so neither the locale nor bytes above 127 can make something
// else a digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Code points 0 to 32, 127 to 159, and the line and paragraph separators.
bool badBranchRune(char32_t r) {
  return r <= 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

// Built once on the first call and shared by reference afterwards. The order is also the order in
// which ParseState's error message lists the states.
const std::vector<std::string>& States() {
  static const std::vector<std::string> states = {std::string(kPlanned),    std::string(kAssigned),
                                                  std::string(kInProgress), std::string(kInReview),
                                                  std::string(kDone),       std::string(kBlocked),
                                                  std::string(kCancelled)};
  return states;
}

// Anything but the two closing states is open, so a blocked task is, and so is a state text that
// is not in the list.
bool IsOpen(std::string_view state) { return state != kDone && state != kCancelled; }

std::string Actor::Label() const {
  // The flag wins over whatever name and role the record carries.
  if (User) return "the user (at the window)";
  std::string name = team::PlainText(Name, 64);
  if (name.empty()) name = "unknown";
  if (Role.empty()) return name;
  return fmt::format("{} ({})", name, team::PlainText(Role, 64));
}

// Pane stays empty, so IsMine is false for this actor on every task.
Actor UserActor() {
  Actor a;
  a.Name = "the user";
  a.User = true;
  return a;
}

bool IsMine(const Task& t, const Actor& a) {
  if (a.Pane.empty()) return false;
  // A pane owner settles the matter: another pane with the same role does not own the task. The
  // role counts only while no pane is set, and an empty role matches nobody.
  if (!t.OwnerPane.empty()) return t.OwnerPane == a.Pane;
  return !t.OwnerRole.empty() && t.OwnerRole == a.Role;
}

std::string Counts::Phrase() const {
  if (Total == 0) return "the board has no open tasks";
  auto tasks = [](int n, std::string_view words) {
    if (n == 1) return fmt::format("1 task {}", words);
    return fmt::format("{} tasks {}", n, words);
  };
  std::vector<std::string> parts;
  // Mine includes the unclaimed tasks, so they are taken out here to avoid naming them twice. Mine
  // 3, Unclaimed 1 and MineActive 1 give "2 tasks assigned to you (1 in progress), 1 task for your
  // role, not claimed yet".
  int own = Mine - Unclaimed;
  if (own > 0) {
    std::string part = tasks(own, "assigned to you");
    if (MineActive > 0) part += fmt::format(" ({} in progress)", MineActive);
    parts.push_back(std::move(part));
  }
  if (Unclaimed > 0) {
    parts.push_back(tasks(Unclaimed, Mine == Unclaimed ? "for your role, none claimed yet"
                                                       : "for your role, not claimed yet"));
  }
  if (InReview > 0) parts.push_back(fmt::format("{} in review", InReview));
  if (Unassigned > 0) parts.push_back(fmt::format("{} planned and not assigned", Unassigned));
  // Reached when open tasks exist but none falls in a group above, for instance when they all
  // belong to others.
  if (parts.empty()) return fmt::format("{} open, none assigned to you or in review", Total);
  return base::Join(parts, ", ");
}

std::string quoteFolded(std::string_view text) { return base::Quote(team::PlainText(text, 64)); }

base::Result<State> ParseState(std::string_view text) {
  std::string s = utf8::ToLower(base::TrimSpace(text));
  for (char& c : s) {
    // Separators are swapped one by one, not collapsed: " In_Review " becomes "in-review", but two
    // inner spaces become two hyphens.
    if (c == '_' || c == ' ') c = '-';
  }
  if (s == "canceled") s = kCancelled;
  if (s == "inreview") s = kInReview;
  if (s == "inprogress") s = kInProgress;
  for (const auto& st : States()) {
    if (s == st) return st;
  }
  return base::Unexpected(base::Errorf("{} is not a task state; the states are {}",
                                       base::Quote(text), base::Join(States(), ", ")));
}

base::Result<std::string> ParseID(std::string_view text) {
  std::string s = base::TrimSpace(text);
  std::string_view rest = s;
  // Both prefixes are optional but must come in this order: "T12", "#12" and "t#012" all give T12,
  // while "#T12" is refused.
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == 't')) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '#') rest.remove_prefix(1);
  // Nine digits at most keep the sum below far from overflow. Leading zeros count towards the
  // nine.
  bool digits = !rest.empty() && rest.size() <= 9;
  for (char c : rest) digits = digits && isDigit(c);
  if (!digits) {
    return base::Unexpected(
        base::Errorf("{} is not a task id; ids look like T3, and `quillmoor task list` shows them",
                     quoteFolded(text)));
  }
  int64_t n = 0;
  for (char c : rest) n = n * 10 + (c - '0');
  if (n == 0) return base::Unexpected(base::Errorf("{} is not a task id", quoteFolded(text)));
  return fmt::format("T{}", n);
}

// Returns 0 for text without a number, so callers cannot tell that from an id whose number is 0.
int64_t idNumber(std::string_view id) {
  if (id.size() > 1 && id[0] == 'T') id.remove_prefix(1);
  // Read as a whole decimal integer with an optional sign, as the ids other
  // versions wrote are read; anything else has no number.
  bool negative = false;
  if (!id.empty() && (id[0] == '+' || id[0] == '-')) {
    negative = id[0] == '-';
    id.remove_prefix(1);
  }
  if (id.empty()) return 0;
  int64_t n = 0;
  for (char c : id) {
    if (!isDigit(c)) return 0;
    // Tests before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit of 7 just fits the maximum and 8 returns 0.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

base::Result<std::string> CleanRole(std::string_view text) {
  std::string s = utf8::ToLower(base::TrimSpace(text));
  bool ok = !s.empty() && s.size() <= 32;
  for (size_t i = 0; ok && i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || isDigit(c);
    // Hyphen and underscore may not come first. Other bytes fail, so an accepted role is plain
    // ASCII and its 32 bytes are 32 characters.
    ok = alnum || (i > 0 && (c == '_' || c == '-'));
  }
  if (!ok) return base::Unexpected(base::Errorf("{} is not a role id", quoteFolded(text)));
  return s;
}

base::Result<std::string> CleanTitle(std::string_view text) {
  // Bounds the raw input before any folding; the real limit is applied to the folded title below.
  if (utf8::RuneCount(text) > kMaxTitleInputRunes) {
    return base::Unexpected(
        base::Errorf("the title is far over the limit of {} characters", kMaxTitleRunes));
  }
  // One character more than allowed is kept, so that a title over the limit still measures as too
  // long instead of being cut to fit and accepted.
  std::string title = team::PlainText(text, kMaxTitleRunes + 1);
  if (title.empty()) return fail("the title is empty");
  if (utf8::RuneCount(title) > kMaxTitleRunes) {
    return base::Unexpected(base::Errorf(
        "the title is longer than {} characters; put the detail in the body", kMaxTitleRunes));
  }
  return title;
}

// An empty body is allowed, unlike an empty title or note. The limit is in bytes and applies after
// trimming.
base::Result<std::string> CleanBody(std::string_view text) {
  std::string body = base::TrimSpace(text);
  if (body.size() > kMaxBodyBytes) {
    return base::Unexpected(base::Errorf(
        "the body is {} bytes and the limit is {}; write the detail to a file and put its path in "
        "the body",
        body.size(), kMaxBodyBytes));
  }
  return body;
}

base::Result<std::string> CleanNote(std::string_view text) {
  std::string note = base::TrimSpace(text);
  if (note.empty()) return fail("the note is empty");
  if (note.size() > kMaxNoteBytes) {
    return base::Unexpected(base::Errorf(
        "the note is {} bytes and the limit is {}; write the detail to a file and put its path in "
        "the note",
        note.size(), kMaxNoteBytes));
  }
  return note;
}

base::Result<std::string> CleanBranch(std::string_view text) {
  std::string branch = base::TrimSpace(text);
  if (branch.empty()) return fail("the branch name is empty");
  if (branch.size() > kMaxBranchBytes) {
    return base::Unexpected(base::Errorf("the branch name is {} bytes and the limit is {}",
                                         branch.size(), kMaxBranchBytes));
  }
  // Steps by whole code points, not bytes: "À" is the bytes C3 80, and 80 read alone would fall in
  // the refused control range.
  for (size_t i = 0; i < branch.size();) {
    size_t n = 0;
    char32_t r = utf8::Decode(std::string_view(branch).substr(i), &n);
    i += n;
    if (badBranchRune(r)) {
      return base::Unexpected(base::Errorf(
          "{} is not a branch name: it has white space or a control character", quoteFolded(text)));
    }
  }
  return branch;
}

// The compact counterpart of the board file's task form, with the same keys, which DecodeTask can
// read back.
std::string TaskJSON(const Task& t) { return base::MarshalCompact(taskToJson(t)); }

}  // namespace quillmoor::tasks
