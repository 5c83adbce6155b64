// The records and errors of the Agent Client Protocol as this program, the
// client side, exchanges them with an adapter process (the agent side).
//
// Reading is forgiving: a content block, a tool content item or a sign-in
// method whose fields have unexpected shapes keeps whatever could be read
// together with its own JSON text (Raw), so nothing an agent sends is lost to
// one odd field. Raw values are the exact bytes received, never re-encoded.
// Keys are matched without regard to letter case; unknown keys are ignored.
//
// Errors of the client are base::Error values carrying one of the records
// below; callers take them apart with base::As:
//
//   if (const auto* rpc = base::As<acp::RPCError>(err)) show(rpc->Code);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::acp {

// The protocol version this client speaks.
inline constexpr int64_t kProtocolVersion = 1;

// Codes of the error objects on the wire.
inline constexpr int64_t kCodeAuthRequired = -32000;     // from the agent
inline constexpr int64_t kCodeTooManyRequests = -32001;  // to the agent
inline constexpr int64_t kCodeMethodNotFound = -32601;   // to the agent
inline constexpr int64_t kCodeInvalidParams = -32602;    // to the agent

struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string MimeType;
  std::string URI;
  std::string Raw;  // the block's own JSON text
};

struct ToolContent {
  std::string Type;
  std::optional<ContentBlock> Content;
  std::string Path;
  std::optional<std::string> OldText;  // absent or null is kept apart from ""
  std::string NewText;
  std::string TerminalID;
  std::string Raw;
};

struct Location {
  std::string Path;
  std::optional<int64_t> Line;
};

// The tool call inside a permission request.
struct ToolCall {
  std::string ToolCallID;
  std::string Title;
  std::string Kind;
  std::string Status;
  std::string RawInput;  // raw value, empty when absent
  std::vector<Location> Locations;
};

struct PermissionOption {
  std::string OptionID;
  std::string Name;
  std::string Kind;
};

// The parameters of session/request_permission.
struct PermissionRequest {
  std::string RequestID;  // the request's JSON-RPC id as its JSON text; set by the client
  std::string SessionID;
  ToolCall Call;
  std::vector<PermissionOption> Options;
  std::string Raw;  // the whole parameters object as received
};

struct PlanEntry {
  std::string Content;
  std::string Priority;
  std::string Status;
};

struct Cost {
  double Amount = 0;
  std::string Currency;
};

// A way to sign in that an agent offers.
struct AuthMethod {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Raw;
};

struct AgentInfo {
  std::string Name;
  std::string Title;
  std::string Version;
};

// The answer to initialize.
struct InitResult {
  int64_t ProtocolVersion = 0;
  std::string AgentCapabilities;  // raw value, kept as sent
  // Whether the agent offers session/load (agentCapabilities.loadSession is
  // true); anything else, or no capabilities, counts as not offered.
  bool LoadSession = false;
  std::optional<AgentInfo> Agent;
  std::vector<AuthMethod> AuthMethods;
};

struct EnvVar {
  std::string Name;
  std::string Value;
};

// An MCP server the agent is asked to start, in the standard-input form.
struct MCPServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<EnvVar> Env;
};

// One decoded session/update notification, as the handler receives it.
struct Update {
  std::string SessionID;
  std::string Kind;  // the update's sessionUpdate, empty when absent
  std::string Raw;   // the whole update object
  // user_message_chunk, agent_message_chunk, agent_thought_chunk:
  std::optional<ContentBlock> Content;
  // tool_call, tool_call_update:
  std::string ToolCallID;
  std::string Title;
  std::string ToolKind;
  std::string Status;
  std::string RawInput;
  std::string RawOutput;
  std::vector<Location> Locations;
  std::vector<ToolContent> Contents;
  // plan:
  std::vector<PlanEntry> Plan;
  // usage_update:
  std::optional<int64_t> Used;
  std::optional<int64_t> Size;
  std::optional<acp::Cost> UsageCost;
};

// The error records. Each one's Text() is the error's message; MakeError
// gives the base::Error that carries it.

// An error answer of the agent.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;          // raw value, empty when absent
  std::string Text() const;  // "rpc error %d: %s"
};

// An error answer with the code for "authentication required". Its cause is
// the RPCError, so base::As<RPCError> finds that too.
struct AuthRequiredError {
  std::string Method;  // the request the agent refused
  std::string Message;
  std::vector<AuthMethod> Methods;  // what the agent offered at initialize
  RPCError Err;
  std::string Text() const;  // "authentication required (%s): %s"
};

// The adapter's output ended.
struct ExitError {
  std::string Stderr;  // the last bytes of its standard error
  std::string Text() const;
};

// initialize answered with a protocol version other than ours.
struct UnsupportedVersionError {
  int64_t Version = 0;
  std::string Text() const;
};

base::Error MakeError(RPCError e);
base::Error MakeError(AuthRequiredError e);
base::Error MakeError(ExitError e);
base::Error MakeError(UnsupportedVersionError e);

// The client was closed before or while a call waited.
extern const base::Error kErrClosed;
// The outgoing queue was full.
extern const base::Error kErrNotReading;
// What pending calls fail with when an incoming line broke the line limit.
extern const base::Error kErrLineTooLong;

// Forgiving readers of one raw JSON value: they never fail, keep what could
// be read and set Raw to a copy of raw.
ContentBlock ReadContentBlock(std::string_view raw);
ToolContent ReadToolContent(std::string_view raw);
AuthMethod ReadAuthMethod(std::string_view raw);

// Strict readers: a value of the wrong type anywhere is an error naming its
// place ("\"params.toolCall.title\" cannot be number"). Absent lists stay
// empty. raw must be valid JSON.
base::Result<PermissionRequest> ReadPermissionRequest(std::string_view raw);
base::Result<InitResult> ReadInitResult(std::string_view raw);

// The decoded update of a session/update notification; never fails (fields of
// a kind whose container does not read stay empty).
Update DecodeUpdate(std::string_view session_id, std::string_view update_raw);

// The JSON text of an MCP server, with args and env always as arrays.
std::string MarshalMCPServer(const MCPServer& s);

}  // namespace quillmoor::acp
