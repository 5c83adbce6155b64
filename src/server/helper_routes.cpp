// The window server's hold on helper apps: the supervisor and installer
// start-up hands over, and the routes /helpers/start, /helpers/stop and
// /helpers/open through which `quillmoor helpers` asks this instance. They
// are for the desk only: the token must be in the address, so a window that
// came through the relay (which carries none) is refused.
#include <fmt/format.h>

#include <thread>

#include "appwindow/window.h"
#include "helpers/catalog.h"
#include "helpers/installer.h"
#include "helpers/supervisor.h"
#include "server/server_impl.h"

namespace quillmoor::server {

void Server::SetHelpers(helpers::Supervisor* sup, helpers::Installer* installer) {
  std::lock_guard lk(impl_->helper_mu);
  impl_->helper_sup = sup;
  impl_->helper_installer = installer;
}

std::pair<helpers::Supervisor*, helpers::Installer*> Server::helperSupervisor() const {
  std::lock_guard lk(impl_->helper_mu);
  return {impl_->helper_sup, impl_->helper_installer};
}

namespace {

net::Response statusResponse(const helpers::Status& s) {
  return net::Response::Json(200, helpers::StatusJSON(s) + "\n");
}

}  // namespace

void Server::Impl::WaitHelperTasks() {
  std::unique_lock lk(helper_tasks_mu);
  helper_tasks_cv.wait(lk, [this] { return helper_tasks == 0; });
}

void Server::Impl::HelperAction(net::Request& req, net::Reply reply, const WindowKind& kind) {
  if (!self->Authorised(req, kind)) return reply(PlainError(403, "forbidden"));
  if (!RequirePost(req, reply)) return;
  if (!TokenEquals(req.QueryParam("t").value_or(""))) return reply(PlainError(403, "forbidden"));
  auto [sup, installer] = self->helperSupervisor();
  if (sup == nullptr)
    return reply(PlainError(503, "helper apps are not available in this instance"));
  const std::string id = req.QueryParam("id").value_or("");
  if (id.empty()) return reply(PlainError(400, "no helper named"));
  if (!helpers::Lookup(id).second) return reply(PlainError(400, "not a helper Quillmoor knows"));
  const std::string action = req.path.substr(std::string_view("/helpers/").size());

  // A start waits for the helper to come up and a stop for it to end: on a
  // task of their own, never on the I/O threads.
  {
    std::lock_guard lk(helper_tasks_mu);
    ++helper_tasks;
  }
  std::thread([this, sup, installer, id, action, reply = std::move(reply)]() mutable {
    net::Response r = [&]() -> net::Response {
      if (action == "start") {
        if (installer != nullptr && installer->Installing(id)) {
          return PlainError(409, "that helper is being installed; wait for that to finish");
        }
        auto [st, err] = sup->Start(id);
        if (!err.ok()) return PlainError(409, err.Text());
        return statusResponse(sup->Wait(
            closing.get_token(), std::chrono::steady_clock::now() + std::chrono::seconds(90), id));
      }
      if (action == "stop") {
        sup->Stop(id);
        return statusResponse(sup->Get(id));
      }
      helpers::Status st = sup->Get(id);
      if (st.State != helpers::kRunning || st.URL.empty()) {
        return PlainError(409, fmt::format("{} is {}, not running; start it first", id, st.State));
      }
      if (auto opened = appwindow::OpenDefault(st.URL); !opened) {
        return PlainError(502, "could not open the browser: " + opened.error().Text());
      }
      return statusResponse(st);
    }();
    reply(std::move(r));
    std::lock_guard lk(helper_tasks_mu);
    --helper_tasks;
    helper_tasks_cv.notify_all();
  }).detach();
}

}  // namespace quillmoor::server
