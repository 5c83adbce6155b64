// The approval of batons that leave their company, the gist on its card, the
// server's baton log, and the network file system test of baton files.

#include "server/approval.h"

#include <fmt/format.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/errorlog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "baton/baton.h"
#include "scrub/scrub.h"
#include "server/commands.h"
#include "server/control.h"
#include "store/store.h"

namespace quillmoor::server {

using base::Json;

namespace {

constexpr std::string_view kApprovalKind = "approval";
constexpr std::string_view kRunOut = "That request has run out. Ask the agent to try again.";

// One pending question: open until the first of a click, the life's end, a
// cancellation and the close settles it. The registry lock and mu are never
// held together.
struct approval {
  ControlHub* hub = nullptr;
  std::string id;
  std::map<std::string, std::weak_ptr<ControlClient>> windows;  // token -> window asked
  std::stop_token stop, closing;

  std::mutex mu;
  bool over = false;                       // settled (under mu)
  std::function<void(base::Status)> done;  // told the outcome, once
  std::unique_ptr<base::Timer> timer;      // the life's end
  using Watch = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Watch> on_stop, on_close;
};

// The hub's pending questions by card token, kept in the hub's parts.
struct Approvals {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<approval>> byToken;
};

std::string approvalCard(const std::string& id, const std::string& token, const std::string& text) {
  Json send = Json::object();
  send["cmd"] = "approveBaton";
  send["text"] = token;
  Json action = Json::object();
  action["label"] = "Send it";
  action["send"] = std::move(send);
  Json m = Json::object();
  m["type"] = "notice";
  m["text"] = text;
  m["error"] = false;
  m["lead"] = "Baton leaving its provider.";
  m["action"] = std::move(action);
  m["lifeMs"] = 45000;
  m["pin"] = true;
  m["id"] = id;
  m["kind"] = std::string(kApprovalKind);
  return base::MarshalCompact(m);
}

// Takes the approval's tokens out of the registry and its cards out of the
// windows; with an approver, the other windows are told who answered.
void withdraw(ControlHub& hub, const std::shared_ptr<approval>& a,
              const std::shared_ptr<ControlClient>& approver) {
  if (auto reg = hub.parts().Of<Approvals>()) {
    std::lock_guard lk(reg->mu);
    for (const auto& [token, w] : a->windows) reg->byToken.erase(token);
  }
  Json m = Json::object();
  m["type"] = "noticeWithdraw";
  m["id"] = a->id;
  const std::string frame = base::MarshalCompact(m);
  for (const auto& [token, weak] : a->windows) {
    auto w = weak.lock();
    if (!w) continue;
    hub.Send(*w, frame);
    if (approver && w != approver) {
      hub.NotifyKind(*w, "Another window allowed that baton.", false, kApprovalKind);
    }
  }
}

// How a question ended: answered by a window, or not.
enum class Ending { kClicked, kTime, kStopped, kClosing };

// Settles a once: the first call wins and tells done; later ones return
// false. It never waits while holding the lock: the timer and the stop
// watches are taken out under it and ended after (one of them may be running
// this very call, which its own ending allows).
bool settle(const std::shared_ptr<approval>& a, Ending how,
            const std::shared_ptr<ControlClient>& approver = nullptr) {
  std::function<void(base::Status)> done;
  std::unique_ptr<base::Timer> timer;
  std::unique_ptr<approval::Watch> on_stop, on_close;
  {
    std::lock_guard lk(a->mu);
    if (a->over) return false;
    a->over = true;
    done = std::move(a->done);
    timer = std::move(a->timer);
    on_stop = std::move(a->on_stop);
    on_close = std::move(a->on_close);
  }
  // A click that comes as the request is cancelled is refused.
  if (how == Ending::kClicked && (a->stop.stop_requested() || a->closing.stop_requested())) {
    how = Ending::kStopped;
  }
  const bool allowed = how == Ending::kClicked;
  withdraw(*a->hub, a, allowed ? approver : nullptr);
  if (approver) {
    if (allowed) {
      a->hub->NotifyKind(*approver, "Approved. Sending the baton.", false, kApprovalKind);
    } else {
      a->hub->NotifyKind(*approver, kRunOut, true, kApprovalKind);
    }
  }
  timer.reset();
  on_stop.reset();
  on_close.reset();
  base::Status outcome = base::Ok();
  switch (how) {
    case Ending::kClicked:
      break;
    case Ending::kTime:
      outcome = base::Unexpected(base::Error::New(
          "the baton was not sent: it was not allowed in the Quillmoor window in time"));
      break;
    case Ending::kStopped:
      outcome = base::Unexpected(base::Error::New(
          "the baton was not sent: the request was cancelled before it was allowed"));
      break;
    case Ending::kClosing:
      outcome = base::Unexpected(base::Error::New("the workspace is shutting down"));
      break;
  }
  if (done) done(std::move(outcome));
  return true;
}

std::string stripGistMarks(std::string_view line) {
  std::string s = base::TrimSpace(line);
  constexpr std::string_view kMarks = "#>*-` \t";
  size_t from = s.find_first_not_of(kMarks);
  if (from == std::string::npos) return "";
  size_t to = s.find_last_not_of(kMarks);
  return base::TrimSpace(std::string_view(s).substr(from, to - from + 1));
}

std::string gistLine(const baton::Baton& b) {
  std::vector<std::string> order = {std::string(baton::kGoal),
                                    std::string(baton::kWhereThingsStand)};
  for (const auto& s : baton::SectionOrder()) {
    if (s != baton::kGoal && s != baton::kWhereThingsStand) order.push_back(s);
  }
  for (const auto& name : order) {
    std::string text = scrub::CleanText(base::TrimSpace(b.section(name)));
    for (const auto& raw : base::Split(text, "\n")) {
      std::string line = stripGistMarks(raw);
      if (!line.empty() && line != "_Not filled in._") return line;
    }
  }
  return base::TrimSpace(scrub::CleanText(b.Title));
}

}  // namespace

std::string ApprovalText(const ApprovalInfo& info) {
  std::string text = info.Asker + " asked to start " + info.Dest + " from a baton that " +
                     info.Source + ". ";
  if (!info.Gist.empty()) text += info.Gist + ". ";
  text += "It holds what an agent worked out. Allow it only if you asked for this.";
  return text;
}

void ApproveElsewhere(ControlHub& hub, std::stop_token stop, std::stop_token closing,
                      const ApprovalInfo& info, std::function<void(base::Status)> done,
                      std::chrono::milliseconds life) {
  std::vector<std::shared_ptr<ControlClient>> desk;
  for (auto& c : hub.ListClients(false)) {
    if (c->page() && !c->remote() && !c->gone()) desk.push_back(std::move(c));
  }
  if (desk.empty()) {
    done(base::Unexpected(base::Error::New(
        "the baton was not sent: no Quillmoor window is open on this machine to ask whether it "
        "may be sent to another provider")));
    return;
  }
  auto reg = hub.parts().Of<Approvals>();
  auto a = std::make_shared<approval>();
  a->hub = &hub;
  a->id = base::RandomHex(8);
  a->stop = stop;
  a->closing = closing;
  const std::string text = ApprovalText(info);
  std::vector<std::pair<std::shared_ptr<ControlClient>, std::string>> cards;
  for (const auto& w : desk) {
    std::string token = base::RandomHex(16);
    if (!reg || a->id.size() != 16 || token.size() != 32 || a->windows.contains(token)) {
      done(base::Unexpected(base::Error::New(
          "the baton was not sent: Quillmoor could not make a request for the user to answer")));
      return;
    }
    a->windows[token] = w;
    cards.emplace_back(w, approvalCard(a->id, token, text));
  }
  a->done = std::move(done);
  {
    std::lock_guard lk(reg->mu);
    for (const auto& [token, w] : a->windows) reg->byToken[token] = a;
  }
  for (auto& [w, card] : cards) w->EnqueueKept(std::move(card));

  // The watches hold the question only while they run; the registry holds
  // it until it is settled. One that fires at once (a token stopped already)
  // settles it before the rest are armed, and they then find it over.
  std::weak_ptr<approval> weak = a;
  auto timer = base::AfterFunc(base::RealClock(), life, [weak] {
    if (auto q = weak.lock()) settle(q, Ending::kTime);
  });
  auto on_stop = std::make_unique<approval::Watch>(stop, [weak] {
    if (auto q = weak.lock()) settle(q, Ending::kStopped);
  });
  auto on_close = std::make_unique<approval::Watch>(closing, [weak] {
    if (auto q = weak.lock()) settle(q, Ending::kClosing);
  });
  std::lock_guard lk(a->mu);
  if (a->over) return;  // the watches end with this scope
  a->timer = std::move(timer);
  a->on_stop = std::move(on_stop);
  a->on_close = std::move(on_close);
}

void ApproveBaton(ControlHub& hub, ControlClient& w, const std::string& token) {
  if (w.remote() || !w.page()) {
    hub.NotifyKind(w,
                   "A baton can only be sent to another provider from the Quillmoor window on "
                   "this machine.",
                   true, kApprovalKind);
    return;
  }
  std::shared_ptr<approval> a;
  std::shared_ptr<ControlClient> self;
  bool elsewhere = false;
  if (auto reg = hub.parts().Of<Approvals>()) {
    std::lock_guard lk(reg->mu);
    auto it = reg->byToken.find(token);
    if (it != reg->byToken.end()) {
      auto asked = it->second->windows.find(token);
      self = asked != it->second->windows.end() ? asked->second.lock() : nullptr;
      if (self.get() == &w) {
        a = it->second;
      } else {
        elsewhere = true;
      }
    }
  }
  if (!a) {
    hub.NotifyKind(w,
                   elsewhere ? "That request was sent to another window, or to this one before "
                               "it reconnected. Ask the agent to try again."
                             : kRunOut,
                   true, kApprovalKind);
    return;
  }
  // The answer is told to w by settle; a question already over is refused.
  if (!settle(a, Ending::kClicked, self)) hub.NotifyKind(w, kRunOut, true, kApprovalKind);
}

void InstallApprovalCommand(ControlHub& hub) {
  hub.parts().Set(std::make_shared<Approvals>());
  hub.AddCommands({{.name = "approveBaton",
                    .runs = Runs::kReader,
                    .relay = relay::kFullDevices,
                    .handler = [](CommandContext& ctx, const Command& c) {
                      ApproveBaton(ctx.hub, *ctx.window, c.text);
                    }}});
}

std::string humanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 10 * 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024.0 * 1024.0));
}

std::string BatonGist(std::string_view task, const baton::Baton& b) {
  std::string gist = "It is " + humanSize(static_cast<int64_t>(baton::Render(b).size()));
  std::string line = gistLine(b);
  if (base::utf8::RuneCount(line) > 100) line = std::string(base::utf8::CutRunes(line, 100)) + "...";
  if (!line.empty()) gist += " and begins: \"" + line + "\"";
  std::string t = base::TrimSpace(task);
  if (!t.empty()) gist += ", plus a task of " + humanSize(static_cast<int64_t>(t.size()));
  return gist;
}

bool networkFsType(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x517B:      // SMB
    case 0x6969:      // NFS
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
      return true;
    default:
      return false;
  }
}

base::Status localVolume(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    std::string parent = base::DirName(path);
    if (::statfs(parent.c_str(), &fs) != 0) return base::Ok();
  }
  if (networkFsType(static_cast<int64_t>(fs.f_type))) {
    return base::Unexpected(
        base::Errorf("{} is on a network file system, which a baton is not read from", path));
  }
  return base::Ok();
}

base::Status verifyOpened(int fd, const std::string& path) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return base::Ok();
  if (networkFsType(static_cast<int64_t>(fs.f_type))) {
    return base::Unexpected(
        base::Errorf("{} turned out to be on a network file system, which a baton is not read from",
                     base::BaseName(path)));
  }
  return base::Ok();
}

void serverBatonLog(const std::string& line) {
  std::fprintf(stderr, "quillmoor: %s\n", line.c_str());
  auto dir = store::Dir();
  if (!dir) return;
  (void)base::AppendErrorLog(*dir + "/error.log", line);
}

}  // namespace quillmoor::server
