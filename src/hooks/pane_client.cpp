/*
 * Turns a pane's request into one JSON POST and the reply into a typed result or an error
 * sentence. Spawn, PeerName and Close each build a body, send it through postPaneRequest and then
 * tell two failures apart: with no_answer set, the transport error is reworded by spawnFailure or
 * paneCallFailure; otherwise the error already holds the refusal. Successful replies to Spawn and
 * Close go through answerJSON and DecodeFields, while PeerName ignores the body. No state is kept
 * between calls.
 */
#include "hooks/pane_client.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hooks/client.h"
#include "httpclient/http_client.h"

namespace quillmoor::hooks {

namespace {

using base::Json;

// Counted in code points, not bytes: sixty "é" take 120 bytes and still fit.
constexpr size_t kMaxTabTitle = 60;
// In bytes, and applied before trimming, so leading white space counts towards it.
constexpr size_t kMaxRefusal = 4096;

// The launch token is left out when the pane has none (a pane of an older
// release); the instance then judges the request as it would any other.
void putCaller(Json& o, const Caller& c) {
  o["token"] = c.token;
  if (!c.launch.empty()) o["launch"] = c.launch;
}

// Gives 1m0s for 60 s and 1m45s for 105 s.
std::string limitText(std::chrono::milliseconds limit) { return base::FormatDuration(limit); }

base::Error notAnswering(const std::string& api) {
  return base::Errorf(
      "Quillmoor is not answering at {}; it may have been closed since this pane started", api);
}

// A reply read whole: its body as JSON, or the unreadable-answer sentence.
base::Result<Json> answerJSON(const PaneAnswer& a) {
  // Tested before parsing, since a cut body would otherwise be reported as broken JSON. The
  // sentence names 1 MiB because Spawn and Close use the default max_answer of 1u << 20; a change
  // of that default must change this text as well.
  if (a.truncated) {
    return base::Unexpected(base::Error::New(
        "unreadable answer from the application: the answer is larger than 1 MiB"));
  }
  auto v = base::Parse(a.body);
  if (!v)
    return base::Unexpected(base::Errorf("unreadable answer from the application: {}", v.error()));
  // Valid JSON such as an array or a bare number is refused here, because the callers go on to
  // decode fields by key.
  if (!v->is_object()) {
    return base::Unexpected(base::Error::New(
        "unreadable answer from the application: the answer is not a JSON object"));
  }
  return std::move(*v);
}

}  // namespace

// A deadline does not prove that nothing happened: the request may have arrived, and asking again
// could start a second helper. That is why this sentence differs from paneCallFailure's. An error
// that is neither a deadline nor a missing connection is returned unchanged.
base::Error spawnFailure(const base::Error& err, const std::string& api,
                         std::chrono::milliseconds limit) {
  if (base::Is(err, base::kErrDeadline)) {
    return base::Errorf(
        "Quillmoor did not answer within {}; the helper may still be starting, so look for its "
        "pane before asking again",
        limitText(limit));
  }
  if (base::Is(err, httpclient::kErrNoConnection)) return notAnswering(api);
  return err;
}

base::Error paneCallFailure(const base::Error& err, const std::string& api,
                            std::chrono::milliseconds limit) {
  if (base::Is(err, base::kErrDeadline)) {
    return base::Errorf("Quillmoor did not answer within {}; it may be busy, so try again shortly",
                        limitText(limit));
  }
  if (base::Is(err, httpclient::kErrNoConnection)) return notAnswering(api);
  return err;
}

base::Result<PaneAnswer> postPaneRequest(const std::string& api, std::string_view path,
                                         std::string body, std::chrono::milliseconds limit,
                                         bool* no_answer, size_t max_answer) {
  *no_answer = false;
  httpclient::Request req;
  req.method = "POST";
  req.url = api + std::string(path);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  // The limit becomes one absolute point in time, taken just before the request is sent.
  req.deadline = std::chrono::steady_clock::now() + limit;
  req.max_body = max_answer;
  auto resp = httpclient::Do(req);
  // This is the only path that sets *no_answer. The callers rely on it to reword transport errors
  // while leaving refusals as the application wrote them.
  if (!resp) {
    *no_answer = true;
    return base::Unexpected(resp.error());
  }
  // A 3xx status counts as a refusal too.
  if (resp->status >= 300) {
    std::string_view b = resp->body;
    std::string text = base::TrimSpace(b.substr(0, std::min(b.size(), kMaxRefusal)));
    // Reached when the body is empty or only white space; a bare 502 gives "the application
    // refused: 502 Bad Gateway".
    if (text.empty()) text = "the application refused: " + StatusLine(resp->status);
    return base::Unexpected(base::Error::New(std::move(text)));
  }
  return PaneAnswer{resp->status, std::move(resp->body), resp->truncated};
}

std::string SpawnRequestJSON(const Caller& c, const SpawnRequest& r) {
  Json o = Json::object();
  // The parent and task are written even when empty; the optional keys appear only when set, so an
  // absent key stands for empty or false.
  o["parent"] = c.pane;
  o["task"] = r.Task;
  if (!r.Branch.empty()) o["branch"] = r.Branch;
  if (r.Split) o["split"] = true;
  if (!r.Tab.empty()) o["tab"] = r.Tab;
  if (r.Shell) o["shell"] = true;
  if (!r.Agent.empty()) o["agent"] = r.Agent;
  if (!r.Model.empty()) o["model"] = r.Model;
  if (!r.Role.empty()) o["role"] = r.Role;
  if (r.Record) o["record"] = true;
  if (!r.Baton.empty()) o["baton"] = r.Baton;
  if (r.BatonElsewhere) o["batonElsewhere"] = true;
  putCaller(o, c);
  return base::MarshalCompact(o);
}

std::string CloseRequestJSON(const Caller& c, const CloseRequest& r) {
  Json o = Json::object();
  o["pane"] = c.pane;
  if (!r.Target.empty()) o["target"] = r.Target;
  if (r.Finished) o["finished"] = true;
  if (r.Force) o["force"] = true;
  putCaller(o, c);
  return base::MarshalCompact(o);
}

base::Result<SpawnResult> Spawn(const Caller& c, SpawnRequest req) {
  // The same value goes to the request and to spawnFailure, so the sentence names the time that
  // was really waited.
  const std::chrono::milliseconds limit =
      req.BatonElsewhere ? kSpawnElsewhereTimeout : kSpawnTimeout;
  bool no_answer = false;
  auto a = postPaneRequest(c.api, "/spawn", SpawnRequestJSON(c, req), limit, &no_answer);
  if (!a) {
    if (no_answer) return base::Unexpected(spawnFailure(a.error(), c.api, limit));
    return base::Unexpected(a.error());
  }
  auto v = answerJSON(*a);
  if (!v) return base::Unexpected(v.error());
  SpawnResult out;
  if (auto st = base::DecodeFields(*v, {{"paneId", base::StringField(out.PaneID)},
                                        {"cwd", base::StringField(out.Cwd)},
                                        {"role", base::StringField(out.Role)},
                                        {"batonId", base::StringField(out.BatonID)},
                                        {"batonPath", base::StringField(out.BatonPath)}});
      !st) {
    return base::Unexpected(base::Errorf("unreadable answer from the application: {}", st.error()));
  }
  // A reply without "paneId" leaves the field empty and decodes without error, so it has to be
  // caught here; a successful result therefore always names a pane.
  if (out.PaneID.empty()) {
    return base::Unexpected(
        base::Error::New("the application accepted the request but named no pane"));
  }
  return out;
}

base::Status PeerName(const Caller& c, const std::string& name) {
  Json o = Json::object();
  o["pane"] = c.pane;
  o["name"] = name;
  o["token"] = c.token;
  if (!c.launch.empty()) o["launch"] = c.launch;
  bool no_answer = false;
  const std::chrono::milliseconds limit = kPeerNameTimeout;
  auto a = postPaneRequest(c.api, "/peer-name", base::MarshalCompact(o), limit, &no_answer);
  if (!a) {
    if (no_answer) return base::Unexpected(paneCallFailure(a.error(), c.api, limit));
    return base::Unexpected(a.error());
  }
  return base::Ok();
}

base::Result<CloseResult> Close(const Caller& c, CloseRequest req) {
  bool no_answer = false;
  const std::chrono::milliseconds limit = kCloseTimeout;
  auto a = postPaneRequest(c.api, "/close", CloseRequestJSON(c, req), limit, &no_answer);
  if (!a) {
    if (no_answer) return base::Unexpected(paneCallFailure(a.error(), c.api, limit));
    return base::Unexpected(a.error());
  }
  auto v = answerJSON(*a);
  if (!v) return base::Unexpected(v.error());
  CloseResult out;
  // A key may be absent: a reply without "closed" still decodes.
  if (auto st = base::DecodeFields(*v, {{"closed", base::BoolField(out.Closed)},
                                        {"panes", base::IntField(out.Panes)},
                                        {"tabs", base::IntField(out.Tabs)},
                                        {"locked", base::IntField(out.Locked)}});
      !st) {
    return base::Unexpected(base::Errorf("unreadable answer from the application: {}", st.error()));
  }
  return out;
}

base::Result<std::string> CleanTabName(std::string_view title) {
  std::string t = base::TrimSpace(title);
  // A blank title returns before the checks and counts as none; SpawnRequestJSON leaves "tab" out
  // for an empty value.
  if (t.empty()) return t;
  size_t n = base::utf8::RuneCount(t);
  if (n > kMaxTabTitle) {
    return base::Unexpected(
        base::Errorf("-tab names a tab, and {} characters is too long for a title; the limit is {}",
                     n, kMaxTabTitle));
  }
  std::string_view rest = t;
  // Each pass decodes one code point and drops its bytes from rest. U+2028 and U+2029 are tested
  // by value because Unicode classes them as separators, neither control nor format characters.
  while (!rest.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(rest, &size);
    rest.remove_prefix(size);
    if (base::utf8::IsControl(r) || base::utf8::IsFormat(r) || r == 0x2028 || r == 0x2029) {
      return base::Unexpected(base::Error::New(
          "-tab names a tab, and a title cannot contain a control or format character or a line "
          "break"));
    }
  }
  return t;
}

}  // namespace quillmoor::hooks
