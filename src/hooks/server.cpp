// The agent API server: route table, the checks common to every route, and
// the /hook reply. The token is checked on the I/O thread, before anything is
// queued, so that a caller without it costs one refusal and no memory; a
// request that passes is served on the API's own fixed set of workers, since
// handlers may wait on the command loop. Their queue is bounded: beyond it a
// request is refused with 503 at once. A spawn that waits on a person (a
// window's approval) holds no worker: it answers later through its reply.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/errorlog.h"
#include "base/json.h"
#include "base/pools.h"
#include "base/json_fields.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/worker_pool.h"
#include "hooks/api.h"
#include "hooks/translate.h"
#include "net/http.h"
#include "spend/report_json.h"
#include "store/store.h"

namespace quillmoor::hooks {

namespace {

using base::Json;
using namespace std::chrono_literals;

// A request body is read through this limit; a JSON value running past it
// does not decode. The HTTP layer takes somewhat more, so that such a body is
// refused here with the route's own answer.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kTransportBody = 4 << 20;
// The connections the server keeps at once. A request of each may wait for a
// worker, so a burst the server took in (a team's agents all running
// commands, hooks firing for parallel tool calls) waits its turn instead of
// being refused, and what waits stays bounded.
constexpr size_t kConnections = 256;
static_assert(base::pools::kAgentApi.queue == kConnections);
// How long a request waits for the instance to finish starting: well past a
// slow start, short of hanging an agent's command for good.
constexpr auto kHoldLimit = std::chrono::seconds(30);

net::Response refusal(int status, std::string_view text) {
  return net::Response::Text(status, std::string(text) + "\n");
}

net::Response jsonAnswer(const Json& v) {
  return net::Response::Json(200, base::MarshalCompact(v) + "\n");
}

net::Response noContent() {
  net::Response r;
  r.status = 204;
  return r;
}

// Compares without stopping at the first difference.
bool tokenMatches(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

// The route's record could not be read: 400.
struct BadRequest {};

// Bodies at least this long have their token looked for before they are
// read: a caller without the token must not have a large value built.
constexpr size_t kTokenFirstFrom = 64 << 10;

// Whether a body may carry the right token, told from its raw top-level
// members without building any value: false only when no member named token
// (in any letter case, as the full read matches it) holds that string. A body
// that cannot be scanned is left to the full read and its own answer.
bool mayCarryToken(const std::string& body, std::string_view token) {
  std::string_view b = body;
  if (b.size() > kMaxBody) b = b.substr(0, kMaxBody);
  auto members = base::ScanObject(b);
  if (!members) return true;
  // A string longer than every character of the token escaped (\uXXXX)
  // cannot be it.
  const size_t longest = token.size() * 6 + 2;
  for (const auto& m : *members) {
    if (!base::utf8::EqualFold(m.key, "token") || m.raw.size() > longest) continue;
    auto v = base::Parse(m.raw);
    if (v && v->is_string() && tokenMatches(v->get_ref<const std::string&>(), token)) return true;
  }
  return false;
}

std::optional<Json> readBody(const std::string& body) {
  std::string_view b = body;
  if (b.size() > kMaxBody) b = b.substr(0, kMaxBody);
  size_t used = 0;
  auto v = base::ParsePrefix(b, &used);
  if (!v) return std::nullopt;
  if (!v->is_object() && !v->is_null()) return std::nullopt;
  return std::move(*v);
}

// The table decoder's reader for a field of a request record, by its type.
base::FieldReader field(std::string& out) { return base::StringField(out); }
base::FieldReader field(bool& out) { return base::BoolField(out); }
base::FieldReader field(int64_t& out) { return base::IntField(out); }

}  // namespace

// One spawn's answer: sent once, counted in flight until then, and stopped
// when the caller gives up or the server closes.
struct SpawnReply::State {
  State(Server::Impl* i, net::Reply r, std::shared_ptr<void> d)
      : impl(i), reply(std::move(r)), done(std::move(d)) {}
  ~State() { send(refusal(503, "the agent API is shutting down")); }

  void send(net::Response resp) {
    net::Reply r;
    std::shared_ptr<void> d;
    {
      std::lock_guard lk(mu);
      if (!reply) return;
      r = std::move(reply);
      reply = nullptr;
      d = std::move(done);
    }
    r(std::move(resp));
  }

  Server::Impl* impl;
  std::mutex mu;
  net::Reply reply;            // null once answered
  std::shared_ptr<void> done;  // counts the request in flight until it is answered
  std::stop_source either;     // the caller gave up, or the server closes
  std::optional<std::stop_callback<std::function<void()>>> on_close, on_gone;
};

struct Server::Impl {
  explicit Impl(net::IoPool& p) : pool(p) {}

  net::IoPool& pool;
  std::unique_ptr<net::HttpServer> http;
  std::string token;
  std::string base;
  std::stop_source stop;

  std::shared_mutex mu;  // guards the handler fields
  EventHandler onEvent;
  ContextHandler onContext;
  NoticeHandler onNotice;
  ReviewHandler onReview;
  UsageHandler onUsage;
  SpawnHandler onSpawn;
  PeerNameHandler onPeerName;
  CloseHandler onClose;
  TeamHandler onTeam;
  MsgHandler onMsg;
  InboxHandler onInbox;
  TaskHandler onTask;
  LaunchCheck launchCheck;
  CallerCheck callerCheck;

  std::mutex lifeMu;
  std::condition_variable lifeCv;
  int inFlight = 0;
  bool closed = false;
  bool holding = false;  // requests wait for Ready (under lifeMu)

  // Panes start before the instance has installed every handler; their first
  // requests wait for it rather than being told the feature is missing.
  // False when the server closed meanwhile.
  bool waitReady() {
    std::unique_lock lock(lifeMu);
    lifeCv.wait_for(lock, kHoldLimit, [&] { return !holding || closed; });
    return !closed;
  }

  // A fixed number: handlers may wait on the command loop.
  base::WorkerPool workers{base::pools::kAgentApi};

  template <class H>
  H copy(const H& h) {
    std::shared_lock lock(mu);
    return h;
  }

  // The refusal a request gets before it is queued: a known route with a
  // readable record whose token is missing or wrong. nullopt lets the route
  // give its own answer.
  std::optional<net::Response> refuseEarly(const net::Request& req) {
    static constexpr std::string_view kRoutes[] = {
        "/hook", "/usage", "/spawn", "/peer-name", "/close", "/team", "/msg", "/inbox", "/task"};
    if (std::find(std::begin(kRoutes), std::end(kRoutes), req.path) == std::end(kRoutes)) {
      return std::nullopt;
    }
    if (req.method != "POST") return std::nullopt;
    if (req.body.size() >= kTokenFirstFrom && !mayCarryToken(req.body, token)) {
      return refusal(403, "forbidden");
    }
    auto body = readBody(req.body);
    if (!body) return refusal(400, "bad request");
    const Json* t = body->is_object() ? base::Find(*body, "token") : nullptr;
    if (t != nullptr && !t->is_string() && !t->is_null()) return std::nullopt;  // the route's 400
    std::string got = t != nullptr && t->is_string() ? t->get<std::string>() : "";
    if (tokenMatches(got, token)) return std::nullopt;
    return refusal(403, "forbidden");
  }

  void accept(net::Request& req, net::Reply reply) {
    if (auto r = refuseEarly(req)) {
      reply(std::move(*r));
      return;
    }
    {
      std::lock_guard lock(lifeMu);
      if (closed) {
        reply(refusal(503, "the agent API is shutting down"));
        return;
      }
      ++inFlight;
    }
    // The job counts itself out however it ends, run or dropped unrun.
    auto done = std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard lock(lifeMu);
      --inFlight;
      lifeCv.notify_all();
    });
    auto shared_reply = std::make_shared<net::Reply>(std::move(reply));
    bool queued = workers.Submit(
        [this, done, req = std::move(req), shared_reply]() mutable {
          std::optional<net::Response> resp =
              waitReady() ? guarded(req, *shared_reply, done)
                          : refusal(503, "the agent API is shutting down");
          if (resp && *shared_reply) (*shared_reply)(std::move(*resp));
        },
        "serving the agent API");
    if (!queued) (*shared_reply)(refusal(503, "the agent API is busy; try again in a moment"));
  }

  // A handler that throws fails its own request only: the fault is written
  // to error.log with the word panic and the caller gets a 500. nullopt: the
  // request is answered later, through reply (which then holds done).
  std::optional<net::Response> guarded(const net::Request& req, net::Reply& reply,
                                       const std::shared_ptr<void>& done) {
    std::string what;
    try {
      return route(req, reply, done);
    } catch (...) {
      what = base::CurrentExceptionText();
    }
    std::string text =
        fmt::format("quillmoor: panic serving {} of the agent API: {}", req.path, what);
    if (auto dir = store::Dir()) (void)base::AppendErrorLog(*dir + "/error.log", text);
    return refusal(500, "the application failed while answering; the details are in error.log");
  }

  std::optional<net::Response> route(const net::Request& req, net::Reply& reply,
                                     const std::shared_ptr<void>& done) {
    const std::string& p = req.path;
    using Fn = net::Response (Impl::*)(const Json&);
    Fn fn = nullptr;
    if (p == "/hook")
      fn = &Impl::handleHook;
    else if (p == "/usage")
      fn = &Impl::handleUsage;
    else if (p == "/peer-name")
      fn = &Impl::handlePeerName;
    else if (p == "/close")
      fn = &Impl::handleClose;
    else if (p == "/team")
      fn = &Impl::handleTeam;
    else if (p == "/msg")
      fn = &Impl::handleMsg;
    else if (p == "/inbox")
      fn = &Impl::handleInbox;
    else if (p == "/task")
      fn = &Impl::handleTask;
    if (fn == nullptr && p != "/spawn") return net::Response::Text(404, "404 page not found\n");
    if (req.method != "POST") return refusal(405, "method not allowed");
    auto body = readBody(req.body);
    if (!body) return refusal(400, "bad request");
    if (fn == nullptr) return handleSpawn(*body, req.gone, reply, done);
    return (this->*fn)(*body);
  }

  // The token check shared by every route; the record has been read already.
  bool authorized(const Json& body, base::Error* err) {
    std::string got;
    if (!base::GetString(body, "token", got, err)) return false;
    return tokenMatches(got, token);
  }

  net::Response handleHook(const Json& body) {
    auto ev = DecodeEvent(body);
    base::Error err;
    if (!ev) return refusal(400, "bad request");
    std::string got;
    if (!base::GetString(body, "token", got, &err)) return refusal(400, "bad request");
    if (!tokenMatches(got, token)) return refusal(403, "forbidden");
    if (ev->SessionID.empty()) return noContent();

    // An event from an earlier start of the pane, for a pane that is gone,
    // or without the launch token of the pane's start (another pane posting
    // in its name) changes nothing; it is answered like any other so that
    // the agent's hook does not report a failure.
    if (auto check = copy(launchCheck); check && !check(ev->SessionID, ev->Launch)) {
      return noContent();
    }
    if (auto h = copy(onEvent)) h(*ev);

    ContextHandler context;
    NoticeHandler notice;
    ReviewHandler review;
    {
      std::shared_lock lock(mu);
      context = onContext;
      notice = onNotice;
      review = onReview;
    }
    HookReply reply;
    bool say = false;
    const std::string& name = ev->Name;
    if (name == "SessionStart" && context) {
      reply.Context = context(ev->SessionID);
      say = true;
    }
    if ((name == "UserPromptSubmit" || name == "PostToolUse") && notice) {
      if (std::string text = notice(ev->SessionID); !text.empty()) {
        reply.Context = std::move(text);
        say = true;
      }
    }
    if (name == "PreToolUse" && review) {
      if (ReviewDecision d = review(ev->SessionID, *ev); d.Allow) {
        reply.PermissionDecision = "allow";
        reply.PermissionReason = d.Reason;
        say = true;
      }
    }
    if (!say) return noContent();
    Json o = Json::object();
    if (!reply.Context.empty()) o["context"] = reply.Context;
    if (!reply.PermissionDecision.empty()) o["permissionDecision"] = reply.PermissionDecision;
    if (!reply.PermissionReason.empty()) o["permissionReason"] = reply.PermissionReason;
    return jsonAnswer(o);
  }

  net::Response handleUsage(const Json& body) {
    auto report = spend::DecodeReport(body);
    base::Error err;
    if (!report) return refusal(400, "bad request");
    std::string got;
    if (!base::GetString(body, "token", got, &err)) return refusal(400, "bad request");
    if (!tokenMatches(got, token)) return refusal(403, "forbidden");
    if (auto h = copy(onUsage); h && !report->Pane.empty()) h(*report);
    return noContent();
  }

  // A spawn may wait for the user (a baton going to another company): it
  // stops when the caller gives up as well as when the server closes, and
  // answers through its reply, holding no worker while it waits.
  std::optional<net::Response> handleSpawn(const Json& body, std::stop_token gone,
                                           net::Reply& reply, const std::shared_ptr<void>& done) {
    SpawnRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(body, {{"parent", field(r.Parent)},
                                            {"task", field(r.Task)},
                                            {"branch", field(r.Branch)},
                                            {"split", field(r.Split)},
                                            {"tab", field(r.Tab)},
                                            {"shell", field(r.Shell)},
                                            {"agent", field(r.Agent)},
                                            {"model", field(r.Model)},
                                            {"role", field(r.Role)},
                                            {"record", field(r.Record)},
                                            {"baton", field(r.Baton)},
                                            {"batonElsewhere", field(r.BatonElsewhere)},
                                            {"launch", field(r.Launch)}});
        !st && err.ok()) {
      err = st.error();
    }
    bool ok = authorized(body, &err);
    if (!err.ok()) return refusal(400, "bad request");
    if (!ok) return refusal(403, "forbidden");
    // Every pane holds the same token: the parent a spawn names decides the
    // role rules and the helper limit, so it must be proven by its launch token.
    if (auto check = copy(callerCheck)) {
      if (std::string why = check(r.Parent, r.Launch); !why.empty()) return refusal(403, why);
    }
    auto h = copy(onSpawn);
    if (!h) return refusal(503, "spawning is not available");
    auto st = std::make_shared<SpawnReply::State>(this, std::exchange(reply, nullptr), done);
    // The callbacks keep the state alive while they run: the stop they pass
    // on may end the spawn, and its answer drop the last reply.
    std::weak_ptr<SpawnReply::State> weak = st;
    auto pass = [weak] {
      if (auto s = weak.lock()) s->either.request_stop();
    };
    st->on_close.emplace(stop.get_token(), pass);
    st->on_gone.emplace(gone, pass);
    const std::stop_token token = st->either.get_token();
    h(r, token, SpawnReply(std::move(st)));
    return std::nullopt;
  }

  net::Response handlePeerName(const Json& body) {
    PeerNameRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(
            body, {{"pane", field(r.Pane)}, {"name", field(r.Name)}, {"launch", field(r.Launch)}});
        !st && err.ok()) {
      err = st.error();
    }
    bool ok = authorized(body, &err);
    if (!err.ok()) return refusal(400, "bad request");
    if (!ok) return refusal(403, "forbidden");
    if (base::TrimSpace(r.Name).empty()) return refusal(400, "a name is required");
    auto h = copy(onPeerName);
    if (!h) return refusal(503, "reporting a peer name is not available");
    if (auto st = h(r); !st) return refusal(400, st.error().Text());
    return noContent();
  }

  net::Response handleClose(const Json& body) {
    CloseRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(body, {{"pane", field(r.Pane)},
                                            {"target", field(r.Target)},
                                            {"finished", field(r.Finished)},
                                            {"force", field(r.Force)},
                                            {"launch", field(r.Launch)}});
        !st && err.ok()) {
      err = st.error();
    }
    bool ok = authorized(body, &err);
    if (!err.ok()) return refusal(400, "bad request");
    if (!ok) return refusal(403, "forbidden");
    if (auto check = copy(callerCheck)) {
      if (std::string why = check(r.Pane, r.Launch); !why.empty()) return refusal(403, why);
    }
    if (base::TrimSpace(r.Target).empty() && !r.Finished) {
      return refusal(400, "a pane to close is required, or -finished for every finished one");
    }
    auto h = copy(onClose);
    if (!h) return refusal(503, "closing a pane is not available");
    auto res = h(r);
    if (!res) return refusal(400, res.error().Text());
    Json o = Json::object();
    if (res->Closed) o["closed"] = true;
    if (res->Panes != 0) o["panes"] = res->Panes;
    if (res->Tabs != 0) o["tabs"] = res->Tabs;
    if (res->Locked != 0) o["locked"] = res->Locked;
    return jsonAnswer(o);
  }

  // The frame of the team routes: the record is read and the token checked
  // before the handler's presence is. Every pane holds the same token, so the
  // pane a request names must also be proven by its launch token.
  template <class Req, class H>
  net::Response serveJSON(const Json& body, Req& r, base::Error& err, const H& handler,
                          std::string_view label) {
    bool ok = authorized(body, &err);
    std::string launch;
    base::GetString(body, "launch", launch, &err);
    if (!err.ok()) return refusal(400, "bad request");
    if (!ok) return refusal(403, "forbidden");
    if (auto check = copy(callerCheck)) {
      if (std::string why = check(r.Pane, launch); !why.empty()) return refusal(403, why);
    }
    auto h = copy(handler);
    if (!h) return refusal(503, fmt::format("{} is not available", label));
    auto res = h(r);
    if (!res) return refusal(400, res.error().Text());
    return net::Response::Json(200, *res + "\n");
  }

  net::Response handleTeam(const Json& body) {
    TeamRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(body, {{"pane", field(r.Pane)}}); !st && err.ok()) {
      err = st.error();
    }
    return serveJSON(body, r, err, onTeam, "the team list");
  }

  net::Response handleMsg(const Json& body) {
    MsgRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(
            body, {{"pane", field(r.Pane)}, {"target", field(r.Target)}, {"text", field(r.Text)}});
        !st && err.ok()) {
      err = st.error();
    }
    return serveJSON(body, r, err, onMsg, "messaging");
  }

  net::Response handleInbox(const Json& body) {
    InboxRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(
            body, {{"pane", field(r.Pane)}, {"all", field(r.All)}, {"read", field(r.Read)}});
        !st && err.ok()) {
      err = st.error();
    }
    return serveJSON(body, r, err, onInbox, "the inbox");
  }

  net::Response handleTask(const Json& body) {
    TaskRequest r;
    base::Error err;
    if (auto st = base::DecodeFields(body, {{"pane", field(r.Pane)},
                                            {"op", field(r.Op)},
                                            {"id", field(r.ID)},
                                            {"title", field(r.Title)},
                                            {"body", field(r.Body)},
                                            {"role", field(r.Role)},
                                            {"branch", field(r.Branch)},
                                            {"state", field(r.State)},
                                            {"mine", field(r.Mine)},
                                            {"all", field(r.All)},
                                            {"days", field(r.Days)},
                                            {"target", field(r.Target)},
                                            {"note", field(r.Note)},
                                            {"text", field(r.Text)},
                                            {"baton", field(r.Baton)}});
        !st && err.ok()) {
      err = st.error();
    }
    return serveJSON(body, r, err, onTask, "the task board");
  }

  base::Status close() {
    {
      std::lock_guard lock(lifeMu);
      if (closed) return base::Ok();
      closed = true;
      lifeCv.notify_all();  // held requests go on, to be refused
    }
    stop.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    if (http) http->Close(1s);
    bool done;
    {
      std::unique_lock lock(lifeMu);
      done = lifeCv.wait_until(lock, deadline, [&] { return inFlight == 0; });
    }
    if (!done) {
      return base::Unexpected(base::Error::Wrap(
          "close the agent API: requests were still running after 1s", base::kErrDeadline));
    }
    return base::Ok();
  }
};

base::Result<std::unique_ptr<Server>> Server::Serve(net::IoPool& pool, EventHandler on_event) {
  auto impl = std::make_unique<Impl>(pool);
  impl->onEvent = std::move(on_event);
  std::string token = base::RandomHex(16);
  if (token.size() != 32) return base::Unexpected(base::Errorf("generate token: no random bytes"));
  impl->token = std::move(token);
  base::RegisterLogSecret(impl->token);

  net::ServerOptions opts;
  opts.max_body_bytes = kTransportBody;
  opts.header_timeout = 5s;
  opts.max_connections = kConnections;
  net::Handlers handlers;
  Impl* self = impl.get();
  handlers.http = [self](net::Request& req, net::Reply reply) {
    self->accept(req, std::move(reply));
  };
  auto http = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, opts, std::move(handlers));
  if (!http) return base::Unexpected(base::Errorf("listen on loopback: {}", http.error()));
  impl->http = std::move(*http);
  impl->base = fmt::format("http://127.0.0.1:{}", impl->http->port());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void SpawnReply::operator()(base::Result<SpawnResult> res) const {
  if (!res) {
    st_->send(refusal(400, res.error().Text()));
    return;
  }
  Json o = Json::object();
  o["paneId"] = res->PaneID;
  if (!res->Cwd.empty()) o["cwd"] = res->Cwd;
  if (!res->Role.empty()) o["role"] = res->Role;
  if (!res->BatonID.empty()) o["batonId"] = res->BatonID;
  if (!res->BatonPath.empty()) o["batonPath"] = res->BatonPath;
  st_->send(jsonAnswer(o));
}

bool SpawnReply::Continue(std::function<void()> fn) const {
  Server::Impl* impl = st_->impl;
  {
    std::lock_guard lock(impl->lifeMu);
    if (impl->closed) {
      st_->send(refusal(503, "the agent API is shutting down"));
      return false;
    }
  }
  if (impl->workers.Submit(std::move(fn), "serving the agent API")) return true;
  st_->send(refusal(503, "the agent API is busy; try again in a moment"));
  return false;
}

Server::~Server() {
  (void)impl_->close();
  impl_->workers.Close();
}

std::string Server::Endpoint() const { return impl_->base + "/hook"; }
std::string Server::BaseURL() const { return impl_->base; }
std::string Server::UsageEndpoint() const { return impl_->base + "/usage"; }
const std::string& Server::Token() const { return impl_->token; }

size_t Server::Waiting() const { return impl_->workers.waiting(); }

#define QM_SETTER(Name, Type, field)  \
  void Server::Name(Type h) {         \
    std::unique_lock lock(impl_->mu); \
    impl_->field = std::move(h);      \
  }
QM_SETTER(SetHookHandler, EventHandler, onEvent)
QM_SETTER(SetContextHandler, ContextHandler, onContext)
QM_SETTER(SetNoticeHandler, NoticeHandler, onNotice)
QM_SETTER(SetReviewHandler, ReviewHandler, onReview)
QM_SETTER(SetUsageHandler, UsageHandler, onUsage)
QM_SETTER(SetSpawnHandler, SpawnHandler, onSpawn)
QM_SETTER(SetPeerNameHandler, PeerNameHandler, onPeerName)
QM_SETTER(SetCloseHandler, CloseHandler, onClose)
QM_SETTER(SetTeamHandler, TeamHandler, onTeam)
QM_SETTER(SetMsgHandler, MsgHandler, onMsg)
QM_SETTER(SetInboxHandler, InboxHandler, onInbox)
QM_SETTER(SetTaskHandler, TaskHandler, onTask)
QM_SETTER(SetLaunchCheck, LaunchCheck, launchCheck)
QM_SETTER(SetCallerCheck, CallerCheck, callerCheck)
#undef QM_SETTER

void Server::HoldUntilReady() {
  std::lock_guard lock(impl_->lifeMu);
  impl_->holding = true;
}

void Server::Ready() {
  std::lock_guard lock(impl_->lifeMu);
  impl_->holding = false;
  impl_->lifeCv.notify_all();
}

base::Status Server::Close() { return impl_->close(); }

void Server::Drain() { impl_->workers.Close(); }

}  // namespace quillmoor::hooks
