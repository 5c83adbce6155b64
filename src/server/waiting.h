// What a waiting agent wants, as the windows show it, and the answer to a
// structured pane's permission card.
//
// waitingViews turns the tool name and tool input recorded for a waiting
// pane into a question view (Claude Code's AskUserQuestion) or a permission
// view (the tool with its command, file and diff); the snapshot, the agents
// overview and the team graph show them. answerPermission checks a window's
// answer against the card a structured pane waits on and passes it to the
// pane's runtime; it runs on the command loop, so the card cannot change
// between the check and the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "session/transcript/transcript.h"

namespace quillmoor::server {

struct AskOptionView {
  std::string label;
  std::string description;  // omitted when empty
};

struct AskQuestionView {
  std::string header;  // omitted when empty
  std::string question;
  bool multiSelect = false;  // omitted when false
  std::vector<AskOptionView> options;
};

struct AskView {
  std::vector<AskQuestionView> questions;
};

struct PermissionOptionView {
  std::string id;
  std::string name;
  std::string kind;
};

struct PermissionView {
  std::string tool, summary, command, description, file, diff;  // each omitted when empty
  std::vector<PermissionOptionView> options;                    // always written
  bool redacted = false;  // set on the copy a relay window receives
};

// The diffs a permission view shows, made by the conversation viewer.
struct Differ {
  // A unified diff of two texts of one file.
  std::function<std::string(std::string_view file, std::string_view before, std::string_view after)>
      unified;
  // The unified diffs of a list of edits of one file, one after another.
  std::function<std::string(std::string_view file,
                            const std::vector<std::pair<std::string, std::string>>& edits)>
      multi_edit;
  // Writing content to a file, as added lines.
  std::function<std::string(std::string_view file, std::string_view content)> write;
};

// The differ of the conversation viewer, which the state's permission views
// use: one hunk with three lines of context, made from the texts alone.
const Differ& ConversationDiffer();

// The longest diff a view carries.
inline constexpr size_t kMaxViewDiff = 65536;

struct WaitingViews {
  std::optional<AskView> ask;
  std::optional<PermissionView> permission;
};

// Neither view for an empty tool or input, or an input that is not a JSON
// object of the recorded form. A null or partial differ leaves diffs out.
WaitingViews waitingViews(std::string_view tool, std::string_view input,
                          const Differ* differ = nullptr);

// The JSON forms of the views, keys in the order the windows read them.
std::string AskViewJSON(const AskView& v);
std::string PermissionViewJSON(const PermissionView& v);

// Text made safe for a one-line notice: control characters (C0, DEL, C1) and
// U+FFFD become spaces, white-space runs fold to one space, the ends are
// trimmed, and over 200 bytes the text is cut on a character boundary and
// "..." added.
std::string cleanForNotice(std::string_view s);

// ---- Permission answers ----

// The card a structured pane waits on.
struct PermissionCard {
  uint64_t Seq = 0;
  std::string RequestID;
  struct Option {
    std::string ID, Name, Kind;
  };
  std::vector<Option> Options;
};

// Answering a card that no longer waits gives this error (by identity).
extern const base::Error kErrPermissionNotWaiting;

// What a structured pane's drawer shows (the runtime's snapshot, with the
// entries of the pane's earlier sessions in front).
struct StructuredView {
  std::string Phase, Status, Activity, Err;
  int Queued = 0;
  struct SetupView {
    std::string Kind, Message, Fix;
  };
  std::optional<SetupView> Setup;
  std::vector<session::transcript::Entry> Entries;
  struct PlanRow {
    std::string Content, Priority, Status;
  };
  std::vector<PlanRow> Plan;
  struct CardView {
    uint64_t Seq = 0;
    std::string RequestID, Tool, Kind, Summary, File, Command;
    std::vector<PermissionCard::Option> Options;
  };
  std::optional<CardView> Card;
  int64_t Used = 0, Size = 0;
  double Cost = 0;
  std::string Currency;
};

// Cancelling a structured pane whose agent does not run gives this error (by
// identity).
extern const base::Error kErrNothingRunning;

// A structured pane's runtime as the windows see it: its permission card and
// the answer to it, its drawer, an entry's full detail, and stopping a turn.
class StructuredPane {
 public:
  virtual ~StructuredPane() = default;
  virtual std::optional<PermissionCard> PendingPermission() = 0;
  virtual base::Status AnswerPermission(uint64_t seq, const std::string& request_id,
                                        const std::string& option_id) = 0;
  virtual StructuredView View() { return {}; }
  virtual std::optional<session::transcript::Detail> EntryDetail(std::string_view) {
    return std::nullopt;
  }
  virtual base::Status CancelTurn() { return base::Unexpected(kErrNothingRunning); }
};

struct PermissionAnswerRequest {
  std::string req;  // the window's own request id, echoed
  std::string pane;
  uint64_t card_seq = 0;
  std::string request_id;
  std::string option_id;
};

inline constexpr std::string_view kPermissionRelayRefusal =
    "A structured agent's permission request is answered on the machine Quillmoor runs on, not "
    "from a window reached through the relay";
inline constexpr std::string_view kPermissionIncomplete =
    "The answer needs a pane, a card number, a request id and an option id";

// The refusal of an incomplete answer, checked before the loop; empty when
// every field is there.
std::string permissionFieldsMissing(const PermissionAnswerRequest& r);

// On the command loop: checks the answer against the pane's pending card and
// gives it. Returns the refusal text, or empty on success (the answered line
// goes to log, without its prefix).
std::string answerPermission(StructuredPane* pane, const PermissionAnswerRequest& r,
                             const std::function<void(const std::string& line)>& log);

// The permissionAnswer message: ok when error is empty.
std::string PermissionAnswerJSON(const PermissionAnswerRequest& r, std::string_view error);

}  // namespace quillmoor::server
