#include "jevgate/status_assist.h"

#include <fmt/format.h>

#include "base/text.h"
#include "creds/creds.h"

namespace quillmoor::jevgate {
namespace {

using namespace std::chrono_literals;

constexpr double kMinConfidence = 0.75;
constexpr double kMinOption = 0.8;
constexpr double kMinAsking = 0.8;
constexpr size_t kTailLines = 30;
constexpr size_t kTailBytes = 2'000;

std::string number(double v) { return fmt::format("{}", v); }

// The probabilities as "map[idle:0.15 waiting:0.85]".
std::string probabilitiesText(const std::optional<std::map<std::string, double>>& m) {
  std::string s = "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) s += ' ';
      first = false;
      s += k + ":" + number(v);
    }
  }
  return s + "]";
}

}  // namespace

const dud::Questions& assistQuestions() {
  static const dud::Questions qs = [] {
    auto state = std::make_shared<dud::Choice>();
    state->Instructions =
        "The state is the last lines of a terminal in which an AI coding agent is running. Which "
        "best describes what the agent is doing right now?";
    state->Options = {
        {"working",
         "It is still busy: output is scrolling, a tool or command is running, or it is thinking."},
        {"waiting",
         "It has stopped and cannot go on until the user answers: a permission prompt, a yes/no "
         "question, a menu of options, or a request for input."},
        {"idle",
         "It has finished what it was doing and is sitting at its ordinary prompt, waiting for the "
         "user's next instruction."},
        {"blocked",
         "A tool call was refused outright and it gave up, so it has stopped without anything to "
         "answer."},
    };
    auto asking = std::make_shared<dud::Noul>();
    asking->Instructions =
        "The agent is asking the user a question or for permission, and cannot continue until the "
        "user answers.";
    return dud::Questions{{"state", state}, {"asking", asking}};
  }();
  return qs;
}

assistVerdict readVerdict(const Logger& log, const std::string& pane, const dud::Result& r) {
  auto state = r.ChoiceFor("state");
  auto asking = r.NoulFor("asking");
  if (!state || !asking) return {};
  if (state->Choice != "idle" && log) {
    log("dud status: disagrees with the heuristic (idle)",
        {{"pane", pane},
         {"dud", state->Choice},
         {"confidence", number(state->Confidence)},
         {"probabilities", probabilitiesText(state->Probabilities)},
         {"asking", number(asking->Probability)},
         {"model", r.Model}});
  }
  double option = 0;
  if (state->Probabilities) {
    if (auto it = state->Probabilities->find(state->Choice); it != state->Probabilities->end()) {
      option = it->second;
    }
  }
  if (state->Confidence < kMinConfidence || option < kMinOption) return {};
  if (state->Choice == "waiting" && asking->Probability >= kMinAsking) {
    return {AssistStatus::kWaiting, true};
  }
  if (state->Choice == "blocked") return {AssistStatus::kBlocked, true};
  return {};
}

base::Result<dud::Client> defaultClient() {
  std::string key = dud::Key([] { return creds::DudKey(); });
  if (key.empty()) return base::Unexpected(dud::kErrNoKey);
  dud::Client c;
  c.Key = std::move(key);
  return c;
}

Gate<assistVerdict>& StatusAssist::gate() {
  std::call_once(once_, [this] {
    Config<assistVerdict> cfg;
    cfg.NewClient = NewClient ? NewClient : defaultClient;
    cfg.Questions = assistQuestions();
    jevgate::Logger log = Logger;
    cfg.Read = [log](const std::string& scope,
                     const dud::Result& r) -> base::Result<assistVerdict> {
      return readVerdict(log, scope, r);
    };
    cfg.Now = Now;
    cfg.Timeout = 12s;
    cfg.PerMinute = 10;
    cfg.ScopeInterval = 15s;
    cfg.ScopeHourly = 12;
    cfg.Cooldown = 60s;
    cfg.CooldownRefused = 15min;
    cfg.Refused = {dud::kErrRefusedKey, dud::kErrInvalid};
    cfg.CacheTTL = {};
    cfg.CacheCap = 0;
    cfg.LatestPerScope = true;
    gate_ = std::make_unique<Gate<assistVerdict>>(std::move(cfg));  // reset once when made
  });
  return *gate_;
}

std::pair<AssistStatus, bool> StatusAssist::Assess(const dud::Context& ctx, const std::string& pane,
                                                   std::string_view text) {
  if (!Enabled || !Enabled()) return {AssistStatus::kIdle, false};
  auto v = gate().Do(ctx, pane, text);
  if (!v) {
    const auto& err = v.error();
    bool quiet = base::Is(err, dud::kErrNoKey) || base::Is(err, kErrNoText) ||
                 base::Is(err, kErrPaused) || base::Is(err, kErrCapSpent);
    if (!quiet && Logger) {
      Logger("dud status: no answer, keeping the heuristic", {{"pane", pane}, {"err", err.Text()}});
    }
    return {AssistStatus::kIdle, false};
  }
  if (!v->ok) return {AssistStatus::kIdle, false};
  return {v->status, true};
}

void StatusAssist::Forget(const std::string& pane) { gate().Forget(pane); }

std::string assistTail(std::string_view output,
                       const std::function<std::string(std::string_view)>& strip) {
  std::string s = strip ? strip(output) : std::string(output);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.pop_back();
  }
  s = dud::Scrub(s);
  std::vector<std::string> lines = base::Split(s, "\n");
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  s = base::Join(lines, "\n");
  if (s.size() > kTailBytes) {
    size_t start = s.size() - kTailBytes;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    s.erase(0, start);
  }
  return base::TrimSpace(s);
}

}  // namespace quillmoor::jevgate
