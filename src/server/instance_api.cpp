// The instance API's routes on the window server: /health, /open, /window,
// /quit and /remote/reload. Each needs the token in the address (a cookie is not enough), and
// none lets a busy command loop hold the caller for long: the model work is
// posted from a worker and the answer is bounded by a timer.
#include <fmt/format.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "hooks/api.h"
#include "server/assets.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/server_impl.h"
#include "remote/manager.h"

namespace quillmoor::server {

namespace {

net::Response NoContent(int status) {
  net::Response r;
  r.status = status;
  return r;
}

// Answers r unless the holder answered first; kept by a closure posted to
// the command loop, so that a closure dropped unrun (the loop closed) still
// answers.
class AnswerOnDrop {
 public:
  AnswerOnDrop(std::shared_ptr<OnceReply> once, net::Response r)
      : once_(std::move(once)), r_(std::move(r)) {}
  ~AnswerOnDrop() { once_->Send(std::move(r_)); }
  AnswerOnDrop(const AnswerOnDrop&) = delete;
  AnswerOnDrop& operator=(const AnswerOnDrop&) = delete;

 private:
  std::shared_ptr<OnceReply> once_;
  net::Response r_;
};

// Checks shared by the four routes; false when it has answered.
bool Admit(Server& srv, const net::Request& req, net::Reply& reply, const WindowKind& kind,
           bool post, const std::function<bool(std::string_view)>& token_equals) {
  if (!srv.Authorised(req, kind)) {
    reply(PlainError(403, "forbidden"));
    return false;
  }
  if (post && !RequirePost(req, reply)) return false;
  if (!token_equals(req.QueryParam("t").value_or(""))) {
    reply(PlainError(403, "forbidden"));
    return false;
  }
  return true;
}

}  // namespace

std::string Server::Impl::HealthJSON(int projects, bool ready) const {
  base::Json j = base::Json::object();
  j["app"] = "quillmoor";
  j["version"] = opts.version;
  j["pid"] = static_cast<int64_t>(::getpid());
  j["projects"] = ready ? projects : 0;
  j["ready"] = ready;
  j["windows"] = static_cast<int64_t>(self->LocalClientCount());
  return base::MarshalCompact(j) + "\n";
}

void Server::Impl::Health(net::Request& req, net::Reply reply, const WindowKind& kind) {
  auto token_equals = [this](std::string_view t) { return TokenEquals(t); };
  if (!Admit(*self, req, reply, kind, false, token_equals)) return;
  auto once = std::make_shared<OnceReply>(std::move(reply));
  net::Response not_ready = net::Response::Json(503, HealthJSON(0, false));
  once->SetTimer(net::After(*opts.pool, std::chrono::seconds(1),
                            [once, not_ready] { once->Send(not_ready); }));
  bool queued = workers->Submit([this, once] {
    auto shutting = std::make_shared<AnswerOnDrop>(once, PlainError(503, "shutting down"));
    std::function<int()> count = opts.model.project_count;
    bool posted = loop->Post([this, once, shutting, count] {
      int n = count ? count() : 0;
      once->Send(net::Response::Json(200, HealthJSON(n, true)));
    });
    if (!posted) once->Send(PlainError(503, "shutting down"));
  });
  if (!queued) once->Send(std::move(not_ready));
}

void Server::Impl::Open(net::Request& req, net::Reply reply, const WindowKind& kind) {
  auto token_equals = [this](std::string_view t) { return TokenEquals(t); };
  if (!Admit(*self, req, reply, kind, true, token_equals)) return;
  std::string path = req.QueryParam("path").value_or("");
  if (path.empty()) return reply(PlainError(400, "no path"));
  auto once = std::make_shared<OnceReply>(std::move(reply));
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // Past 10 s the open goes on, and the caller is told it was accepted.
  once->SetTimer(net::After(*opts.pool, std::chrono::seconds(10), [once, taken] {
    once->Send(taken->load() ? NoContent(202) : PlainError(503, "the instance is busy"));
  }));
  bool queued = workers->Submit([this, once, taken, path] {
    auto shutting = std::make_shared<AnswerOnDrop>(once, PlainError(503, "shutting down"));
    bool posted = loop->Post([this, once, shutting, path] {
      if (!opts.model.open_project) {
        once->Send(PlainError(400, "this instance cannot open another project"));
        return;
      }
      base::Status st = opts.model.open_project(path);
      if (!st) {
        once->Send(PlainError(400, st.error().Text()));
        return;
      }
      self->WakeAsked();
      once->Send(NoContent(204));
    });
    if (!posted) {
      once->Send(PlainError(503, "shutting down"));
      return;
    }
    taken->store(true);
  });
  if (!queued) once->Send(PlainError(503, "the instance is busy"));
}

void Server::Impl::Window(net::Request& req, net::Reply reply, const WindowKind& kind) {
  auto token_equals = [this](std::string_view t) { return TokenEquals(t); };
  if (!Admit(*self, req, reply, kind, true, token_equals)) return;
  net::Response r;
  r.status = 200;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  r.body = self->WindowURL();
  reply(std::move(r));
}

void Server::Impl::RemoteReload(net::Request& req, net::Reply reply, const WindowKind& kind) {
  auto token_equals = [this](std::string_view t) { return TokenEquals(t); };
  if (!Admit(*self, req, reply, kind, true, token_equals)) return;
  auto access = remote.load();
  if (!access) {
    reply(PlainError(503, "this instance has no Quillmoor Remote to reload"));
    return;
  }
  // A reload may stop a tunnel and wait for it: off the I/O thread.
  auto once = std::make_shared<OnceReply>(std::move(reply));
  bool queued = workers->Submit(
      [access, once] {
        base::Status st = access->Reload();
        if (!st) {
          once->Send(PlainError(500, st.error().Text()));
        } else {
          once->Send(NoContent(204));
        }
      },
      "reloading Quillmoor Remote");
  if (!queued) once->Send(PlainError(503, "the instance is busy; try again"));
}

void Server::Impl::Quit(net::Request& req, net::Reply reply, const WindowKind& kind) {
  auto token_equals = [this](std::string_view t) { return TokenEquals(t); };
  if (!Admit(*self, req, reply, kind, true, token_equals)) return;
  net::Response r = NoContent(204);
  // Quitting closes this very server, so it starts only once the answer is
  // out, and on a task of its own.
  r.on_sent = [this] {
    std::lock_guard lk(quit_mu);
    if (quit_task.joinable()) return;
    quit_task = std::jthread([this] { self->RequestQuit(); });
  };
  reply(std::move(r));
}

base::Result<hooks::CloseResult> HandleClose(Loop& loop, const Model& model,
                                             const hooks::CloseRequest& req) {
  const base::Error shutting = base::Error::New("the workspace is shutting down");
  const base::Error missing =
      base::Error::New("this build of Quillmoor cannot close panes for agents");
  if (req.Finished) {
    if (!model.close_finished_panes) return base::Unexpected(missing);
    // The asking agent is running this command, so it is not finished even
    // when a quiet screen makes it look idle: it stays open.
    auto n = loop.Ask<Model::ClosedPanes>(
        [close = model.close_finished_panes, asking = req.Pane] { return close(asking); });
    if (!n) return base::Unexpected(shutting);
    return hooks::CloseResult{
        .Closed = false, .Panes = n->panes, .Tabs = n->tabs, .Locked = n->locked};
  }
  if (req.Target == req.Pane) {
    return base::Unexpected(base::Error::New(
        "a pane can't close itself this way; end the turn or ask the user to close it"));
  }
  if (!model.pane_exists || !model.pane_locked || !model.pane_finished || !model.close_pane) {
    return base::Unexpected(missing);
  }
  std::string q = base::Quote(req.Target);
  auto outcome = loop.Ask<std::optional<base::Error>>([&]() -> std::optional<base::Error> {
    if (!model.pane_exists(req.Target)) return base::Errorf("no pane {} is open here", q);
    if (model.pane_locked(req.Target)) {
      return base::Errorf(
          "pane {} is locked, so it can't be closed; -force does not override a lock. Ask the "
          "user to unlock it",
          q);
    }
    if (!req.Force && !model.pane_finished(req.Target)) {
      return base::Errorf(
          "pane {} is still working; pass -force to close it anyway, or wait until it is idle", q);
    }
    if (!model.close_pane(req.Target)) return base::Errorf("no pane {} is open here", q);
    return std::nullopt;
  });
  if (!outcome) return base::Unexpected(shutting);
  if (*outcome) return base::Unexpected(**outcome);
  return hooks::CloseResult{.Closed = true, .Panes = 0, .Tabs = 0, .Locked = 0};
}

}  // namespace quillmoor::server
