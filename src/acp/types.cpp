/*
 * Turns raw JSON from an agent into records, builds the client's error values, and writes MCP
 * server entries as JSON text. The readers look values up through Members and copy them into owned
 * strings, so a record does not depend on the input buffer. Forgiving readers drop the result of
 * decode::String and carry on; strict ones share a Strict object that remembers the first type
 * error and makes later container checks fail. DecodeUpdate mixes both styles, choosing by the
 * update's kind, and reports no error to its caller.
 */
#include "acp/types.h"

#include <fmt/format.h>

#include "acp/decode.h"
#include "base/json.h"
#include "base/text.h"

namespace quillmoor::acp {

namespace {

using decode::Members;

// The first wrong-typed value met while reading a strict record.
struct Strict {
  // Once set, err is not replaced, so the message names the first bad value in reading order. From
  // then on object and array return false even for good values; a false result therefore means err
  // can be dereferenced.
  std::optional<base::Error> err;
  void check(bool ok, const std::string& path, std::string_view raw) {
    if (ok || err) return;
    err = base::Error::Wrap(fmt::format("\"{}\" cannot be {}", path, decode::KindOf(raw)),
                            base::kErrJSONType);
  }
  // The key is joined to its parent's path, so "title" under "params.toolCall" is reported as
  // "params.toolCall.title". Decoding still runs after an earlier error; only the recording is
  // skipped.
  void str(const Members& ms, std::string_view key, const std::string& path, std::string& out) {
    std::string_view raw = ms.Get(key);
    check(decode::String(raw, out), path + "." + std::string(key), raw);
  }
  // An object (or null, or absent); false after an error.
  bool object(std::string_view raw, const std::string& path) {
    auto kind = decode::KindOf(raw);
    // Null and missing values pass as an object here, so a caller that must tell them from a real
    // object has to test the kind again.
    check(kind.empty() || kind == "null" || kind == "object", path, raw);
    return !err.has_value();
  }
  bool array(std::string_view raw, const std::string& path) {
    auto kind = decode::KindOf(raw);
    check(kind.empty() || kind == "null" || kind == "array", path, raw);
    return !err.has_value();
  }
};

// ReadPermissionRequest reports the error left in s, while DecodeUpdate discards it and uses
// whatever out holds. After an item with a wrong-typed field, the object check on the next item
// sees the error and ends the loop.
void readLocations(std::string_view raw, const std::string& path, std::vector<Location>& out,
                   Strict& s) {
  if (!s.array(raw, path)) return;
  auto items = decode::Items(raw);
  // A value of the wrong type has already returned above, leaving out as it was.
  out.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", path, i);
    Location loc;
    if (!s.object(items[i], at)) return;
    Members ms(items[i]);
    s.str(ms, "path", at, loc.Path);
    std::string_view line = ms.Get("line");
    if (decode::KindOf(line) == "number") {
      int64_t n = 0;
      s.check(decode::Int(line, n), at + ".line", line);
      loc.Line = n;
    } else {
      s.check(decode::KindOf(line).empty() || decode::KindOf(line) == "null", at + ".line", line);
    }
    out.push_back(std::move(loc));
  }
}

std::string marshal(const base::Json& v) {
  return base::Marshal(v, base::MarshalOptions{.indent = "", .escape_html = true});
}

}  // namespace

std::string RPCError::Text() const { return fmt::format("rpc error {}: {}", Code, Message); }

std::string AuthRequiredError::Text() const {
  return fmt::format("authentication required ({}): {}", Method, Message);
}

std::string ExitError::Text() const {
  if (Stderr.empty()) return "acp: the agent closed its output";
  return "acp: the agent closed its output; stderr: " + Stderr;
}

std::string UnsupportedVersionError::Text() const {
  return fmt::format("acp: the agent speaks protocol version {}, this client speaks {}", Version,
                     kProtocolVersion);
}

base::Error MakeError(RPCError e) {
  // The text is built before e is given away. C++ does not fix the order in which arguments are
  // evaluated, so calling e.Text() next to std::move(e) could read an emptied record.
  std::string text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

base::Error MakeError(AuthRequiredError e) {
  std::string text = e.Text();
  // The cause is made from a copy of e.Err while e is still intact, so the record keeps its own
  // Err as well.
  base::Error cause = MakeError(e.Err);
  return base::Error::WithDetail(std::move(text), std::move(e), std::move(cause));
}

base::Error MakeError(ExitError e) {
  std::string text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

base::Error MakeError(UnsupportedVersionError e) {
  std::string text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this file.
const base::Error kErrClosed = base::NewSentinel("acp: client closed");
const base::Error kErrNotReading = base::NewSentinel("acp: the agent is not reading its input");
const base::Error kErrLineTooLong =
    base::NewSentinel("acp: the agent sent a line longer than the limit");

ContentBlock ReadContentBlock(std::string_view raw) {
  ContentBlock b;
  Members ms(raw);
  (void)decode::String(ms.Get("type"), b.Type);
  (void)decode::String(ms.Get("text"), b.Text);
  (void)decode::String(ms.Get("mimeType"), b.MimeType);
  (void)decode::String(ms.Get("uri"), b.URI);
  b.Raw = std::string(raw);
  return b;
}

ToolContent ReadToolContent(std::string_view raw) {
  ToolContent t;
  Members ms(raw);
  (void)decode::String(ms.Get("type"), t.Type);
  std::string_view content = ms.Get("content");
  if (!content.empty() && content != "null") t.Content = ReadContentBlock(content);
  (void)decode::String(ms.Get("path"), t.Path);
  std::string_view old_text = ms.Get("oldText");
  // Only a JSON string sets OldText: "" gives a present, empty value, while a missing, null or
  // numeric oldText leaves it unset.
  if (decode::KindOf(old_text) == "string") {
    std::string s;
    (void)decode::String(old_text, s);
    t.OldText = std::move(s);
  }
  (void)decode::String(ms.Get("newText"), t.NewText);
  (void)decode::String(ms.Get("terminalId"), t.TerminalID);
  t.Raw = std::string(raw);
  return t;
}

AuthMethod ReadAuthMethod(std::string_view raw) {
  AuthMethod a;
  Members ms(raw);
  (void)decode::String(ms.Get("id"), a.ID);
  (void)decode::String(ms.Get("name"), a.Name);
  (void)decode::String(ms.Get("description"), a.Description);
  a.Raw = std::string(raw);
  return a;
}

// Fields are read without a test after each one: the first error stays in s, the container checks
// skip later sections, and one test at the end turns it into the result. RequestID is not filled
// here.
base::Result<PermissionRequest> ReadPermissionRequest(std::string_view raw) {
  Strict s;
  PermissionRequest r;
  const std::string top = "params";
  if (!s.object(raw, top)) return base::Unexpected(*s.err);
  Members ms(raw);
  s.str(ms, "sessionId", top, r.SessionID);
  std::string_view call = ms.Get("toolCall");
  const std::string at = top + ".toolCall";
  if (s.object(call, at)) {
    Members cs(call);
    s.str(cs, "toolCallId", at, r.Call.ToolCallID);
    s.str(cs, "title", at, r.Call.Title);
    s.str(cs, "kind", at, r.Call.Kind);
    s.str(cs, "status", at, r.Call.Status);
    std::string_view input = cs.Get("rawInput");
    // The input may be of any JSON type, so its text is copied without a check.
    r.Call.RawInput = std::string(input);
    readLocations(cs.Get("locations"), at + ".locations", r.Call.Locations, s);
  }
  std::string_view options = ms.Get("options");
  if (s.array(options, top + ".options")) {
    auto items = decode::Items(options);
    // Testing s.err stops the loop after an option with a bad field. Indexes in messages count
    // from 0.
    for (size_t i = 0; i < items.size() && !s.err; ++i) {
      const std::string oat = fmt::format("{}.options[{}]", top, i);
      if (!s.object(items[i], oat)) break;
      Members os(items[i]);
      PermissionOption o;
      s.str(os, "optionId", oat, o.OptionID);
      s.str(os, "name", oat, o.Name);
      s.str(os, "kind", oat, o.Kind);
      r.Options.push_back(std::move(o));
    }
  }
  if (s.err) return base::Unexpected(*s.err);
  r.Raw = std::string(raw);
  return r;
}

base::Result<InitResult> ReadInitResult(std::string_view raw) {
  Strict s;
  InitResult r;
  const std::string top = "result";
  if (!s.object(raw, top)) return base::Unexpected(*s.err);
  Members ms(raw);
  std::string_view version = ms.Get("protocolVersion");
  s.check(decode::Int(version, r.ProtocolVersion), top + ".protocolVersion", version);
  r.AgentCapabilities = std::string(ms.Get("agentCapabilities"));
  // Capabilities of another type are no error: their text is kept and LoadSession stays false.
  if (decode::KindOf(r.AgentCapabilities) == "object") {
    Members caps(r.AgentCapabilities);
    // The raw text is compared, so only the bare literal true counts; the string "true" still has
    // its quotes and does not match.
    r.LoadSession = base::TrimSpace(caps.Get("loadSession")) == "true";
  }
  std::string_view info = ms.Get("agentInfo");
  const std::string iat = top + ".agentInfo";
  // The second test keeps Agent unset for null or missing agentInfo, where object alone would let
  // an empty AgentInfo through.
  if (s.object(info, iat) && decode::KindOf(info) == "object") {
    Members is(info);
    AgentInfo a;
    s.str(is, "name", iat, a.Name);
    s.str(is, "title", iat, a.Title);
    s.str(is, "version", iat, a.Version);
    r.Agent = std::move(a);
  }
  std::string_view methods = ms.Get("authMethods");
  if (s.array(methods, top + ".authMethods")) {
    for (std::string_view item : decode::Items(methods)) {
      // Odd fields inside a method do not fail this strict reader: {"id":7} becomes an entry with
      // an empty ID and its Raw.
      r.AuthMethods.push_back(ReadAuthMethod(item));
    }
  }
  if (s.err) return base::Unexpected(*s.err);
  return r;
}

Update DecodeUpdate(std::string_view session_id, std::string_view update_raw) {
  Update u;
  u.SessionID = std::string(session_id);
  u.Raw = std::string(update_raw);
  Members ms(update_raw);
  (void)decode::String(ms.Get("sessionUpdate"), u.Kind);
  // An unknown or missing kind matches no branch below, so the caller gets just SessionID, Raw and
  // Kind.
  const std::string& k = u.Kind;
  if (k == "user_message_chunk" || k == "agent_message_chunk" || k == "agent_thought_chunk") {
    std::string_view content = ms.Get("content");
    if (!content.empty() && content != "null") u.Content = ReadContentBlock(content);
  } else if (k == "tool_call" || k == "tool_call_update") {
    (void)decode::String(ms.Get("toolCallId"), u.ToolCallID);
    (void)decode::String(ms.Get("title"), u.Title);
    (void)decode::String(ms.Get("kind"), u.ToolKind);
    (void)decode::String(ms.Get("status"), u.Status);
    u.RawInput = std::string(ms.Get("rawInput"));
    u.RawOutput = std::string(ms.Get("rawOutput"));
    // Whatever could be read is used: a bad location keeps the ones before it.
    Strict ignore;
    readLocations(ms.Get("locations"), "locations", u.Locations, ignore);
    // The trimmed copy must outlive the loop, since the items are views into it. Only text
    // starting with [ is split; an object, a string or null gives no Contents.
    std::string content = base::TrimSpace(ms.Get("content"));
    if (!content.empty() && content.front() == '[') {
      for (std::string_view item : decode::Items(content)) {
        u.Contents.push_back(ReadToolContent(item));
      }
    }
  } else if (k == "plan") {
    std::string_view entries = ms.Get("entries");
    Strict s;
    // Entries gather in a local list that reaches u only without an error, so one bad entry drops
    // the whole plan, unlike locations, where earlier ones stay.
    std::vector<PlanEntry> plan;
    if (s.array(entries, "entries")) {
      auto items = decode::Items(entries);
      for (size_t i = 0; i < items.size() && !s.err; ++i) {
        const std::string at = fmt::format("entries[{}]", i);
        if (!s.object(items[i], at)) break;
        Members es(items[i]);
        PlanEntry e;
        s.str(es, "content", at, e.Content);
        s.str(es, "priority", at, e.Priority);
        s.str(es, "status", at, e.Status);
        plan.push_back(std::move(e));
      }
    }
    if (!s.err) u.Plan = std::move(plan);
  } else if (k == "usage_update") {
    Strict s;
    std::optional<int64_t> used, size;
    std::optional<Cost> cost;
    auto readInt = [&](std::string_view key, std::optional<int64_t>& out) {
      std::string_view raw = ms.Get(key);
      auto kind = decode::KindOf(raw);
      // Returning early keeps a missing or null count unset, distinct from a reported 0.
      if (kind.empty() || kind == "null") return;
      int64_t n = 0;
      s.check(decode::Int(raw, n), std::string(key), raw);
      out = n;
    };
    readInt("used", used);
    readInt("size", size);
    std::string_view c = ms.Get("cost");
    if (s.object(c, "cost") && decode::KindOf(c) == "object") {
      Members cs(c);
      Cost v;
      std::string_view amount = cs.Get("amount");
      s.check(decode::Double(amount, v.Amount), "cost.amount", amount);
      s.str(cs, "currency", "cost", v.Currency);
      cost = std::move(v);
    }
    // The three values are stored together or not at all.
    if (!s.err) {
      u.Used = used;
      u.Size = size;
      u.UsageCost = std::move(cost);
    }
  }
  return u;
}

std::string MarshalMCPServer(const MCPServer& s) {
  // Starting from an explicit array makes an empty list come out as [] in the output.
  base::Json env = base::Json::array();
  for (const auto& e : s.Env) {
    base::Json v = base::Json::object();
    v["name"] = e.Name;
    v["value"] = e.Value;
    env.push_back(std::move(v));
  }
  base::Json args = base::Json::array();
  for (const auto& a : s.Args) args.push_back(a);
  base::Json v = base::Json::object();
  v["name"] = s.Name;
  v["command"] = s.Command;
  v["args"] = std::move(args);
  v["env"] = std::move(env);
  return marshal(v);
}

}  // namespace quillmoor::acp
