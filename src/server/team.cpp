#include "server/team.h"

#include "base/json.h"
#include "base/text.h"
#include "hooks/api.h"
#include "server/loop.h"
#include "tasks/records.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

using base::Json;

const base::Error& shuttingDown() {
  static const base::Error err = base::Error::New("the workspace is shutting down");
  return err;
}

// Runs step on the loop and waits; the loop's end (or a step that threw,
// which the loop's guard reports to the windows) is the shutdown answer.
template <class T>
base::Result<T> onLoop(Loop& loop, std::function<base::Result<T>()> step) {
  auto out = loop.Ask<base::Result<T>>(std::move(step));
  if (!out) return base::Unexpected(shuttingDown());
  return std::move(*out);
}

// {"<key>":[a,b,...]} from items already encoded as JSON objects.
std::string listOf(std::string_view key, const std::vector<std::string>& items) {
  return fmt::format("{{\"{}\":[{}]}}", key, base::Join(items, ","));
}

std::string msgResultJSON(const workspace::SendOutcome& out) {
  Json o = Json::object();
  Json sent = Json::array();
  for (const auto& s : out.Sent) {
    Json j = Json::object();
    j["id"] = s.ID;
    j["pane"] = s.Pane;
    j["to"] = s.To;
    if (s.Notifies) j["notifies"] = true;
    sent.push_back(std::move(j));
  }
  o["sent"] = std::move(sent);
  if (!out.Failed.empty()) o["failed"] = out.Failed;
  return base::MarshalCompact(o);
}

std::string taskResultJSON(const workspace::TaskReply& r) {
  std::vector<std::string> parts;
  if (r.Task) parts.push_back("\"task\":" + tasks::TaskJSON(*r.Task));
  if (r.Tasks && !r.Tasks->empty()) {
    std::vector<std::string> items;
    for (const auto& t : *r.Tasks) items.push_back(tasks::TaskJSON(t));
    parts.push_back("\"tasks\":[" + base::Join(items, ",") + "]");
  }
  if (r.Hidden != 0) parts.push_back(fmt::format("\"hidden\":{}", r.Hidden));
  if (r.Pruned != 0) parts.push_back(fmt::format("\"pruned\":{}", r.Pruned));
  if (r.Told != 0) parts.push_back(fmt::format("\"told\":{}", r.Told));
  if (!r.Warning.empty()) {
    parts.push_back("\"warning\":" + base::MarshalCompact(Json(r.Warning)));
  }
  return "{" + base::Join(parts, ",") + "}";
}

}  // namespace

void InstallTeamHandlers(hooks::Server& api, Loop& loop, workspace::Workspace& ws,
                         std::function<void()> mark_dirty) {
  Loop* lp = &loop;
  workspace::Workspace* w = &ws;
  auto dirty = std::make_shared<std::function<void()>>(std::move(mark_dirty));
  auto mark = [dirty] {
    if (*dirty) (*dirty)();
  };

  // The mail line of a hook reply is made on the request's own thread, so
  // that it comes even while the command loop is busy.
  api.SetNoticeHandler([w](const std::string& pane) { return w->HookNotice(pane); });

  api.SetTeamHandler([lp, w](const hooks::TeamRequest& r) -> base::Result<std::string> {
    auto members =
        onLoop<std::vector<team::Member>>(*lp, [w, pane = r.Pane] { return w->Roster(pane); });
    if (!members) return base::Unexpected(members.error());
    std::vector<std::string> items;
    for (const auto& m : *members) items.push_back(team::MemberJSON(m));
    return listOf("members", items);
  });

  api.SetMsgHandler([lp, w, mark](const hooks::MsgRequest& r) -> base::Result<std::string> {
    auto out = onLoop<workspace::SendOutcome>(
        *lp, [w, r] { return w->SendMessage(r.Pane, r.Target, r.Text); });
    mark();
    // The sender hears of its message once the event log holds it, so that
    // a kill before messages.json is rewritten is told at the next start.
    if (out) w->WaitTeamEvents();
    if (!out) return base::Unexpected(out.error());
    return msgResultJSON(*out);
  });

  api.SetInboxHandler([lp, w, mark](const hooks::InboxRequest& r) -> base::Result<std::string> {
    if (r.Read > 0) {
      auto msg = onLoop<team::Message>(*lp, [w, r] { return w->ReadMessage(r.Pane, r.Read); });
      mark();
      if (!msg) return base::Unexpected(msg.error());
      return listOf("messages", {team::MessageJSON(*msg)});
    }
    auto list = onLoop<std::vector<team::Message>>(*lp, [w, r] { return w->Inbox(r.Pane, r.All); });
    if (!list) return base::Unexpected(list.error());
    std::vector<std::string> items;
    for (const auto& m : *list) items.push_back(team::MessageJSON(m));
    return listOf("messages", items);
  });

  api.SetTaskHandler([lp, w, mark](const hooks::TaskRequest& r) -> base::Result<std::string> {
    // The caller is worked out on the loop; the board, which keeps its own
    // locks and may wait for another process, is worked here.
    auto who =
        onLoop<workspace::TaskCaller>(*lp, [w, pane = r.Pane] { return w->TaskCallerOf(pane); });
    base::Result<workspace::TaskReply> reply =
        who ? w->RunTask(*who, r)
            : base::Result<workspace::TaskReply>(base::Unexpected(who.error()));
    if (r.Op != "list" && r.Op != "show") mark();
    if (!reply) return base::Unexpected(reply.error());
    return taskResultJSON(*reply);
  });
}

void UninstallTeamHandlers(hooks::Server& api) {
  api.SetNoticeHandler({});
  api.SetTeamHandler({});
  api.SetMsgHandler({});
  api.SetInboxHandler({});
  api.SetTaskHandler({});
}

}  // namespace quillmoor::server
