// The requests a client sends, the permission requests it serves, and Close.

#include <unistd.h>

#include <chrono>

#include "acp/client.h"
#include "acp/state.h"
#include "base/json.h"
#include "base/text.h"

namespace quillmoor::acp {

namespace {

using base::Error;
using Steady = std::chrono::steady_clock;

// A JSON string literal, as every message writes its texts.
std::string quote(std::string_view s) {
  return base::Marshal(base::Json(std::string(s)),
                       base::MarshalOptions{.indent = "", .escape_html = true});
}

// The earlier of two optional deadlines.
std::optional<Steady::time_point> earlier(std::optional<Steady::time_point> a,
                                          std::optional<Steady::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The result's member as a string; a strict read (a wrong type is an error).
base::Result<std::string> resultString(std::string_view result, std::string_view key) {
  auto kind = decode::KindOf(result);
  if (!kind.empty() && kind != "null" && kind != "object") {
    return base::Unexpected(
        base::Error::Wrap(fmt::format("\"result\" cannot be {}", kind), base::kErrJSONType));
  }
  decode::Members ms(result);
  std::string_view raw = ms.Get(key);
  std::string out;
  if (!decode::String(raw, out)) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("\"result.{}\" cannot be {}", key, decode::KindOf(raw)), base::kErrJSONType));
  }
  return out;
}

}  // namespace

base::Error Client::State::responseError(std::string_view method, const RPCError& e) {
  if (e.Code != kCodeAuthRequired) return MakeError(e);
  AuthRequiredError a;
  a.Method = std::string(method);
  a.Message = e.Message;
  {
    std::lock_guard lk(mu);
    a.Methods = auth_methods;
  }
  a.Err = e;
  return MakeError(std::move(a));
}

base::Result<Response> Client::State::call(const Context& ctx, std::string_view method,
                                           const std::string& params, bool setup) {
  const int64_t id = next_id.fetch_add(1) + 1;
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lk(mu);
    if (closed) return base::Unexpected(kErrClosed);
    if (output_ended) {
      // Done has fired: nothing will answer.
      std::string tail = err_tail;
      return base::Unexpected(MakeError(ExitError{std::move(tail)}));
    }
    pending.emplace(id, slot);
  }
  std::string line = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":{}}})", id,
                                 quote(method), params);
  if (auto st = enqueue(std::move(line)); !st) {
    std::lock_guard lk(mu);
    pending.erase(id);
    return base::Unexpected(st.error());
  }
  auto deadline = ctx.deadline;
  if (setup) deadline = earlier(deadline, Steady::now() + cfg.SetupTimeout);
  std::unique_lock lk(slot->mu);
  auto has_reply = [&] { return slot->reply.has_value(); };
  std::stop_token stop = ctx.stop;
  const bool got = deadline ? slot->cv.wait_until(lk, stop, *deadline, has_reply)
                            : slot->cv.wait(lk, stop, has_reply);
  if (!got) {
    lk.unlock();
    {
      std::lock_guard mlk(mu);
      if (pending.erase(id) > 0) {
        // Its late answer is dropped quietly; the ring bounds what is kept.
        if (abandoned_ring.size() < kAbandonedRemembered) {
          abandoned_ring.push_back(id);
        } else {
          abandoned.erase(abandoned_ring[abandoned_next]);
          abandoned_ring[abandoned_next] = id;
          abandoned_next = (abandoned_next + 1) % kAbandonedRemembered;
        }
        abandoned.insert(id);
      }
    }
    return base::Unexpected(ctx.stop.stop_requested() ? base::kErrCanceled : base::kErrDeadline);
  }
  base::Result<Response> reply = std::move(*slot->reply);
  lk.unlock();
  if (!reply) return base::Unexpected(reply.error());
  if (reply->Error) return base::Unexpected(responseError(method, *reply->Error));
  return reply;
}

base::Result<InitResult> Client::Initialize(const Context& ctx) {
  base::Json params = base::Json::object();
  base::Json fs = base::Json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  base::Json caps = base::Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  base::Json info = base::Json::object();
  info["name"] = s_->cfg.ClientName;
  info["title"] = "Quillmoor";
  info["version"] = s_->cfg.ClientVersion;
  params["clientCapabilities"] = std::move(caps);
  params["clientInfo"] = std::move(info);
  params["protocolVersion"] = kProtocolVersion;
  auto text = base::Marshal(params, base::MarshalOptions{.indent = "", .escape_html = true});
  auto reply = s_->call(ctx, "initialize", text, true);
  if (!reply) return base::Unexpected(reply.error());
  InitResult init;
  if (!reply->Result.empty()) {
    auto read = ReadInitResult(reply->Result);
    if (!read) return base::Unexpected(read.error());
    init = std::move(*read);
  }
  std::lock_guard lk(s_->mu);
  s_->last_init = init;
  if (init.ProtocolVersion != kProtocolVersion) {
    return base::Unexpected(MakeError(UnsupportedVersionError{init.ProtocolVersion}));
  }
  s_->auth_methods = init.AuthMethods;
  return init;
}

std::optional<InitResult> Client::LastInit() const {
  std::lock_guard lk(s_->mu);
  return s_->last_init;
}

base::Status Client::Authenticate(const Context& ctx, std::string_view method_id) {
  auto reply = s_->call(ctx, "authenticate", "{\"methodId\":" + quote(method_id) + "}", false);
  if (!reply) return base::Unexpected(reply.error());
  return base::Ok();
}

namespace {

base::Status absoluteCwd(std::string_view cwd) {
  if (base::HasPrefix(cwd, "/")) return base::Ok();
  return base::Unexpected(
      Error::New(fmt::format("acp: the session cwd {} is not absolute", base::Quote(cwd))));
}

std::string serversJSON(const std::vector<MCPServer>& mcp_servers) {
  std::string servers;
  for (const auto& m : mcp_servers) {
    if (!servers.empty()) servers += ',';
    servers += MarshalMCPServer(m);
  }
  return "[" + servers + "]";
}

}  // namespace

base::Result<std::string> Client::NewSession(const Context& ctx, std::string_view cwd,
                                             const std::vector<MCPServer>& mcp_servers) {
  if (auto ok = absoluteCwd(cwd); !ok) return base::Unexpected(ok.error());
  auto reply = s_->call(
      ctx, "session/new",
      "{\"cwd\":" + quote(cwd) + ",\"mcpServers\":" + serversJSON(mcp_servers) + "}", true);
  if (!reply) return base::Unexpected(reply.error());
  std::string id;
  if (!reply->Result.empty()) {
    auto read = resultString(reply->Result, "sessionId");
    if (!read) return base::Unexpected(read.error());
    id = std::move(*read);
  }
  if (id.empty()) return base::Unexpected(Error::New("acp: session/new returned no sessionId"));
  return id;
}

base::Status Client::LoadSession(const Context& ctx, std::string_view session_id,
                                 std::string_view cwd, const std::vector<MCPServer>& mcp_servers) {
  if (session_id.empty()) return base::Unexpected(Error::New("acp: no session id to load"));
  if (auto ok = absoluteCwd(cwd); !ok) return base::Unexpected(ok.error());
  auto reply = s_->call(ctx, "session/load",
                        "{\"cwd\":" + quote(cwd) + ",\"mcpServers\":" + serversJSON(mcp_servers) +
                            ",\"sessionId\":" + quote(session_id) + "}",
                        true);
  if (!reply) return base::Unexpected(reply.error());
  return base::Ok();
}

base::Result<std::string> Client::Prompt(const Context& ctx, std::string_view session_id,
                                         std::string_view text) {
  auto reply = s_->call(ctx, "session/prompt",
                        "{\"prompt\":[{\"text\":" + quote(text) +
                            ",\"type\":\"text\"}],\"sessionId\":" + quote(session_id) + "}",
                        false);
  if (!reply) return base::Unexpected(reply.error());
  if (reply->Result.empty()) return std::string();
  return resultString(reply->Result, "stopReason");
}

base::Status Client::Cancel(std::string_view session_id) {
  s_->cancelPerms(std::string(session_id));
  return s_->enqueue(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":)" +
                     quote(session_id) + "}}");
}

void Client::Close() { s_->close(); }

void Client::State::answer(const std::string& id, const std::string& result) {
  auto st = enqueue(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}");
  if (!st && base::Is(st.error(), kErrNotReading)) {
    protoError("a reply to the agent could not be queued");
  }
}

void Client::State::answerError(const std::string& id, int64_t code, std::string_view message) {
  auto st = enqueue(fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":{},"jsonrpc":"2.0"}})",
                                code, quote(message), id));
  if (!st && base::Is(st.error(), kErrNotReading)) {
    protoError("a reply to the agent could not be queued");
  }
}

void Client::State::answerOnce(OpenPerm& p, const std::string& option) {
  if (p.answered.exchange(true)) return;
  if (option.empty()) {
    answer(p.id, R"({"outcome":{"outcome":"cancelled"}})");
  } else {
    answer(p.id, R"({"outcome":{"optionId":)" + quote(option) + R"(,"outcome":"selected"}})");
  }
}

void Client::State::servePermission(const std::string& id, const std::string& params) {
  auto req = ReadPermissionRequest(params);
  if (!req) {
    answerError(id, kCodeInvalidParams, req.error().Text());
    return;
  }
  req->RequestID = id;
  auto open = std::make_shared<OpenPerm>();
  open->id = id;
  open->session = req->SessionID;
  uint64_t key = 0;
  {
    std::lock_guard lk(mu);
    if (closed) {
      open->withdrawn.request_stop();
    } else {
      key = ++next_perm;
      perms.emplace(key, open);
    }
  }
  if (key == 0) {
    answerOnce(*open, "");
    return;
  }
  std::string choice;
  try {
    choice = cfg.Handler->Permission(open->withdrawn.get_token(), *req);
  } catch (...) {
    choice.clear();  // a handler that failed declines
  }
  bool offered = false;
  for (const auto& o : req->Options) offered = offered || (!choice.empty() && o.OptionID == choice);
  answerOnce(*open, offered ? choice : "");
  {
    std::lock_guard lk(mu);
    perms.erase(key);
  }
  open->withdrawn.request_stop();
}

void Client::State::cancelPerms(const std::optional<std::string>& session) {
  std::vector<std::shared_ptr<OpenPerm>> found;
  {
    std::lock_guard lk(mu);
    for (const auto& [key, p] : perms) {
      if (!session || p->session == *session) found.push_back(p);
    }
  }
  for (const auto& p : found) {
    answerOnce(*p, "");
    p->withdrawn.request_stop();
  }
}

void Client::State::withdrawPerms() {
  std::vector<std::shared_ptr<OpenPerm>> found;
  {
    std::lock_guard lk(mu);
    for (const auto& [key, p] : perms) found.push_back(p);
  }
  for (const auto& p : found) p->withdrawn.request_stop();
}

void Client::State::close() {
  std::call_once(close_once, [this] {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cancelPerms(std::nullopt);
    {
      // Whatever was queued (the cancel answers above too) gets a moment to go.
      std::unique_lock lk(mu);
      mu_cv.wait_for(lk, milliseconds(500), [&] { return queued.load() <= 0; });
    }
    stop.request_stop();
    // The writer ends and closes the adapter's input; nothing here waits on a
    // full pipe.
    {
      uint64_t one = 1;
      (void)!::write(stop_fd.get(), &one, sizeof one);
    }
    (void)reaped.WaitFor(cfg.ExitGrace);
    tree.End(&reaped, seconds(3));
    {
      uint64_t one = 1;
      (void)!::write(close_fd.get(), &one, sizeof one);
    }
    (void)loop_done.WaitFor(seconds(3));
    (void)writer_done.WaitFor(seconds(3));
    failPending(kErrClosed);
    if (tap_q) {
      tap_stop.request_stop();
      (void)tap_done.WaitFor(milliseconds(500));
    }
    std::unique_lock lk(mu);
    mu_cv.wait_for(lk, seconds(1), [&] { return inflight == 0; });
  });
}

}  // namespace quillmoor::acp
