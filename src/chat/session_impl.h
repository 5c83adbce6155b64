// The chat session's record and the pieces its files share (the loop, tool
// calls and approval, slash commands and model choice). Only the session's
// own files and their tests include this.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/input.h"
#include "chat/keys.h"
#include "chat/options.h"
#include "chat/printer.h"
#include "chat/report.h"
#include "chat/session.h"
#include "chat/transcript.h"
#include "chat/wire.h"

namespace quillmoor::chat {

class Session {
 public:
  Options opts;
  std::string id;
  std::shared_ptr<Wire> wire;
  bool handed = false;  // the wire came ready-made: no key or address handling
  std::string key;
  std::string keyFrom;
  std::set<std::string> refused;
  std::unique_ptr<Log> log;
  std::unique_ptr<Printer> out;
  std::unique_ptr<Input> in;
  std::unique_ptr<Reporter> reporter;
  Signals* signals = nullptr;
  std::string notice;
  std::string model;
  std::string system;
  std::vector<Message> messages;
  Usage total;
  Spend spent;
  std::map<std::string, std::shared_ptr<Tool>> tools;
  std::set<std::string> always;
  std::atomic<bool> interrupted{false};
  bool autoWidth = false;
  std::vector<std::string> ahead;
  std::vector<ModelChoice> listed;
  bool unfinished = false;

  // The loop.
  void run(std::stop_token ctx);
  std::optional<std::string> readPrompt(std::stop_token ctx);
  void turn(std::stop_token ctx, const std::string& prompt);
  void carryOn(std::stop_token ctx, const std::string& prompt);
  // One request and its answer: the calls asked for and the failure.
  std::pair<std::vector<ToolCall>, WireStatus> stream(std::stop_token turn);
  void record(Entry e);
  void hold(const std::string& text);
  std::string systemWith(const std::string& extra) const;
  void sayWhyItStopped(const Failure& f);
  bool rekey();
  bool readdress();

  // Tool calls.
  enum class After { kGoOn, kStop };
  After runCalls(std::stop_token turn, const std::vector<ToolCall>& calls);
  void answer(const std::string& text, const ToolCall& call);
  enum class Answer { kApproved, kDeclined, kStop, kNotAnswered };
  struct Asked {
    Answer answer = Answer::kNotAnswered;
    std::string text;  // what the user typed instead
  };
  Asked ask(std::stop_token turn, Tool& tool, const std::string& question, const ToolCall& call);

  // Slash commands and models.
  bool command(std::stop_token ctx, const std::string& line);  // true: leave
  void help();
  void clear();
  std::string allowed() const;
  void status();
  void forget();
  void retry(std::stop_token ctx);
  void showOutput(const std::string& arg);
  void history(const std::string& arg);
  void replay();
  void drawEntries(const std::vector<Entry>& entries);
  void chooseModel(const std::string& arg);
  std::optional<std::string> matchModel(const std::string& arg);
  void pickOnlyModel();
  std::vector<std::string> localModels();
  void listModels();
  const std::vector<ModelChoice>& inUse() const {
    return opts.Models.empty() ? listed : opts.Models;
  }

  void dim(std::string_view text) { out->line(Style::kDim, text); }
  void red(std::string_view text) { out->line(Style::kRed, text); }
  // text with the key in use, wherever it appears, shown as "[a key]".
  std::string withoutKey(std::string text) const;
  // The agent named in key commands, or "<agent>".
  std::string agentWord() const;
};

// The chat system prompt's base text.
extern const char* const kSystemBase;
// text with extra in a context block after it, when extra is not blank.
std::string compose(const std::string& text, const std::string& extra);

std::string describeCall(int width, const ToolCall& call);
std::string summarise(std::string_view output, int width);
std::string leadLine(std::string_view output);
bool isResultLine(std::string_view line);
std::string clipTo(std::string_view text, int width);
std::string nearestCommand(std::string_view name);
int editDistance(std::string_view a, std::string_view b);

// The reason a busy API gives for waiting.
std::string busyReason(const Failure& f);

}  // namespace quillmoor::chat
