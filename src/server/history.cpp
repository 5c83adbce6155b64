/*
 * Answers the "conversations" command with the stored conversations of a folder. The handler takes
 * a ticket and settles the folder, then a task spawned for the window lists, filters and sends.
 * Tickets keep a slow listing from answering after a newer request of the same window. What
 * belongs to the loop, the active root and the open conversations, is asked for there.
 */
#include "server/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

// Shared by the hub and each running listing, so a listing under way keeps it alive after
// UninstallHistoryCommands.
struct HistoryPart {
  HistoryDeps deps;
  NewestAnswer answers;
};

// "2026-03-01 14:05" in the machine's zone.
std::string modifiedText(std::chrono::system_clock::time_point tp) {
  const base::Time t = base::Time::FromSys(tp);
  const std::string full = base::FormatRFC3339Seconds(t);  // 2026-03-01T14:05:09+01:00
  // The cut needs 16 characters: 10 for the date, the "T" at index 10, and 5 for the time from
  // index 11. Shorter text is returned whole.
  if (full.size() < 16) return full;
  return full.substr(0, 10) + " " + full.substr(11, 5);
}

base::Json conversationView(const session::transcript::Conversation& c, bool open,
                            std::chrono::system_clock::time_point now) {
  base::Json v = base::Json::object();
  v["id"] = c.ID;
  if (!c.Agent.empty()) v["agent"] = c.Agent;
  v["summary"] = c.Summary;
  v["modified"] = modifiedText(c.Modified);
  v["ago"] = humanAgo(now - c.Modified);
  v["messages"] = c.Messages;
  v["kb"] = c.Size / 1024;
  v["open"] = open;
  return v;
}

// Gives the ticket back when the listing ends without answering.
class TicketGuard {
 public:
  TicketGuard(std::shared_ptr<HistoryPart> part, const ControlClient* w, uint64_t t)
      : part_(std::move(part)), window_(w), ticket_(t) {}
  // Covers early returns and exceptions alike. If a newer request has replaced the ticket, Answer
  // finds a mismatch and leaves the newer entry alone.
  ~TicketGuard() {
    if (!used_) (void)part_->answers.Answer(window_, ticket_);
  }
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;
  bool Answer() {
    used_ = true;
    return part_->answers.Answer(window_, ticket_);
  }

 private:
  std::shared_ptr<HistoryPart> part_;
  const ControlClient* window_;
  uint64_t ticket_;
  bool used_ = false;
};

void listConversations(CommandContext& ctx, const Command& c) {
  std::shared_ptr<HistoryPart> part = ctx.hub.parts().Of<HistoryPart>();
  if (!part || !ctx.window) return;
  // Taken before the folder is looked up, so requests rank by when they were asked, not by when
  // their listings finish.
  auto guard =
      std::make_shared<TicketGuard>(part, ctx.window.get(), part->answers.Asked(ctx.window.get()));
  std::string folder = c.path;
  if (folder.empty()) {
    auto root = ctx.loop.Ask<std::string>([part] { return part->deps.active_root(); });
    if (!root) return;
    folder = *root;
  }
  ControlHub* hub = &ctx.hub;
  Loop* loop = &ctx.loop;
  std::shared_ptr<ControlClient> window = ctx.window;
  hub->SpawnFor(window.get(), [hub, loop, window, part, guard, folder](std::stop_token) {
    hub->GuardFor(window.get(), "listing conversations", [&] {
      const std::vector<agent::Spec> specs = part->deps.specs();
      auto [list, err] = part->deps.source(specs, folder);
      // Only what a resume takes is offered: an id it refuses, or the
      // conversation of an agent that cannot resume, is left out.
      std::erase_if(list, [&](const session::transcript::Conversation& c) {
        if (!workspace::IsConversationID(c.ID)) return true;
        auto s = std::find_if(specs.begin(), specs.end(),
                              [&](const agent::Spec& a) { return a.ID == c.Agent; });
        // A conversation whose agent is not among the specs is kept; only a known agent without
        // Resume rules it out.
        return s != specs.end() && !s->Caps.Resume;
      });
      base::Json msg = base::Json::object();
      msg["type"] = "conversations";
      msg["cwd"] = folder;
      // An error with nothing listed goes into the message itself. If some conversations were
      // found, they are sent and the error follows as a notice.
      if (!err.ok() && list.empty()) {
        msg["items"] = nullptr;
        msg["error"] = err.Text();
        if (guard->Answer()) hub->Send(*window, base::MarshalCompact(msg));
        return;
      }
      // If the loop gives no answer, every conversation is shown as not open.
      auto open =
          loop->Ask<std::set<std::string>>([part] { return part->deps.open_conversations(); });
      const auto now = part->deps.now ? part->deps.now() : std::chrono::system_clock::now();
      base::Json items = list.empty() ? base::Json(nullptr) : base::Json::array();
      for (const auto& conv : list) {
        items.push_back(conversationView(conv, open && open->contains(conv.ID), now));
      }
      msg["items"] = std::move(items);
      if (!guard->Answer()) return;
      hub->Send(*window, base::MarshalCompact(msg));
      if (!err.ok()) hub->Notify(*window, err.Text(), true);
    });
  });
}

}  // namespace

// A new ticket overwrites the window's previous one, which makes the older request stale at once.
uint64_t NewestAnswer::Asked(const ControlClient* window) {
  std::lock_guard lk(mu_);
  newest_[window] = ++next_;
  return next_;
}

bool NewestAnswer::Answer(const ControlClient* window, uint64_t ticket) {
  return AnswerWith(window, ticket, {});
}

// Succeeds once, and only for the newest ticket: after tickets 1 and 2, ticket 1 fails whether or
// not 2 has been answered. send runs under the lock, so no newer request can slip in before it; it
// must not call back into this object, or it would deadlock.
bool NewestAnswer::AnswerWith(const ControlClient* window, uint64_t ticket,
                              const std::function<void()>& send) {
  std::lock_guard lk(mu_);
  auto it = newest_.find(window);
  if (it == newest_.end() || it->second != ticket) return false;
  newest_.erase(it);
  if (send) send();
  return true;
}

// Rounds down to whole units: 90 seconds give "1 minute ago", 47 hours "1 day ago". A negative
// duration, from a time in the future, gives "just now".
std::string humanAgo(std::chrono::nanoseconds d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return "just now";
  int64_t n = 0;
  std::string_view unit;
  const int64_t h = std::chrono::duration_cast<hours>(d).count();
  if (d < hours(1)) {
    n = std::chrono::duration_cast<minutes>(d).count();
    unit = "minute";
  } else if (d < hours(24)) {
    // The 2,592,000 seconds are 30 days, the length of a month here: at exactly that, 720 / 24 /
    // 30 gives 1 month. There is no larger unit, so 400 days give "13 months ago".
    n = h;
    unit = "hour";
  } else if (d < std::chrono::seconds(2'592'000)) {
    n = h / 24;
    unit = "day";
  } else {
    n = h / 24 / 30;
    unit = "month";
  }
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

void InstallHistoryCommands(ControlHub& hub, HistoryDeps deps) {
  auto part = std::make_shared<HistoryPart>();
  part->deps = std::move(deps);
  hub.parts().Set<HistoryPart>(std::move(part));
  hub.AddCommands({{.name = "conversations",
                    .runs = Runs::kReader,
                    .relay = relay::kDeskText,
                    .handler = listConversations}});
}

// The command itself stays registered; its handler then finds no part and returns without
// answering.
void UninstallHistoryCommands(ControlHub& hub) { hub.parts().Erase<HistoryPart>(); }

}  // namespace quillmoor::server
