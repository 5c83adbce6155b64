// Tool calls of an answer: each is refused, asked about, run or declined in
// the order the model gave them, and every one gets exactly one "tool"
// message, so the conversation stays well formed whatever happens.
#include <re2/re2.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/session_impl.h"

namespace quillmoor::chat {

namespace {

// Runs of whitespace become one space. The space is held back until another character follows, so
// leading and trailing blanks vanish: "  a \n b " gives "a b".
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// A missing member and one of another type both give an empty string, so describeCall need only
// test for emptiness.
std::string stringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// An empty key means the tool offers no standing permission: runCalls then asks each time, and ask
// leaves out the "always" choice.
std::string alwaysKeyOf(Tool& tool, const std::string& args) {
  auto* a = dynamic_cast<AlwaysApprover*>(&tool);
  return a != nullptr ? a->AlwaysKey(args) : std::string();
}

}  // namespace

// Widths are display columns, not bytes. Visible runs first, so what is measured is what gets
// drawn, and tabs become single spaces. A width below 8 is raised to 8, which lets callers
// subtract margins from a narrow pane without going negative.
std::string clipTo(std::string_view text, int width) {
  std::string t = Visible(text);
  std::replace(t.begin(), t.end(), '\t', ' ');
  t = base::TrimSpace(t);
  if (width < 8) width = 8;
  if (displayWidth(t) <= width) return t;
  std::string out;
  int used = 0;
  for (size_t i = 0; i < t.size();) {
    size_t n = 0;
    const char32_t r = base::utf8::Decode(std::string_view(t).substr(i), &n);
    const int w = runeWidth(r);
    // One column is kept for the ellipsis: at width 10, a text of 12 columns keeps at most 9.
    // Whole decoded characters are added, so a wide one that would overrun is dropped and not
    // split.
    if (used + w > width - 1) break;
    used += w;
    out.append(t, i, n);
    i += n;
  }
  return out + "…";
}

// Recognises the closing line a tool's output may carry, such as "3 matches in 2 files." or one
// starting "[exit status". The pattern must match the whole line; the bracketed forms need only
// their beginning.
bool isResultLine(std::string_view line) {
  static const RE2 kMatches(R"(^\d+ match(es)? in \d+ files?\.$)");
  return base::HasPrefix(line, "[exit status") || base::HasPrefix(line, "[killed after") ||
         base::HasPrefix(line, "[stopped at") || base::HasPrefix(line, "[stopped: ") ||
         RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kMatches);
}

// Picks the one line that stands for an output. With several lines, a closing result line wins, as
// it says more than the first: a listing that ends in "2 matches in 2 files." is shown by that.
// Otherwise the first line is used. Both summarise and drawEntries rely on this choice.
std::string leadLine(std::string_view output) {
  const std::string body = trimNewlines(output);
  std::vector<std::string> lines = base::Split(body, "\n");
  if (lines.size() > 1) {
    std::string last = base::TrimSpace(lines.back());
    if (isResultLine(last)) return last;
  }
  return lines.empty() ? std::string() : base::TrimSpace(lines.front());
}

std::string summarise(std::string_view output, int width) {
  const std::string body = trimNewlines(output);
  // Trailing newlines are already gone, so "a\nb\n" counts as 2 lines. An empty output counts as 1
  // and so reaches the "(no output)" case below.
  const int lines = 1 + static_cast<int>(std::count(body.begin(), body.end(), '\n'));
  const std::string lead = clipTo(leadLine(output), width - 12);
  if (lines > 1) return fmt::format("{} ({} lines; /output shows them)", lead, lines);
  return lead.empty() ? "(no output)" : lead;
}

// Builds a one-line label from the arguments, taking the first that is not empty: the command, the
// pattern with its path, the path alone, then the raw arguments. Arguments that do not parse to an
// object leave obj empty, so they fall through to the raw text.
std::string describeCall(int width, const ToolCall& call) {
  base::Json obj = base::Json::object();
  if (auto j = base::Parse(call.args); j && j->is_object()) obj = std::move(*j);
  std::string detail = collapse(stringMember(obj, "command"));
  if (detail.empty()) {
    const std::string pattern = collapse(stringMember(obj, "pattern"));
    if (!pattern.empty()) {
      detail = base::Quote(pattern);
      const std::string path = collapse(stringMember(obj, "path"));
      if (!path.empty()) detail += " in " + path;
    }
  }
  if (detail.empty()) detail = collapse(stringMember(obj, "path"));
  if (detail.empty()) {
    detail = collapse(call.args);
    // A call without arguments is shown by its bare name, not as a name followed by "{}".
    if (detail == "{}") detail.clear();
  }
  if (detail.empty()) return call.name;
  return clipTo(call.name + " " + detail, width - 4);
}

// Keeps the conversation and the transcript in step: the same text goes to messages and to the
// log. runCalls must reach this exactly once for each call, or the model would see a call with no
// result, or with two.
void Session::answer(const std::string& text, const ToolCall& call) {
  // Output of nothing but whitespace is replaced by a sentence, so neither the model nor the
  // transcript gets a blank result. Other text is kept untrimmed.
  const std::string t =
      base::TrimSpace(text).empty() ? std::string("(the tool produced no output)") : text;
  messages.push_back(Message{.role = std::string(kRoleTool), .text = t, .call = call});
  record(Entry{.type = std::string(kEntryTool),
               .text = t,
               .tool = call.name,
               .call = describeCall(200, call)});
}

// Returns kStop when the turn must end here and kGoOn when the model should be given the answers.
// Each early return first uses rest to answer the calls that were not reached.
Session::After Session::runCalls(std::stop_token turn, const std::vector<ToolCall>& calls) {
  // Gives the calls from index from onwards the same answer. Passing i covers the current call
  // too; i + 1 is for when that one has already been answered.
  auto rest = [&](size_t from, const std::string& text) {
    for (size_t j = from; j < calls.size(); ++j) answer(text, calls[j]);
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    // Looked at before each call, not during it. If the stop comes while a tool runs, that call
    // still gets its own result, and only the later ones are marked as interrupted.
    if (turn.stop_requested()) {
      rest(i, "not run: the user interrupted the turn");
      return After::kStop;
    }
    auto it = tools.find(c.name);
    if (it == tools.end()) {
      red("  there is no tool called " + c.name);
      answer(fmt::format("there is no tool called {} in this pane", base::Quote(c.name)), c);
      continue;
    }
    // The arguments are sent back, clipped to 400 columns, so the model can see what it wrote and
    // try again. The remaining calls still get their turn.
    if (!c.bad_args.empty()) {
      red("  not run: the model's arguments were not valid JSON");
      answer("not run: the arguments were not valid JSON, so the call was not made. They were: " +
                 clipTo(c.bad_args, 400) + "\nSend them again as one JSON object.",
             c);
      continue;
    }
    Tool& tool = *it->second;
    // An empty question means the tool needs no permission for these arguments, and the call goes
    // straight to Run.
    const std::string question = tool.Approval(c.args);
    if (!question.empty()) {
      const std::string akey = alwaysKeyOf(tool, c.args);
      if (!akey.empty() && always.contains(akey)) {
        dim("  allowed for the rest of the session: `" + akey + "`");
      } else {
        const Asked a = ask(turn, tool, question, c);
        switch (a.answer) {
          case Answer::kNotAnswered:
            answer("the user did not answer, so this was not run", c);
            rest(i + 1, "not run: the user did not answer an earlier question");
            return After::kStop;
          // Setting unfinished is what lets /retry resume this turn; retry refuses while it is
          // false.
          case Answer::kStop:
            dim("  (stopped; /retry carries on)");
            answer("the user stopped the turn here, so this was not run", c);
            rest(i + 1, "not run: the user stopped the turn");
            unfinished = true;
            return After::kStop;
          case Answer::kDeclined:
            hold(reporter->postTool(tool.Name()));
            // Typed words are a new instruction, so the later calls are set aside too, but kGoOn
            // lets the model read the words and respond. A plain no declines only this call, and
            // the loop moves on to the next.
            if (!a.text.empty()) {
              dim("  not run; what you typed goes to the model instead");
              answer("the user declined this, and said: " + a.text, c);
              rest(i + 1, "not run: the user asked for something else first");
              return After::kGoOn;
            }
            dim("  not run");
            answer("the user declined this", c);
            continue;
          // The break leaves only the switch, so control goes on to run the tool below.
          case Answer::kApproved:
            break;
        }
      }
    }
    reporter->preTool(tool.Name());
    auto r = tool.Run(turn, c.args);
    hold(reporter->postTool(tool.Name()));
    // A failed tool does not end the turn. The pane gets a one-line summary while the model gets
    // the full error text and can react to it.
    if (!r) {
      red("  failed: " + summarise(r.error().Text(), opts.Width));
      answer("the tool failed: " + r.error().Text(), c);
    } else {
      dim("  " + summarise(*r, opts.Width));
      answer(*r, c);
    }
  }
  return After::kGoOn;
}

Session::Asked Session::ask(std::stop_token turn, Tool& tool, const std::string& question,
                            const ToolCall& call) {
  // What was typed before the question is the next prompt, not its answer.
  for (auto& l : in->pending()) ahead.push_back(std::move(l));
  reporter->notification(tool.Name());
  // The same key that runCalls looks up in always. It must be computed from the same arguments, or
  // an "always" given here would not be found there.
  const std::string akey = alwaysKeyOf(tool, call.args);
  out->blankLine();
  out->line(Style::kBold, question);
  std::vector<std::string> choices;
  if (akey.empty()) {
    choices = {"[y] yes", "[n] no (Enter)", "or type what to do instead"};
  } else {
    choices = {"[y] yes, once", "[a] always for `" + akey + "`", "[n] no (Enter)",
               "or type what to do instead"};
  }
  const std::string one = "  " + base::Join(choices, "   ");
  // The choices go on one line if they fit the pane, and one to a line otherwise. A long key in
  // the "always" choice is the likeliest reason for the second form.
  if (displayWidth(Visible(one)) <= opts.Width) {
    dim(one);
  } else {
    for (const auto& c : choices) dim("  " + c);
  }
  out->bare(Style::kBold, "  > ");
  std::string line;
  if (in->Wait(turn, nullptr, Input::kForever, &line) != Input::Got::kLine) {
    out->line(Style::kPlain, "");
    return {};
  }
  const std::string reply = base::TrimSpace(line);
  // Only word is stripped of final dots and exclamation marks and lowercased, so "Yes!" counts as
  // "yes". reply keeps the typed form, which is what the model gets if it is no known word.
  std::string word = reply;
  while (!word.empty() && (word.back() == '.' || word.back() == '!')) word.pop_back();
  word = base::ToLowerASCII(word);
  // Enter alone declines, so a tool never runs by default. The empty text tells runCalls that
  // there is nothing to pass on to the model.
  if (word.empty() || word == "n" || word == "no") return {Answer::kDeclined, ""};
  for (const char* yes : {"y", "yes", "yep", "ok", "okay", "yeah", "sure"}) {
    if (word == yes) return {Answer::kApproved, ""};
  }
  if (word == "a" || word == "always") {
    // If the tool gave no key, "always" was not offered, and typing it approves just this one
    // call.
    if (!akey.empty()) always.insert(akey);
    return {Answer::kApproved, ""};
  }
  if (word == "stop" || word == "abort" || word == "cancel") return {Answer::kStop, ""};
  // Anything unrecognised is a refusal with a message. "yes but use a branch" therefore does not
  // run the tool; the whole sentence goes to the model.
  return {Answer::kDeclined, reply};
}

}  // namespace quillmoor::chat
