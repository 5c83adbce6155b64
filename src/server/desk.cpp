#include "server/desk.h"

#include "server/desk_impl.h"
#include "server/routing.h"
#include "server/per_hub.h"
#include "session/session.h"

namespace quillmoor::server {

namespace {

struct DeskSlot {
  std::shared_ptr<DeskViews::Impl> impl;
};

}  // namespace

std::shared_ptr<DeskViews::Impl> DeskOf(const ControlHub& hub) {
  auto slot = hub.parts().Of<DeskSlot>();
  return slot ? slot->impl : nullptr;
}

DeskViews::Impl::Impl(ControlHub& h, Loop& l, workspace::Workspace& w, DeskOptions o)
    : hub(h), loop(l), ws(w), opts(std::move(o)), clock(opts.clock ? *opts.clock : base::RealClock()) {}

void DeskViews::Impl::After(std::unique_ptr<net::PoolTimer> Impl::*slot,
                            std::chrono::milliseconds d, std::function<void()> fn,
                            const std::shared_ptr<Impl>& self) {
  std::weak_ptr<Impl> weak = self;
  std::lock_guard lk(life_mu);
  if (closed || opts.pool == nullptr) return;
  this->*slot = net::After(*opts.pool, d, [weak, fn = std::move(fn)] {
    auto me = weak.lock();
    if (!me || me->Closed()) return;
    // Posting may wait for room in the loop's queue, so no lock is held; it
    // gives up once the loop is closed.
    me->hub.Post([weak, fn] {
      auto again = weak.lock();
      if (again && !again->Closed()) fn();
    });
  });
}

bool DeskViews::Impl::Closed() {
  std::lock_guard lk(life_mu);
  return closed;
}

std::string DeskStatusWord(int status) {
  if (status < 0 || status > 5) return "unknown";
  return std::string(session::String(static_cast<session::Status>(status)));
}

std::string TeamRefusal(std::string_view req, std::string_view op, std::string_view error,
                        std::string_view code) {
  base::Json j = base::Json::object();
  j["type"] = "teamResult";
  if (!req.empty()) j["req"] = req;
  j["op"] = op;
  j["ok"] = false;
  j["error"] = error;
  if (!code.empty()) j["code"] = code;
  return base::MarshalCompact(j);
}

std::string TeamGoneFrame(const std::string& root, const std::string& error) {
  base::Json j = base::Json::object();
  j["type"] = "teamGone";
  j["root"] = root;
  j["error"] = error;
  return base::MarshalCompact(j);
}

bool RefuseRelay(ControlHub& hub, ControlClient& c, std::string_view req, std::string_view op) {
  if (!c.remote()) return false;
  hub.Send(c, TeamRefusal(req, op, kDeskOnlyTeam, "deskOnly"));
  hub.Notify(c, kDeskOnlyTeam, true);
  return true;
}

DeskViews::DeskViews(ControlHub& hub, Loop& loop, workspace::Workspace& ws, DeskOptions opts)
    : impl_(std::make_shared<Impl>(hub, loop, ws, std::move(opts))) {
  impl_->graph_cache = NewGraphCache();
}

DeskViews::~DeskViews() { Close(); }

void DeskViews::Install() {
  impl_->hub.parts().Set<DeskSlot>(std::make_shared<DeskSlot>(DeskSlot{impl_}));
  InstallAgentCommands(impl_->hub);
  InstallRoutingCommands(impl_->hub);
  InstallTeamCommands(impl_->hub);
  InstallGraphCommands(impl_->hub);
}

void DeskViews::Close() {
  std::unique_ptr<net::PoolTimer> a, b, c;
  {
    std::lock_guard lk(impl_->life_mu);
    impl_->closed = true;
    a = std::move(impl_->team_timer);
    b = std::move(impl_->graph_timer);
    c = std::move(impl_->graph_tick_timer);
  }
  for (auto* t : {&a, &b, &c}) {
    if (*t) (*t)->Cancel();
  }
  impl_->hub.parts().Erase<DeskSlot>();
}

void DeskViews::BeforePush() {
  impl_->PushTeam(impl_);
  impl_->PushGraph(impl_);
}

std::string DeskViews::CatalogJSON() { return impl_->Catalog(); }

void DeskViews::RefreshAgents() { impl_->RefreshAgents(impl_); }

}  // namespace quillmoor::server
