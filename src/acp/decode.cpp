/*
 * Reads JSON by slicing raw text and decoding a value only when its reader is called. KindOf tells
 * the kind from the first byte, and Members, Items and the leaf readers use it to decide whether a
 * value is theirs. ReadEnvelope splits a line into members, picks out the envelope's and runs the
 * leaf readers on them. ID, Params and Result remain views, so the line has to outlive the
 * Envelope.
 */
#include "acp/decode.h"

#include <charconv>

#include "base/json.h"
#include "base/utf8.h"

namespace quillmoor::acp::decode {

std::string_view KindOf(std::string_view raw) {
  if (raw.empty()) return "";
  switch (raw.front()) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    // Whatever matches no other first byte counts as a number, even a leading space, so raw must
    // start at the value itself.
    default:
      return "number";
  }
}

Members::Members(std::string_view object_raw) {
  if (KindOf(object_raw) != "object") return;
  auto ms = base::ScanMembers(object_raw);
  list_.reserve(ms.size());
  for (auto& m : ms) list_.push_back(Member{std::move(m.key), m.raw});
}

std::string_view Members::Get(std::string_view name) const {
  // Searching from the back makes the last duplicate win. An exact spelling beats a case variant
  // wherever it stands: for {"code":1,"Code":2}, Get("code") gives 1 and Get("CODE") gives 2.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->key == name) return it->raw;
  }
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (base::utf8::EqualFold(it->key, name)) return it->raw;
  }
  return {};
}

std::vector<std::string_view> Items(std::string_view array_raw) {
  std::vector<std::string_view> out;
  if (KindOf(array_raw) != "array") return out;
  auto items = base::ScanItems(array_raw);
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.raw);
  return out;
}

bool String(std::string_view raw, std::string& out) {
  auto kind = KindOf(raw);
  if (kind.empty() || kind == "null") return true;
  if (kind != "string") return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    // Most strings hold no escapes: their text is the bytes between the quotes.
    out = base::utf8::Valid(inner) ? std::string(inner) : base::utf8::ToValid(inner);
    return true;
  }
  // Escapes need the full parser, which gets raw with its quotes because it expects a complete
  // JSON value.
  auto v = base::Parse(raw);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool Int(std::string_view raw, int64_t& out) {
  auto kind = KindOf(raw);
  if (kind.empty() || kind == "null") return true;
  if (kind != "number") return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The whole text must be used up: 1.5 stops at the dot and 1e3 at the e, so both are refused. A
  // value beyond int64_t sets ec. In each case out stays untouched.
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

bool Double(std::string_view raw, double& out) {
  auto kind = KindOf(raw);
  if (kind.empty() || kind == "null") return true;
  if (kind != "number") return false;
  double v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // A number too large for a double, such as 1e999, sets ec and is refused instead of becoming
  // infinity.
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

namespace {

base::Error typeError(std::string_view path, std::string_view raw) {
  return base::Error::Wrap(fmt::format("\"{}\" cannot be {}", path, KindOf(raw)),
                           base::kErrJSONType);
}

}  // namespace

base::Result<Envelope> ReadEnvelope(std::string_view line) {
  auto scanned = base::ScanObject(line);
  if (!scanned) return base::Unexpected(scanned.error());
  Envelope env;
  std::string_view jsonrpc, id, method, params, result, error;
  for (const auto& m : *scanned) {
    // The last member of a name wins, as for every record.
    if (base::utf8::EqualFold(m.key, "jsonrpc")) jsonrpc = m.raw;
    if (base::utf8::EqualFold(m.key, "id")) id = m.raw;
    if (base::utf8::EqualFold(m.key, "method")) method = m.raw;
    if (base::utf8::EqualFold(m.key, "params")) params = m.raw;
    if (base::utf8::EqualFold(m.key, "result")) result = m.raw;
    if (base::utf8::EqualFold(m.key, "error")) error = m.raw;
  }
  // The type of jsonrpc is checked, but its text is dropped, so a missing or different version
  // string passes.
  std::string ignored;
  if (!String(jsonrpc, ignored)) return base::Unexpected(typeError("jsonrpc", jsonrpc));
  if (!String(method, env.Method)) return base::Unexpected(typeError("method", method));
  // Only a missing id leaves ID unset; "id":null gives an ID holding the text null.
  if (!id.empty()) env.ID = id;
  env.Params = params;
  env.Result = result;
  auto kind = KindOf(error);
  if (kind == "object") {
    Members ms(error);
    RPCError e;
    std::string_view code = ms.Get("code"), message = ms.Get("message");
    if (!Int(code, e.Code)) return base::Unexpected(typeError("error.code", code));
    if (!String(message, e.Message)) return base::Unexpected(typeError("error.message", message));
    std::string_view data = ms.Get("data");
    // Copied, unlike Params and Result, and still raw JSON; empty when the error has no data.
    e.Data = std::string(data);
    env.Error = std::move(e);
  } else if (!kind.empty() && kind != "null") {
    return base::Unexpected(typeError("error", error));
  }
  return env;
}

}  // namespace quillmoor::acp::decode
