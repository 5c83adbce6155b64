// The chat session's spine: Run builds everything in its order, the loop
// reads prompts and runs turns, a turn makes passes of requests and tool
// calls with its automatic retries, re-keying and re-addressing, and a failed
// turn is explained in words that say what to do next.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/errorlog.h"
#include "base/random.h"
#include "base/text.h"
#include "chat/models.h"
#include "chat/session_impl.h"

namespace quillmoor::chat {

namespace {

using namespace std::chrono_literals;
using Got = Input::Got;

// Flushes after each piece, as stdio would otherwise hold back streamed text that does not end a
// line.
void writeOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Waits for d or the stop; true when the whole time passed.
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  // Nothing notifies this condition variable and its predicate stays false, so the wait ends by
  // the time running out or by the stop token, which wakes it at once. Both objects can be local
  // because no other thread shares them.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

base::Result<std::string> sessionID() {
  auto b = base::TryRandomBytes(16);
  if (!b)
    return base::Unexpected(
        base::Errorf("make a session id: {}", base::Error::New("the secure random source failed")));
  std::string& r = *b;
  // Sets the version and variant bits of a random (version 4) UUID: the high half of byte 6
  // becomes 4, so 0xab turns into 0x4b, and the top two bits of byte 8 become 10, so 0xff turns
  // into 0xbf. The 32 hex digits are then cut 8-4-4-4-12.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  // Unsigned, as a negative char shifted right would index outside kHex.
  for (unsigned char c : r) {
    h.push_back(kHex[c >> 4]);
    h.push_back(kHex[c & 15]);
  }
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Waits, at a terminal, for a key to be set anywhere the session looks.
base::Result<FoundKey> waitForKey(std::stop_token ctx, const Options& opts, const std::string& id,
                                  Printer& out, Input& in, Signals* sigs) {
  for (const auto& l : wrapNotice(
           noKey(opts) + " in any terminal; this waits for it (Ctrl+C leaves)", out.width())) {
    out.line(Style::kPlain, l);
  }
  // The session's own reporter is built after the key is found, so this wait uses one of its own.
  Reporter rep(opts.API, opts.Token, id, opts.Cwd);
  rep.notification("");
  for (;;) {
    // The two-second deadline makes this a poll: a wait that ends without a signal or a stop is
    // followed by another look for the key. A signal or stop leaves with the cancelled error.
    const Got g = in.Wait(ctx, sigs, std::chrono::steady_clock::now() + 2s, nullptr);
    if (g == Got::kSignal || g == Got::kStopped) return base::Unexpected(base::kErrCanceled);
    FoundKey k = lookupKey(opts);
    if (k.key.empty()) continue;
    out.line(Style::kPlain, fmt::format("(found a key {}; carrying on)", k.from));
    rep.stop();
    return k;
  }
}

}  // namespace

const char* const kSystemBase =
    "You are a coding agent working in a terminal pane, talking to a developer.\n"
    "Answer in plain prose and short paragraphs; use markdown sparingly, and code\n"
    "fences for code. Say what you did and what you would do next, not what you are\n"
    "about to start doing. When you are unsure, say so and ask.";

std::string compose(const std::string& text, const std::string& extra) {
  const std::string e = base::TrimSpace(extra);
  if (e.empty()) return text;
  return text + "\n\n<quillmoor-context>\n" + e + "\n</quillmoor-context>";
}

// Tells a command from a prompt that starts with a path. Just the first word is examined:
// "/usr/bin" and "/notes.txt" are prompts, while "/model a.b:c" is a command because its dot and
// colon come after the space.
bool isCommand(std::string_view line) {
  if (line.empty() || line[0] != '/') return false;
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    if (c == '/' || c == '\\' || c == '.' || c == ':') return false;
  }
  return true;
}

// For 3725 seconds: 3725 / 3600 is 1, the remaining 125 / 60 is 2 and 3725 % 60 is 5, giving
// "1h2m5s".
std::string waitText(std::chrono::seconds s) {
  const int64_t n = s.count();
  if (n >= 3600) return fmt::format("{}h{}m{}s", n / 3600, n % 3600 / 60, n % 60);
  if (n >= 60) return fmt::format("{}m{}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

// Its wording for a dropped connection holds because carryOn retries a drop just when nothing was
// kept of the answer, and sayWhyItStopped deals with drops before it gets here.
std::string busyReason(const Failure& f) {
  if (dropped(f)) return "the connection dropped before any of the answer came";
  if (f.api.Code == 429) return "the API is limiting how often this key asks";
  if (f.api.Code == 529) return "the API is overloaded";
  return "the API is failing on its side (" + base::TrimSpace(f.api.Status) + ")";
}

// Builds the session, runs it to its end and returns the result of closing the transcript. A
// failure while building returns early, before any event of the session itself is posted.
base::Status Run(std::stop_token ctx, Options opts) {
  std::FILE* input = opts.In != nullptr ? opts.In : stdin;
  std::FILE* output = opts.Out != nullptr ? opts.Out : stdout;
  const int in_fd = ::fileno(input);
  auto s = std::make_unique<Session>();
  if (opts.Width < 1) {
    opts.Width = resolveWidth(terminalWidth());
    // With no width given, stream measures the terminal again before each request, so a resized
    // pane is followed.
    s->autoWidth = true;
  }
  if (opts.Cwd.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) opts.Cwd = buf;
  }
  if (opts.Session.empty()) {
    auto made = sessionID();
    if (!made) return base::Unexpected(made.error());
    opts.Session = *made;
  }
  s->id = opts.Session;

  // The printer, the input reader and the interrupt signal come before the
  // key, so that waiting for one can be seen and left with Ctrl+C.
  s->out = std::make_unique<Printer>([output](std::string_view t) { writeOut(output, t); },
                                     opts.Width, opts.Colour);
  const bool console = isConsole(in_fd);
  s->in = std::make_unique<Input>(in_fd, console);
  std::shared_ptr<Signals> own;
  std::optional<InterruptSubscription> subscription;
  if (opts.signals) {
    // A plain pointer: what owns the signals stays in opts, which moves into the session below.
    s->signals = opts.signals.get();
  } else {
    own = std::make_shared<Signals>();
    s->signals = own.get();
    subscription.emplace(*own);
  }
  s->in->Watch(*s->signals);

  if (opts.wire) {
    s->wire = opts.wire;
    // A wire handed in comes without a key or address of ours, so rekey and readdress refuse to
    // replace it.
    s->handed = true;
  } else {
    auto found = resolveKey(opts);
    if (!found) {
      // Without a terminal nobody could see the notice or answer it, so the missing key is an
      // error at once.
      if (!console) return base::Unexpected(found.error());
      found = waitForKey(ctx, opts, s->id, *s->out, *s->in, s->signals);
      if (!found) return base::Unexpected(found.error());
    }
    s->key = found->key;
    s->keyFrom = found->from;
    // Whatever escapes a thread of this process is printed masked, so no
    // panic line can carry the key.
    base::RegisterLogSecret(s->key);
    auto w = NewWire(opts.Wire, opts.BaseURL, s->key);
    if (!w) return base::Unexpected(w.error());
    s->wire = std::move(*w);
  }

  std::string dir = opts.Dir;
  if (dir.empty()) {
    auto d = Dir();
    if (!d) return base::Unexpected(d.error());
    dir = *d;
  }
  auto log = OpenLog(dir, s->id, opts.Cwd);
  if (!log) return base::Unexpected(log.error());
  s->log = std::move(*log);
  s->log->agent = opts.Agent;

  base::RegisterLogSecret(opts.Token);
  s->reporter = std::make_unique<Reporter>(opts.API, opts.Token, s->id, opts.Cwd);
  // With an address of its own the session may not be paying the table's prices, so its usage is
  // reported without a cost.
  s->reporter->unpriced = !opts.BaseURL.empty();
  s->model = opts.Model;
  for (const auto& t : opts.Tools) {
    if (t) s->tools[t->Name()] = t;
  }
  // opts is empty of use from here on, so whatever needs it by its local name has to come before
  // this line.
  s->opts = std::move(opts);
  s->run(ctx);
  // The reader watches the signals, so it goes before the subscription that feeds them, and both
  // go before the locals that own them.
  s->in.reset();
  subscription.reset();
  return s->log->Close();
}

void Session::run(std::stop_token ctx) {
  // The context answered to the start event becomes part of the system prompt, unlike a prompt's
  // context, which lasts for one turn.
  system = systemWith(reporter->sessionStart(opts.Resume ? "resume" : "startup"));
  const std::string who = !opts.Agent.empty() ? opts.Agent : std::string(wire->Name());
  dim(fmt::format("quillmoor chat · {} · {} · /help for commands", who,
                  model.empty() ? "the endpoint's own model" : model));
  if (opts.Resume) replay();
  if (model.empty()) pickOnlyModel();
  // The task given at the start serves as the first prompt; once it is used up, or when it is
  // blank, prompts are read from the input.
  std::string prompt = base::TrimSpace(opts.Task);
  for (;;) {
    if (prompt.empty()) {
      auto p = readPrompt(ctx);
      if (!p) break;
      prompt = std::move(*p);
    }
    const std::string p = std::move(prompt);
    // A moved-from string has no guaranteed content, and the next round reads a new prompt just
    // when this one is empty.
    prompt.clear();
    if (p.empty()) continue;
    if (isCommand(p)) {
      if (command(ctx, p)) break;
      continue;
    }
    turn(ctx, p);
  }
  reporter->sessionEnd();
}

// Returns the next prompt, trimmed and possibly empty, or nothing when the session should end: on
// closed input, a stop, or a second Ctrl+C. Lines already waiting are sent first, as one prompt.
std::optional<std::string> Session::readPrompt(std::stop_token ctx) {
  for (auto& l : in->pending()) ahead.push_back(std::move(l));
  // Lines ended with a backslash, waiting for the rest of their prompt; while there are some, the
  // continuation mark replaces the status line.
  std::vector<std::string> held;
  std::optional<std::chrono::steady_clock::time_point> last_ctrl_c;
  for (;;) {
    if (held.empty()) {
      out->blankLine();
      dim(statusLine(model, total, spent.unpriced, spent.dollars));
      out->bare(Style::kBold, "you > ");
    } else {
      out->bare(Style::kBold, "   … ");
    }
    std::string text;
    if (!ahead.empty()) {
      text = base::Join(ahead, "\n");
      const size_t n = ahead.size();
      ahead.clear();
      out->line(Style::kPlain, text);
      if (n > 1) dim(fmt::format("({} lines typed while the model worked, sent as one prompt)", n));
    } else {
      std::string line;
      switch (in->Wait(ctx, signals, Input::kForever, &line)) {
        case Got::kLine: {
          // Further lines already there when the first is returned are taken as one paste: three
          // waiting lines become one prompt and not three turns.
          auto more = in->pending();
          text = std::move(line);
          for (auto& m : more) text += "\n" + m;
          if (!more.empty())
            dim(fmt::format("({} pasted lines, sent as one prompt)", more.size() + 1));
          break;
        }
        case Got::kSignal: {
          in->interrupt();
          const auto now = std::chrono::steady_clock::now();
          // The second press has to come within two seconds of the one before it. A slower one
          // counts as a first press again, and a press also drops the lines held so far.
          if (last_ctrl_c && now - *last_ctrl_c < 2s) {
            out->line(Style::kPlain, "");
            return std::nullopt;
          }
          out->line(Style::kPlain, "");
          dim("(press Ctrl+C again to leave, or type /exit)");
          held.clear();
          last_ctrl_c = now;
          continue;
        }
        case Got::kClosed:
          out->line(Style::kPlain, "");
          return std::nullopt;
        default:
          return std::nullopt;
      }
    }
    // The marker can sit in any line of a joined paste, so the whole text is searched, and the
    // held lines are dropped with it.
    if (text.find(kTooLong) != std::string::npos) {
      red(
          fmt::format("(that line was longer than {} MB and was not sent; put it in a file and ask "
                      "for the file "
                      "instead)",
                      kMaxLine >> 20));
      held.clear();
      continue;
    }
    // A trailing backslash asks for another line: "a\" followed by "b" gives the prompt "a", a
    // newline and "b". The backslash itself is not sent.
    if (!text.empty() && text.back() == '\\') {
      text.pop_back();
      held.push_back(std::move(text));
      continue;
    }
    held.push_back(std::move(text));
    return base::TrimSpace(base::Join(held, "\n"));
  }
}

// Adds the prompt to the conversation and the transcript, then leaves the work to carryOn, which
// adds no user message and so can continue a conversation as it stands.
void Session::turn(std::stop_token ctx, const std::string& prompt) {
  messages.push_back(Message{.role = std::string(kRoleUser), .text = prompt});
  record(Entry{.type = std::string(kEntryUser), .text = prompt});
  carryOn(ctx, prompt);
}

// Runs one turn: requests are streamed and their tool calls run until the model answers without
// calls, the turn is interrupted, or a failure cannot be mended here. A turn cut short sets
// unfinished, and the watcher thread has ended by the time this returns.
void Session::carryOn(std::stop_token ctx, const std::string& prompt) {
  hold(reporter->userPrompt(prompt));
  unfinished = false;
  std::stop_source turn_src;
  // A stop of the session stops the turn, but not the other way round: Ctrl+C stops turn_src
  // alone, so the session lives on for the next prompt.
  std::stop_callback link(ctx, [&turn_src] { turn_src.request_stop(); });
  interrupted = false;
  std::jthread watcher([this, &turn_src](std::stop_token st) {
    // An exception leaving a thread's function would end the process, so it is logged here.
    try {
      while (!st.stop_requested()) {
        const Got g = in->Wait(st, signals, Input::kForever, nullptr);
        if (g != Got::kSignal) continue;
        in->interrupt();
        // Set before the stop is requested, so that code woken by the stop finds the reason
        // already there.
        interrupted = true;
        turn_src.request_stop();
      }
    } catch (...) {
      base::LogPanic("in the chat's interrupt watcher", base::CurrentExceptionText());
    }
  });
  const std::stop_token turn = turn_src.get_token();
  // Two automatic retries for the whole turn, after 2 and then 6 seconds unless the API names its
  // own wait. An API that asks for more than 60 seconds is not waited for.
  const std::chrono::seconds budget[] = {2s, 6s};
  size_t used = 0;
  // One new key and one new address per turn, so that a refusal or an unreachable host cannot keep
  // the loop going.
  bool rekeyed = false;
  bool readdressed = false;
  for (int pass = 0;; ++pass) {
    const size_t before = messages.size();
    auto [calls, st] = stream(turn);
    if (!st) {
      Failure f = std::move(st.error());
      // stream adds a message when text or calls arrived, so an unchanged count means nothing was
      // kept. Retrying after a partial answer would print and store its beginning twice.
      const bool nothing_came = messages.size() == before;
      if (((busy(f) && f.api.RetryAfter <= 60s) || dropped(f)) && used < std::size(budget) &&
          nothing_came) {
        const std::chrono::seconds wait = f.api.RetryAfter > 0s ? f.api.RetryAfter : budget[used];
        ++used;
        dim(fmt::format("({}; trying again in {})", busyReason(f), waitText(wait)));
        if (sleepFor(turn, wait)) continue;
        // The wait was stopped, so the turn is explained as interrupted and not as the failure
        // that led to the wait.
        f = Failure::Plain(base::kErrCanceled);
      }
      if (refusedKey(f) && !rekeyed) {
        rekeyed = true;
        if (rekey()) {
          dim("(the key was refused; trying again with the one now set)");
          continue;
        }
      }
      if (unreachable(f) && !readdressed) {
        readdressed = true;
        if (readdress()) {
          dim("(the address is now " + endpointOf(opts) + "; asking there)");
          continue;
        }
      }
      sayWhyItStopped(f);
      unfinished = true;
      break;
    }
    if (!calls.empty()) {
      if (pass >= 30) {
        red(fmt::format("stopping: the model has asked for tools {} times in one turn", pass));
        // The message holding these calls is already in the conversation, and chat APIs expect a
        // result for each call, so the ones not run are answered too.
        for (const auto& c : calls) answer("not run: the turn reached its limit of tool calls", c);
        dim("(/retry lets it carry on for as many again)");
        unfinished = true;
        break;
      }
      // The results now stand in the conversation, and another pass lets the model read them.
      if (runCalls(turn, calls) == After::kGoOn) continue;
      if (interrupted) {
        dim("(interrupted; /retry carries on)");
        unfinished = true;
      }
      break;
    }
    if (messages.size() == before) {
      dim("(the model answered with nothing; /retry asks again)");
      unfinished = true;
    }
    break;
  }
  reporter->stop();
  // The stop wakes the watcher from its wait. It has to be joined before this returns, as it
  // refers to turn_src on this stack and would compete with readPrompt for the next Ctrl+C.
  watcher.request_stop();
  watcher.join();
  turn_src.request_stop();
  notice.clear();
}

// Sends the conversation as one request, prints the answer as it arrives, counts its usage and
// stores what came. Returns the tool calls asked for along with the stream's status; text received
// before a failure is kept as well.
std::pair<std::vector<ToolCall>, WireStatus> Session::stream(std::stop_token turn) {
  Request req{.model = model,
              .system = compose(system, notice),
              .messages = messages,
              .tools = opts.Tools,
              .max_tokens = opts.MaxTokens};
  if (autoWidth) {
    opts.Width = resolveWidth(terminalWidth());
    out->setWidth(opts.Width);
  }
  out->blankLine();
  std::string answer_text;
  bool reasoning = false;
  std::vector<ToolCall> calls;
  std::vector<Thinking> thinking;
  Usage usage;
  WireStatus st = wire->Stream(turn, req, [&](const Event& e) {
    switch (e.kind) {
      case EventKind::EventText:
        // The first piece of answer text closes the dim reasoning block, so that the answer starts
        // on its own line in normal style. Reasoning is printed but does not enter answer_text.
        if (reasoning) {
          out->endMessage();
          out->setDim(false);
          reasoning = false;
        }
        answer_text += e.text;
        out->text(e.text);
        break;
      case EventKind::EventReasoning:
        if (!reasoning) {
          dim("thinking");
          out->setDim(true);
          reasoning = true;
        }
        out->text(e.text);
        break;
      case EventKind::EventCall:
        calls.push_back(e.call);
        break;
      case EventKind::EventUsage:
        // Replaces the earlier value, so the last usage event of a request is the one counted.
        usage = e.usage;
        break;
      case EventKind::EventThinking:
        thinking.push_back(e.thinking);
        break;
      case EventKind::EventNotice:
        dim("(" + e.text + ")");
        break;
    }
  });
  if (reasoning) out->setDim(false);
  // Reached after a failed stream too, so that a half-written line is ended before the failure is
  // explained.
  out->endMessage();
  total.Add(usage);
  if (opts.BaseURL.empty()) {
    // With an own address no dollars are added, but usage that is not zero still marks the tally
    // unpriced.
    spent.add(model, usage);
  } else if (!(usage == Usage{})) {
    spent.unpriced = true;
  }
  reporter->usage(model, usage);
  answer_text = base::TrimSpace(answer_text);
  // Calls without text are stored too, as their results must follow the message that asked for
  // them. An empty answer is left out, which is how carryOn notices it.
  if (!answer_text.empty() || !calls.empty()) {
    messages.push_back(Message{.role = std::string(kRoleAssistant),
                               .text = answer_text,
                               .calls = calls,
                               .thinking = thinking});
  }
  if (!answer_text.empty()) {
    record(Entry{.type = std::string(kEntryAssistant),
                 .text = answer_text,
                 .model = model,
                 .in = usage.in,
                 .out = usage.out});
  }
  for (const auto& c : calls) out->line(Style::kBlue, "· " + describeCall(opts.Width, c));
  return {std::move(calls), std::move(st)};
}

// A failed write is shown and the session goes on, as the conversation is also held in messages.
void Session::record(Entry e) {
  if (auto st = log->Append(std::move(e)); !st) {
    red("could not write the transcript: " + st.error().Text());
  }
}

// Collects context for the requests of this turn, one piece to a line; carryOn clears it when the
// turn ends.
void Session::hold(const std::string& text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return;
  if (!notice.empty()) notice += "\n";
  notice += t;
}

std::string Session::systemWith(const std::string& extra) const {
  return compose(fmt::format("{}\n\nYou are working in {}, on {}.", kSystemBase, opts.Cwd, "Linux"),
                 extra);
}

std::string Session::agentWord() const {
  const std::string a = keyAgent(opts);
  return a.empty() ? "<agent>" : a;
}

// The first match wins, so the order matters: an interrupt comes before the errors it may cause,
// an unknown model before the general 403, and a proxy or certificate problem before the plain
// unreachable address.
void Session::sayWhyItStopped(const Failure& f) {
  const std::string agent = agentWord();
  const std::string hint = "`quillmoor keys endpoint " + agent + " <url>` changes the address";
  const std::string text = f.Text();
  // An endpoint may echo what it was sent: the key in use never reaches the screen.
  auto say = [this](const std::string& r, const std::string& d) {
    if (!r.empty()) red(withoutKey(r));
    dim(withoutKey(d));
  };
  if (interrupted || canceled(f)) return say("", "(interrupted; /retry carries on)");
  if (refusedKey(f)) {
    return say("the API refused the key: " + text,
               "set another with `quillmoor keys set " + agent + "` in any terminal, then /retry");
  }
  if (outOfCredit(f)) {
    return say("the account behind this key is out of credit: " + text,
               "(add credit with the vendor, or set another key with `quillmoor keys set " + agent +
                   "`, then /retry)");
  }
  if (modelUnknown(f)) {
    const std::string which = model.empty() ? "that" : model;
    auto local = localModels();
    if (!local.empty()) {
      return say("the model could not answer: " + text,
                 "(the endpoint has no model called " + which + "; it has " +
                     base::Join(local, ", ") + " -- /model <part of a name> switches)");
    }
    return say(
        "the model could not answer: " + text,
        "(the endpoint has no model called " + which + "; /model shows the ones to choose from)");
  }
  if (f.kind == Failure::Kind::kAPI && f.api.Code == 403) {
    return say("the API would not do this with this key: " + text,
               "(the key was accepted, but the account behind it may not have this model; /model "
               "switches to another)");
  }
  if (f.kind == Failure::Kind::kCutOff) {
    return say(text,
               "(say \"go on\" for the rest; /retry would start the answer again from the "
               "beginning)");
  }
  if (f.kind == Failure::Kind::kRefusal) {
    return say(text,
               "(asking the same again is refused the same way; put it differently, or /clear to "
               "start over)");
  }
  if (const std::string proxy = proxyUnreached(f); !proxy.empty()) {
    // The scheme of the endpoint, not of the proxy, decides which variable to name.
    const bool plain = base::HasPrefix(base::ToLowerASCII(endpointOf(opts)), "http://");
    return say("could not reach the proxy at " + proxy + " (" +
                   (plain ? "HTTP_PROXY" : "HTTPS_PROXY") + "); is it running?",
               "(/retry asks again)");
  }
  if (untrustedCertificate(f)) {
    return say("the endpoint's certificate is not trusted on this machine",
               "(a proxy or antivirus inspecting HTTPS is the usual cause; its certificate needs "
               "trusting, or the endpoint leaving out of its inspection)");
  }
  if (unreachable(f)) {
    if (isLoopback(opts.BaseURL)) {
      return say("could not reach the endpoint: " + text,
                 "(nothing is answering at " + opts.BaseURL + "; is the model server running? " +
                     hint + "; /retry asks again)");
    }
    return say("could not reach the endpoint: " + text,
               "(check the connection, or the address: " + hint + "; /retry asks again)");
  }
  if (dropped(f)) {
    return say("the connection to the endpoint dropped part-way through the answer",
               "(/retry asks again)");
  }
  if (contextFull(f)) {
    return say("the model could not answer: " + text,
               "(the conversation is longer than the model can read; /clear starts it over, and "
               "/history still shows what was said)");
  }
  if (busy(f)) {
    const std::string r = busyReason(f) + ": " + maskKeys(f.api.Msg);
    // The same 60 seconds that carryOn is willing to wait. A request to wait 90 seconds is passed
    // on as "1m30s".
    if (f.api.RetryAfter <= 60s) return say(r, "(/retry asks again, once it is less busy)");
    return say(r, "(the API asked to be left for " + waitText(f.api.RetryAfter) +
                      "; /retry asks again after that)");
  }
  say("the model could not answer: " + text, "(/retry asks again)");
}

std::string Session::withoutKey(std::string text) const {
  // An empty key would be found at once and replaced without end.
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[a key]");
  }
  return text;
}

// Looks for a key that has not been refused in this session and switches to it; false leaves the
// current key and wire in place.
bool Session::rekey() {
  if (handed) return false;
  refused.insert(key);
  std::vector<FoundKey> candidates;
  if (FoundKey k = lookupKey(opts); !k.key.empty()) candidates.push_back(std::move(k));
  const std::string who = keyAgent(opts);
  // The stored key is a candidate of its own because lookupKey may keep finding the refused one
  // first, which would hide a newly stored key.
  if (storedKeyLookup() && !who.empty()) {
    candidates.push_back(
        {base::TrimSpace(storedKeyLookup()(who)), "stored with `quillmoor keys set " + who + "`"});
  }
  for (auto& c : candidates) {
    if (c.key.empty() || refused.contains(c.key)) continue;
    // The new wire is made before anything is replaced, so a failure leaves the old pair matching.
    auto w = NewWire(opts.Wire, opts.BaseURL, c.key);
    if (!w) return false;
    wire = std::move(*w);
    key = std::move(c.key);
    keyFrom = std::move(c.from);
    base::RegisterLogSecret(key);
    return true;
  }
  return false;
}

// Takes up an address changed while the session runs. An unchanged one gives false, and carryOn
// then explains the failure. An empty address is accepted as a change and turns the table's prices
// back on.
bool Session::readdress() {
  if (handed || !endpointLookup() || opts.Agent.empty()) return false;
  const std::string addr = endpointLookup()(opts.Agent);
  if (addr == opts.BaseURL) return false;
  auto w = NewWire(opts.Wire, addr, key);
  if (!w) return false;
  opts.BaseURL = addr;
  wire = std::move(*w);
  reporter->unpriced = !addr.empty();
  return true;
}

}  // namespace quillmoor::chat
