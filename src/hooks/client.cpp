/*
 * Turns the agent's hook input into an event, posts it as JSON and reads the answer; a second
 * function posts usage figures. The input is parsed once, and buildFrom makes an event from the
 * result at a chosen Shrink level. bodyFor calls it again with stronger levels until the encoded
 * text fits the limit. Before that, Emit uses the barest level just to learn whether the event is
 * dropped, so a dropped one is never encoded. Transport errors and statuses from 300 up become
 * error values, while a reply that can't be decoded counts as an empty answer.
 */
#include "hooks/client.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "hooks/translate.h"
#include "httpclient/http_client.h"
#include "record/redact.h"
#include "spend/report_json.h"

namespace quillmoor::hooks {

namespace {

using base::Json;

// Looked at only when the event is "Notification"; the match is exact.
constexpr std::array<std::string_view, 5> kDroppedNotifications = {
    "auth_success", "elicitation_complete", "elicitation_response", "agent_completed",
    "computer_use_exit"};

// How hard an event is shrunk to fit the body limit.
enum class Shrink { kNone, kDetails, kNoDetails, kEssentials, kBare };

// Empty input, text that does not parse and a payload that does not decode all come back as
// nullopt, which leads to a bare event rather than an error. Input past kMaxHookInput is cut
// before parsing.
std::optional<ClaudePayload> readPayload(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  std::string_view in = *input;
  if (in.size() > kMaxHookInput) in = in.substr(0, kMaxHookInput);
  size_t used = 0;
  auto v = base::ParsePrefix(in, &used);
  if (!v) return std::nullopt;
  auto p = DecodeClaudePayload(*v);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Without a payload the event holds just session, name and launch. dropped may be null; when given
// it is cleared first, so it is set on each way out.
Event buildFrom(const std::optional<ClaudePayload>& payload, const std::string& session,
                const std::string& event, const std::string& launch, Shrink shrink, bool* dropped) {
  Event ev;
  ev.SessionID = session;
  ev.Name = event;
  ev.Launch = launch;
  if (dropped != nullptr) *dropped = false;
  if (!payload) return ev;
  // Only ev.Name changes. The code below goes on testing and passing the original event, so an
  // interrupted tool still gets its details as a PostToolUseFailure.
  if (event == "PostToolUseFailure" && payload->IsInterrupt) ev.Name = "Interrupted";
  // This level still answers whether the notification is dropped, without building the tool input
  // or the details; Emit relies on that.
  if (shrink == Shrink::kBare) {
    if (event == "Notification" && dropped != nullptr) {
      *dropped = std::find(kDroppedNotifications.begin(), kDroppedNotifications.end(),
                           payload->NotificationType) != kDroppedNotifications.end();
    }
    return ev;
  }
  const ClaudePayload& p = *payload;
  // Short fields are only ever long when something is amiss; past the first
  // steps they are cut so that the event still fits.
  const bool essentials = shrink == Shrink::kEssentials;
  auto field = [&](const std::string& s) { return essentials ? cutUTF8(s, 1024) : s; };

  ev.Tool = field(p.ToolName);
  ev.Cwd = field(p.Cwd);
  ev.Conversation = field(p.SessionID);
  // kEssentials matches none of these branches and so carries no tool input summary.
  if (shrink == Shrink::kNone) {
    ev.ToolInput = buildToolInput(p.ToolInput);
  } else if (shrink == Shrink::kDetails) {
    ev.ToolInput = buildToolInput(p.ToolInput, 8192);
  } else if (shrink == Shrink::kNoDetails) {
    ev.ToolInput = buildToolInput(p.ToolInput, 1024);
  }
  // The comparison depends on the order in which Shrink is declared: kNoDetails and kEssentials
  // cut the prompt to 1024 bytes, the two levels before them to kPromptLimit.
  ev.Prompt = cutUTF8(p.Prompt, shrink >= Shrink::kNoDetails ? 1024 : kPromptLimit);
  // The first non-empty one of three fields wins, so a payload with only a trigger of "manual"
  // gets the source "manual". tooLargeWhole repeats this choice, and the two must stay in step.
  if (!p.Source.empty()) {
    ev.Source = field(p.Source);
  } else if (!p.How.empty()) {
    ev.Source = field(p.How);
  } else {
    ev.Source = field(p.Trigger);
  }
  if (event == "Notification" &&
      std::find(kDroppedNotifications.begin(), kDroppedNotifications.end(), p.NotificationType) !=
          kDroppedNotifications.end()) {
    if (dropped != nullptr) *dropped = true;
    return ev;
  }
  ev.NotificationType = field(p.NotificationType);
  auto [bg, bgID] = backgroundOf(event, p);
  ev.Background = bg;
  ev.BackgroundID = field(bgID);
  if (bg == "start") ev.StartInfo = backgroundInfoOf(event, p);
  ev.AgentID = field(p.AgentID);
  if (shrink == Shrink::kNone) {
    ev.Details = buildDetail(event, p);
  } else if (shrink == Shrink::kDetails) {
    if (auto d = buildDetail(event, p)) {
      // Input is JSON text that appears as an object in the body, so a cut could leave it
      // malformed; it is replaced whole, while the plain texts can be clipped.
      if (d->Input.size() > 4096) d->Input = std::string(kOmittedInput);
      for (std::string* s : {&d->Result, &d->Error, &d->Message, &d->Prompt}) {
        if (s->size() > 4096) *s = record::Clip(*s, 4096);
      }
      ev.Details = std::move(d);
    }
  }
  if (event == "Stop" || event == "StopFailure") {
    BackgroundList list = backgroundTasksOf(p.BackgroundTasks);
    // A list that was reported but is empty is still assigned, so the body says [] instead of
    // leaving the key out.
    if (list.reported) {
      if (essentials) {
        std::vector<std::string> ids;
        // At most 256 ids of 256 bytes each, 65,536 bytes before encoding; the task info is left
        // out at this level.
        for (size_t i = 0; i < list.ids.size() && i < 256; ++i) {
          ids.push_back(cutUTF8(list.ids[i], 256));
        }
        ev.BackgroundTasks = std::move(ids);
      } else {
        ev.BackgroundTasks = std::move(list.ids);
        ev.BackgroundTaskInfo = std::move(list.info);
      }
    }
  }
  return ev;
}

// Whether the steps before kEssentials are sure not to fit: they carry the
// short fields whole and the tool input summary with at least 1024 bytes of
// each text, and encoding only ever makes a text longer. Telling it from the
// sizes spares building and encoding a huge field three times over.
bool tooLargeWhole(const ClaudePayload& p, size_t max_bytes) {
  const std::string& source = !p.Source.empty() ? p.Source : !p.How.empty() ? p.How : p.Trigger;
  size_t whole = p.ToolName.size() + p.Cwd.size() + p.SessionID.size() + source.size();
  // The cheap sum comes first, so the summary is built only when the short fields have not settled
  // the matter. The strict comparison matches bodyFor, where a body of exactly max_bytes fits.
  return whole > max_bytes || buildToolInput(p.ToolInput, 1024).size() > max_bytes;
}

std::string bodyFor(const std::optional<ClaudePayload>& payload, const std::string& session,
                    const std::string& event, const std::string& launch, const std::string& token,
                    size_t max_bytes) {
  const bool skip_whole = payload && tooLargeWhole(*payload, max_bytes);
  std::string body;
  for (Shrink s :
       {Shrink::kNone, Shrink::kDetails, Shrink::kNoDetails, Shrink::kEssentials, Shrink::kBare}) {
    // Also depends on the order of Shrink: the first three levels are passed over.
    if (skip_whole && s < Shrink::kEssentials) continue;
    body = base::MarshalCompact(
        EventJSON(buildFrom(payload, session, event, launch, s, nullptr), token));
    if (body.size() <= max_bytes) break;
  }
  return body;
}

}  // namespace

// If StatusText has no phrase for 799, the result is "799 status code 799".
std::string StatusLine(int status) {
  std::string_view reason = httpclient::StatusText(status);
  if (reason.empty()) return fmt::format("{} status code {}", status, status);
  return fmt::format("{} {}", status, reason);
}

Event BuildEvent(const std::optional<std::string>& input, const std::string& session,
                 const std::string& event, const std::string& launch, bool* dropped) {
  return buildFrom(readPayload(input), session, event, launch, Shrink::kNone, dropped);
}

std::string HookBody(const std::optional<std::string>& input, const std::string& session,
                     const std::string& event, const std::string& launch, const std::string& token,
                     size_t max_bytes) {
  return bodyFor(readPayload(input), session, event, launch, token, max_bytes);
}

base::Result<Response> Emit(const std::optional<std::string>& input, const std::string& endpoint,
                            const std::string& token, const std::string& session,
                            const std::string& event, const std::string& launch) {
  auto payload = readPayload(input);
  bool dropped = false;
  buildFrom(payload, session, event, launch, Shrink::kBare, &dropped);
  if (dropped) return Response{};

  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = bodyFor(payload, session, event, launch, token, kMaxHookBody);
  // The clock starts after parsing and encoding, so the time those take comes on top of
  // kHookTimeout.
  req.deadline = std::chrono::steady_clock::now() + kHookTimeout;
  req.max_body = 1 << 20;
  auto resp = httpclient::Do(req);
  if (!resp) return base::Unexpected(resp.error());

  if (resp->status >= 300) {
    // The first 512 bytes of the answer, trimmed, explain the refusal: "forbidden\n" ends the
    // message with "forbidden". A blank answer falls back to the status line.
    std::string text = base::TrimSpace(
        std::string_view(resp->body).substr(0, std::min<size_t>(resp->body.size(), 512)));
    if (text.empty()) text = StatusLine(resp->status);
    return base::Unexpected(base::Errorf("the application refused the {} hook: {}", event, text));
  }
  Response out;
  // A 204 or another status below 300 is a success with nothing to say. A truncated body is not
  // parsed, since its JSON would be incomplete.
  if (resp->status != 200 || resp->truncated) return out;
  auto v = base::Parse(resp->body);
  if (!v || !v->is_object()) return out;
  std::string decision;
  base::Error err;
  if (auto st = base::DecodeFields(*v, {{"context", base::StringField(out.Context)},
                                        {"permissionDecision", base::StringField(decision)},
                                        {"permissionReason", base::StringField(out.Reason)}});
      !st && err.ok()) {
    err = st.error();
  }
  // DecodeFields writes straight into out, so after an error a fresh Response is returned to keep
  // half-read fields from getting through.
  if (!err.ok()) return Response{};
  // Any other decision, such as "ask", leaves Allow false, yet the reason is still handed on.
  out.Allow = decision == "allow";
  return out;
}

// The token travels inside the report's own JSON object. A refusal is described by its status
// alone, without the answer's text that Emit would quote.
base::Status Report(const std::string& endpoint, const std::string& token,
                    std::chrono::milliseconds timeout, const spend::Report& report) {
  Json body = spend::ReportJSON(report);
  body["token"] = token;
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::MarshalCompact(body);
  req.deadline = std::chrono::steady_clock::now() + timeout;
  req.max_body = 4096;
  auto resp = httpclient::Do(req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 300) {
    return base::Unexpected(
        base::Errorf("the application refused the usage report: {}", StatusLine(resp->status)));
  }
  return base::Ok();
}

}  // namespace quillmoor::hooks
