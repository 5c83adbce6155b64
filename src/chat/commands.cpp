// The slash commands the session handles itself, the replay of a resumed
// conversation, and the choice of a model from the agent's list or the
// endpoint's.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "chat/session_impl.h"

namespace quillmoor::chat {

namespace {

using namespace std::chrono_literals;

// Used only to suggest a name for a mistyped command. The dispatch in command has its own chain of
// names, so a new command has to be added in both places, and in help.
constexpr std::string_view kNames[] = {"exit",    "quit",  "help",  "model",  "output",
                                       "history", "retry", "clear", "status", "forget"};

// Caps the model lists printed by matchModel and chooseModel; both then say how many entries were
// left out.
constexpr size_t kMaxShown = 40;

// A whole number, or nothing.
std::optional<int64_t> wholeNumber(const std::string& s) {
  // Only the form is checked here. Callers check the range themselves, and each of them refuses
  // values below 1.
  int64_t n = 0;
  if (s.empty() || !base::ParseInt(s, &n)) return std::nullopt;
  return n;
}

bool holds(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The entries after the last "clear".
std::vector<Entry> sinceClear(std::vector<Entry> all) {
  // Searching from the end finds the latest clear, and the entry itself is erased with all before
  // it: a clear at index 4 is found at i = 5, and five entries go. With no clear the list comes
  // back whole.
  for (size_t i = all.size(); i > 0; --i) {
    if (all[i - 1].type == kEntryClear) {
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return all;
}

// The label for a tool entry: the described call if it was recorded, else the tool's name, else a
// plain word, so it is never empty.
std::string firstOf(const Entry& e) {
  if (!e.call.empty()) return e.call;
  if (!e.tool.empty()) return e.tool;
  return "tool";
}

}  // namespace

// Counts the insertions, deletions and substitutions that turn a into b, byte by byte, keeping two
// rows instead of the full table. prev is the row for one character fewer of a. Two swapped
// letters cost 2, so "modle" is 2 away from "model".
int editDistance(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The swap also follows the last row, so the result is in prev and not in cur. If a is empty
    // the loop never runs and prev still holds the starting row, giving the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string nearestCommand(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  std::string best;
  // Starting at 3 with a strict comparison accepts distances up to 2. On a tie the name that comes
  // first in kNames is kept; if nothing is close enough the result is empty.
  int best_d = 3;
  for (auto n : kNames) {
    const int d = editDistance(lower, n);
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

// Returns true only for exit and quit, which tells the caller to leave. The first character is
// dropped unread as the slash, so line must not be empty.
bool Session::command(std::stop_token ctx, const std::string& line) {
  std::string rest = line.substr(1);
  std::string name = rest;
  std::string arg;
  // The name ends at the first space and the rest is trimmed: "/Model  opus " gives the name
  // "Model", lowercased before comparison, and the argument "opus", whose case is kept.
  if (const size_t sp = rest.find(' '); sp != std::string::npos) {
    name = rest.substr(0, sp);
    arg = base::TrimSpace(rest.substr(sp + 1));
  }
  const std::string n = base::ToLowerASCII(name);
  if (n == "model") {
    chooseModel(arg);
  } else if (n == "output") {
    showOutput(arg);
  } else if (n == "history") {
    history(arg);
  } else if (n == "retry") {
    retry(ctx);
  } else if (n == "clear") {
    clear();
  } else if (n == "status") {
    status();
  } else if (n == "forget") {
    forget();
  } else if (n == "exit" || n == "quit") {
    return true;
  } else if (n == "help") {
    help();
  } else if (const std::string near = nearestCommand(name); !near.empty()) {
    dim("no such command: /" + name + " — did you mean /" + near + "?");
  } else {
    dim("no such command: /" + name + " — try /help");
  }
  return false;
}

void Session::help() {
  out->line(Style::kBold, "commands");
  for (const char* l : {
           "/model        the models to choose from; /model 2, /model opus or /model <id>",
           "/output [n]   all of the last tool's output, or of the nth last",
           "/history [n]  the conversation so far, or its last n entries",
           "/retry        carry on a turn that failed, was interrupted or hit its limit",
           "/clear        start the conversation over, keeping the pane",
           "/status       what has been spent, the endpoint, the key, the transcript",
           "/forget       withdraw every \"always\" given in this session",
           "/exit         leave; the pane's own conversation ends with it",
           "",
           "A line ending in a backslash is continued on the next one.",
           "Ctrl+C stops the answer being written, not the client.",
           "At a tool's question, y runs it, Enter declines it, stop ends the turn.",
       }) {
    dim(std::string("  ") + l);
  }
}

// Drops the conversation the model sees but deletes nothing from the log: the clear entry only
// marks where showOutput, history and replay start drawing. The system prompt is rebuilt from what
// the new session start returns. Standing permissions survive, which is why they are listed at the
// end.
void Session::clear() {
  messages.clear();
  record(Entry{.type = std::string(kEntryClear)});
  reporter->sessionEnd();
  system = systemWith(reporter->sessionStart("clear"));
  dim("(cleared: the model starts afresh; the transcript keeps what was said)");
  if (const std::string a = allowed(); !a.empty()) {
    dim("(still allowed without asking: " + a + "; /forget withdraws them)");
  }
}

// Sorted so the list reads the same each time. An empty string means nothing is allowed, and
// callers test for that before printing.
std::string Session::allowed() const {
  std::vector<std::string> keys;
  for (const auto& k : always) keys.push_back("`" + k + "`");
  std::sort(keys.begin(), keys.end());
  return base::Join(keys, ", ");
}

void Session::status() {
  dim(statusLine(model, total, spent.unpriced, spent.dollars));
  // When handed is set, the endpoint and key lines are left out, along with the commands for
  // changing them.
  if (!handed) {
    const std::string agent = agentWord();
    dim("endpoint " + endpointOf(opts) + "; `quillmoor keys endpoint " + agent +
        " <url>` changes it");
    // In this form keyFrom itself holds the command that stored the key, so the hint only says to
    // run it again. Otherwise the command is spelled out.
    if (base::HasPrefix(keyFrom, "stored with")) {
      dim("key " + keyFrom + "; running it again changes it");
    } else {
      dim("key " + (keyFrom.empty() ? std::string("none") : keyFrom) + "; `quillmoor keys set " +
          agent + "` changes it");
    }
  }
  if (const std::string a = allowed(); !a.empty()) {
    dim("allowed without asking: " + a + "; /forget withdraws them");
  }
  dim("session " + id);
  dim("transcript " + log->Path());
}

void Session::forget() {
  if (always.empty()) {
    dim("nothing has been allowed without asking");
    return;
  }
  // The count has to be taken before the set is emptied, as the message below reports it.
  const size_t n = always.size();
  always.clear();
  dim(fmt::format("withdrew {} standing {}; every call is asked about again", n,
                  n == 1 ? "permission" : "permissions"));
}

void Session::retry(std::stop_token ctx) {
  // Both conditions matter: after /clear there are no messages left to carry on from, even if
  // unfinished is still set.
  if (messages.empty() || !unfinished) {
    dim("there is nothing to retry: the last turn was answered");
    return;
  }
  // A final assistant message without calls is a partial answer. It is removed so the model writes
  // the answer again and does not continue after its own fragment. One with calls stays, since the
  // tool messages belong to it.
  if (messages.back().role == kRoleAssistant && messages.back().calls.empty()) messages.pop_back();
  std::string prompt;
  // Walks back to the latest user message, which may lie behind several rounds of tool calls. If
  // there is none, prompt stays empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == kRoleUser) {
      prompt = it->text;
      break;
    }
  }
  carryOn(ctx, prompt);
}

void Session::showOutput(const std::string& arg) {
  int64_t n = 1;
  if (!arg.empty()) {
    auto v = wholeNumber(arg);
    if (!v || *v < 1) {
      dim("/output takes a number: 1 is the last tool's output, 2 the one before");
      return;
    }
    n = *v;
  }
  // Read from the transcript and not from messages, since the entries there carry the call
  // descriptions used as headings.
  auto all = readTail(log->Path(), kWholeFile);
  if (!all) {
    red("could not read the transcript: " + all.error().Text());
    return;
  }
  const auto entries = sinceClear(std::move(*all));
  int64_t seen = 0;
  // Counts tool entries back from the newest: with three outputs, "/output 1" shows the third and
  // "/output 3" the first. These are the numbers drawEntries prints. If n is too large the loop
  // ends with seen holding the total, which the messages below report.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type != kEntryTool) continue;
    if (++seen == n) {
      out->line(Style::kBlue, "· " + clipTo(firstOf(*it), opts.Width - 4));
      std::string text = it->text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out->line(Style::kPlain, text);
      return;
    }
  }
  if (seen == 0) {
    dim("no tool has run in this conversation yet");
  } else if (seen == 1) {
    dim("there has been 1 tool output so far");
  } else {
    dim(fmt::format("there have been {} tool outputs so far", seen));
  }
}

void Session::history(const std::string& arg) {
  // Left unset when no number is given, which draws the whole conversation since the last clear.
  std::optional<int64_t> n;
  if (!arg.empty()) {
    n = wholeNumber(arg);
    if (!n || *n < 1) {
      dim("/history takes a number: /history 10 draws the last ten entries");
      return;
    }
  }
  auto all = readTail(log->Path(), kWholeFile);
  if (!all) {
    red("could not read the transcript: " + all.error().Text());
    return;
  }
  auto entries = sinceClear(std::move(*all));
  if (entries.empty()) {
    dim("(nothing has been said yet)");
    return;
  }
  // Trims only when there is something to leave out: with 30 entries, "/history 10" skips 20. A
  // number equal to the size or larger draws everything, with no note about earlier entries.
  if (n && static_cast<size_t>(*n) < entries.size()) {
    const size_t left = entries.size() - static_cast<size_t>(*n);
    dim(fmt::format("({} earlier entries; /history alone draws them all)", left));
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(left));
  }
  drawEntries(entries);
}

void Session::drawEntries(const std::vector<Entry>& entries) {
  // Tool entries are numbered downwards so that the last one drawn is 1, as /output counts. With
  // three, the labels run 3, 2, 1. This holds only if entries reaches to the end of the
  // transcript, so callers may cut from the front but not from the back.
  int64_t tool_no = std::count_if(entries.begin(), entries.end(),
                                  [](const Entry& e) { return e.type == kEntryTool; });
  for (const auto& e : entries) {
    if (e.type == kEntryUser) {
      out->blankLine();
      dim("you");
      // Dimming has to last until endMessage and be switched off afterwards, or the entries that
      // follow would be dimmed as well.
      out->setDim(true);
      out->text(e.text);
      out->endMessage();
      out->setDim(false);
    } else if (e.type == kEntryAssistant) {
      out->blankLine();
      out->text(e.text);
      out->endMessage();
    } else if (e.type == kEntryTool) {
      std::string l = "  · " + clipTo(firstOf(e), opts.Width / 2) + "  " +
                      clipTo(leadLine(e.text), opts.Width - 16);
      std::string body = e.text;
      while (!body.empty() && body.back() == '\n') body.pop_back();
      const auto lines = 1 + std::count(body.begin(), body.end(), '\n');
      // The line count and the /output hint appear only when there is more than the lead line to
      // see.
      if (lines > 1) l += fmt::format(" ({} lines; /output {})", lines, tool_no);
      dim(l);
      // Counted down for single-line outputs too, though they show no number, because /output
      // counts them.
      --tool_no;
    }
  }
}

void Session::replay() {
  auto all = readTail(log->Path(), kWholeFile);
  if (!all) {
    red("could not read the transcript: " + all.error().Text());
    return;
  }
  // The messages are rebuilt from the full transcript, while the drawing below is limited to the
  // last 12 entries. The model's context does not depend on what is shown.
  messages = Messages(*all);
  if (messages.empty()) {
    dim("(nothing recorded for this conversation yet)");
    return;
  }
  // Passes a copy, because all is searched again further down for the last model used.
  auto entries = sinceClear(*all);
  if (entries.size() > 12) {
    const size_t left = entries.size() - 12;
    dim(fmt::format("({} earlier entries; /history shows the whole conversation)", left));
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(left));
  }
  drawEntries(entries);
  out->blankLine();
  // Takes up the conversation's last model only if the current one is still the default, so a
  // model chosen otherwise is not overridden.
  if (model == opts.DefaultModel) {
    // The newest assistant entry that names a model decides, and the search stops there. It covers
    // the whole transcript, including what came before a clear.
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (it->type != kEntryAssistant || it->model.empty()) continue;
      if (it->model != model) {
        model = it->model;
        dim("(answering with " + model + ", as this conversation last did; /model changes it)");
      }
      break;
    }
  }
  // A prompt at the very end was never answered. Setting unfinished makes /retry accept it.
  if (messages.back().role == kRoleUser) {
    unfinished = true;
    dim("(the last prompt had no answer when the pane closed; /retry asks it again)");
  }
}

// ---- Models ----

void Session::listModels() {
  // The wait is bounded at 10 seconds, since the user is waiting for a command to finish. The stop
  // token passed below is empty, so the deadline is the only limit given to the call.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto ids = wire->ListModels({}, deadline);
  if (!ids) {
    const Failure f = Failure::Plain(ids.error());
    if (unreachable(f)) {
      // A loopback address suggests a model server on this machine that is not started; for other
      // addresses the connection or the address itself is the likelier cause.
      if (isLoopback(opts.BaseURL)) {
        dim("(nothing is answering at " + opts.BaseURL +
            " to say which models it has; is the model server running?)");
      } else {
        dim("(could not reach " + endpointOf(opts) +
            " to ask which models it has; check the connection, or the address)");
      }
    } else {
      dim(withoutKey("(the endpoint could not say which models it has: " + ids.error().Text() +
                     ")"));
    }
    return;
  }
  // Emptied only once the request has succeeded, so a failed refresh keeps the list shown earlier
  // and its numbers.
  listed.clear();
  for (auto& id : *ids) listed.push_back(ModelChoice{.ID = std::move(id), .Name = "", .Note = ""});
}

// Turns what was typed into a model ID. The order is the exact ID, then a unique exact name, then
// a unique partial match. If nothing matches, the text comes back as it is, so an unlisted ID can
// still be used. Several matches are printed and give nullopt, and the model stays unchanged.
std::optional<std::string> Session::matchModel(const std::string& arg) {
  const auto& list = inUse();
  const std::string a = base::ToLowerASCII(arg);
  std::vector<size_t> exact, partial;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string id = base::ToLowerASCII(list[i].ID);
    const std::string name = base::ToLowerASCII(list[i].Name);
    // Returning from inside the scan makes a full ID win over any name or partial match: with
    // "big" and "big-2" listed, "big" is not ambiguous.
    if (id == a) return list[i].ID;
    if (!name.empty() && name == a) exact.push_back(i);
    if (holds(id, a) || holds(name, a)) partial.push_back(i);
  }
  if (exact.size() == 1) return list[exact[0]].ID;
  if (exact.empty() && partial.empty()) return arg;
  // An exact name also counts as a partial match, so the merge skips indexes already present.
  // Without that an entry would be counted twice in the total below.
  std::vector<size_t> matches = exact;
  for (size_t i : partial) {
    if (std::find(matches.begin(), matches.end(), i) == matches.end()) matches.push_back(i);
  }
  if (matches.size() == 1) return list[matches[0]].ID;
  dim("more than one model goes by " + arg + ":");
  size_t shown = 0;
  // Goes through the list and not through matches, to print in list order with the list's own
  // numbers, the ones /model accepts.
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::find(matches.begin(), matches.end(), i) == matches.end()) continue;
    if (shown == kMaxShown) break;
    dim(fmt::format("    {}  {}  {}", i + 1, list[i].ID, list[i].Name));
    ++shown;
  }
  if (shown < matches.size()) {
    dim(fmt::format("    (and {} more; more of the name narrows it)", matches.size() - shown));
  }
  dim("switch with /model <number>");
  return std::nullopt;
}

void Session::chooseModel(const std::string& arg) {
  if (!arg.empty()) {
    // Asks the endpoint only when there is no list yet. Fetching again here could reorder the
    // models and change what the number the user just read refers to.
    if (inUse().empty()) listModels();
    const auto& list = inUse();
    // A bare number is always a position in the list. One out of range is refused and not tried as
    // a model ID.
    if (auto n = wholeNumber(arg)) {
      if (*n >= 1 && static_cast<size_t>(*n) <= list.size()) {
        model = list[static_cast<size_t>(*n) - 1].ID;
        dim("answering with " + model + " from here on");
      } else {
        red(fmt::format("there is no model {} in the list; /model shows it", *n));
      }
      return;
    }
    if (auto m = matchModel(arg)) {
      model = *m;
      dim("answering with " + model + " from here on");
    }
    return;
  }
  dim("answering with " + (model.empty() ? std::string("whatever the endpoint is set to") : model));
  // With no models configured the endpoint is asked afresh each time the list is shown. If that
  // fails, whatever was listed before is still used.
  if (opts.Models.empty()) listModels();
  const auto& list = inUse();
  if (list.empty()) {
    dim("switch with /model <id>");
    return;
  }
  auto entry = [&](size_t i) {
    const ModelChoice& m = list[i];
    std::string l = fmt::format("  {} {}  {}", m.ID == model ? "*" : " ", i + 1, m.ID);
    if (!m.Name.empty() && m.Name != m.ID) l += "  " + m.Name;
    if (!m.Note.empty()) l += " — " + m.Note;
    dim(l);
  };
  size_t shown = 0;
  for (size_t i = 0; i < list.size() && i < kMaxShown; ++i, ++shown) entry(i);
  // The model in use is shown even beyond the cap, with its true number. With 50 models and the
  // current one at 45, 41 lines are printed and the note says 9 more.
  for (size_t i = kMaxShown; i < list.size(); ++i) {
    if (list[i].ID == model) {
      entry(i);
      ++shown;
      break;
    }
  }
  if (shown < list.size()) {
    dim(fmt::format("  (and {} more; /model <part of a name> lists the ones that match)",
                    list.size() - shown));
  }
  dim("switch with /model <number>, or /model <id> for any other");
}

// Settles on a model without asking, but only if the endpoint is on this machine, none are
// configured and it offers exactly one. A failed request and a list of several both end in the
// hint to use /model.
void Session::pickOnlyModel() {
  if (opts.Models.empty() && isLoopback(opts.BaseURL)) {
    // Shorter than the 10 seconds of listModels, as the user did not ask for this lookup and
    // should not be kept waiting.
    auto ids = wire->ListModels({}, std::chrono::steady_clock::now() + 3s);
    if (ids) {
      listed.clear();
      for (auto& m : *ids) listed.push_back(ModelChoice{.ID = m, .Name = "", .Note = ""});
      if (listed.size() == 1) {
        model = listed[0].ID;
        dim("(answering with " + model + ", the one model the endpoint offers)");
        return;
      }
    }
  }
  dim("no model is named for this agent; /model shows the ones to choose from");
}

std::vector<std::string> Session::localModels() {
  if (!isLoopback(opts.BaseURL)) return {};
  // Reuses the list if one was fetched before. An endpoint that reports no models leaves it empty
  // and is asked again next time.
  if (listed.empty()) {
    auto ids = wire->ListModels({}, std::chrono::steady_clock::now() + 3s);
    if (!ids) return {};
    for (auto& m : *ids) listed.push_back(ModelChoice{.ID = m, .Name = "", .Note = ""});
  }
  // More than 8 gives an empty result, not the first 8, so a caller gets either the complete list
  // or nothing.
  if (listed.size() > 8) return {};
  std::vector<std::string> out;
  for (const auto& m : listed) out.push_back(m.ID);
  return out;
}

}  // namespace quillmoor::chat
