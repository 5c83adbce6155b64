/*
 * Builds one compact JSON object from a caller and a request, POSTs it to a route of the agent API
 * and hands the checked answer back as text. The route functions start from the caller's
 * identifying fields, add their own keys and end in post, which turns transport failures, refusals
 * and malformed answers into errors. ReadMessage goes one step further and unpacks the reply. No
 * state is kept between calls.
 */
#include "hooks/team_client.h"

#include "base/json.h"
#include "base/text.h"

namespace quillmoor::hooks {

namespace {

using base::Json;

// 4 * 1,048,576 = 4,194,304 bytes. The error text in post spells this limit out, so change both
// together.
constexpr size_t kMaxTeamAnswer = 4u << 20;

Json authJSON(const Caller& c) {
  Json o = Json::object();
  o["pane"] = c.pane;
  o["token"] = c.token;
  if (!c.launch.empty()) o["launch"] = c.launch;
  return o;
}

// An empty value leaves the key out, so a route cannot tell an empty field from one that was not
// set.
void putText(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

base::Result<std::string> post(const std::string& api, const std::string& path,
                               const std::string& body, std::chrono::milliseconds timeout) {
  bool no_answer = false;
  auto resp = postPaneRequest(api, path, body, timeout, &no_answer, kMaxTeamAnswer);
  if (!resp) {
    if (no_answer) return base::Unexpected(paneCallFailure(resp.error(), api, timeout));
    return base::Unexpected(resp.error());
  }
  // Checked before parsing, because a cut-off body would otherwise be reported as broken JSON.
  if (resp->truncated) {
    return base::Unexpected(base::Error::New(
        "unreadable answer from the application: the answer is larger than 4 MiB"));
  }
  auto parsed = base::Parse(resp->body);
  if (!parsed) {
    return base::Unexpected(
        base::Errorf("unreadable answer from the application: {}", parsed.error()));
  }
  if (!parsed->is_object()) {
    return base::Unexpected(
        base::Error::New("unreadable answer from the application: the answer is not an object"));
  }
  // Parsing only validates; the caller gets the original text, with its spacing and key order
  // untouched.
  return std::move(resp->body);
}

bool IsNoPane(const base::Error& err) {
  if (err.ok()) return false;
  const std::string& t = err.Text();
  return t.starts_with("no pane ") && t.ends_with("is open here");
}

base::Result<std::string> Team(const Caller& c) {
  return post(c.api, "/team", base::MarshalCompact(authJSON(c)));
}

base::Result<std::string> Msg(const Caller& c, const std::string& target, const std::string& text) {
  Json o = authJSON(c);
  o["target"] = target;
  o["text"] = text;
  return post(c.api, "/msg", base::MarshalCompact(o));
}

base::Result<std::string> Inbox(const Caller& c, bool all) {
  Json o = authJSON(c);
  if (all) o["all"] = true;
  return post(c.api, "/inbox", base::MarshalCompact(o));
}

base::Result<std::string> ReadMessage(const Caller& c, int64_t id) {
  Json o = authJSON(c);
  o["read"] = id;
  auto body = post(c.api, "/inbox", base::MarshalCompact(o));
  if (!body) return body;
  // A missing or non-array "messages" counts as 0 and takes the same error path as an empty list.
  Json v = base::Parse(*body).value_or(Json::object());
  const Json* list = base::Find(v, "messages");
  size_t n = list != nullptr && list->is_array() ? list->size() : 0;
  if (n != 1) {
    return base::Unexpected(base::Errorf("the application sent {} messages for one id", n));
  }
  return base::MarshalCompact((*list)[0]);
}

std::string TaskRequestJSON(const Caller& c, const TaskRequest& r) {
  Json o = authJSON(c);
  o["op"] = r.Op;
  putText(o, "id", r.ID);
  putText(o, "title", r.Title);
  putText(o, "body", r.Body);
  putText(o, "role", r.Role);
  putText(o, "branch", r.Branch);
  putText(o, "state", r.State);
  if (r.Mine) o["mine"] = true;
  if (r.All) o["all"] = true;
  // 0 means not given, while a negative number is still sent.
  if (r.Days != 0) o["days"] = r.Days;
  putText(o, "target", r.Target);
  putText(o, "note", r.Note);
  putText(o, "text", r.Text);
  putText(o, "baton", r.Baton);
  return base::MarshalCompact(o);
}

base::Result<std::string> Task(const Caller& c, TaskRequest req) {
  if (req.Op.empty()) return base::Unexpected(base::Error::New("no task operation named"));
  req.Pane = c.pane;
  return post(c.api, "/task", TaskRequestJSON(c, req));
}

}  // namespace quillmoor::hooks
