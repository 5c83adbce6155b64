#include "record/rpc_clean.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "record/invisible.h"
#include "record/redact.h"

namespace quillmoor::record {

namespace {

constexpr std::string_view kKeyOpening = "-----BEGIN PRIVATE KEY-----\n";

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves an offset forward to the next character start.
size_t forwardToStart(std::string_view s, size_t i) {
  while (i < s.size() && continuationByte(s[i])) ++i;
  return i;
}

bool heldBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isChunkUpdate(const std::string& kind) {
  return kind.ends_with("_message_chunk") || kind == "agent_thought_chunk";
}

}  // namespace

std::vector<messageText> takeMessageTexts(base::Json& msg) {
  std::vector<messageText> out;
  if (!msg.is_object()) return out;
  auto params = msg.find("params");
  if (params != msg.end() && params->is_object()) {
    auto update = params->find("update");
    if (update != params->end() && update->is_object()) {
      auto content = update->find("content");
      auto kind = update->find("sessionUpdate");
      if (content != update->end() && content->is_object() && kind != update->end() &&
          kind->is_string() && isChunkUpdate(kind->get<std::string>())) {
        auto text = content->find("text");
        if (text != content->end() && text->is_string()) {
          out.push_back({text->get<std::string>(), [](base::Json& m, const std::string& t) {
                           if (!m.is_object()) return;
                           auto p = m.find("params");
                           if (p == m.end() || !p->is_object()) return;
                           auto u = p->find("update");
                           if (u == p->end() || !u->is_object()) return;
                           auto c = u->find("content");
                           if (c == u->end() || !c->is_object()) return;
                           (*c)["text"] = t;
                         }});
          *text = "";
        }
      }
    }
  }
  auto method = msg.find("method");
  if (method != msg.end() && method->is_string() && *method == "session/prompt" &&
      params != msg.end() && params->is_object()) {
    auto prompt = params->find("prompt");
    if (prompt != params->end() && prompt->is_array()) {
      for (size_t i = 0; i < prompt->size(); ++i) {
        base::Json& part = (*prompt)[i];
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        out.push_back({text->get<std::string>(), [i](base::Json& m, const std::string& t) {
                         if (!m.is_object()) return;
                         auto p = m.find("params");
                         if (p == m.end() || !p->is_object()) return;
                         auto pr = p->find("prompt");
                         if (pr == p->end() || !pr->is_array() || i >= pr->size()) return;
                         base::Json& el = (*pr)[i];
                         if (el.is_object()) el["text"] = t;
                       }});
        *text = "";
      }
    }
  }
  return out;
}

base::Json redactKeys(const base::Json& v, int64_t& clipped) {
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(redactKeys(e, clipped));
    return out;
  }
  if (!v.is_object()) return v;
  base::Json out = base::Json::object();
  for (const auto& [key, value] : v.items()) {
    std::string k = key;
    if (k.size() > kMaxKeyBytes) {
      k = Clip(k, kMaxKeyBytes);
      ++clipped;
    }
    if (Redact(k) != k) k = std::string(kMarker);
    if (out.contains(k)) {
      std::string base = k;
      for (int n = 2;; ++n) {
        k = fmt::format("{}#{}", base, n);
        if (!out.contains(k)) break;
      }
    }
    out[k] = redactKeys(value, clipped);
  }
  return out;
}

base::Json clipCount(const base::Json& v, size_t bound, int64_t& clipped) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= bound) return v;
    ++clipped;
    return Clip(s, bound);
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(clipCount(e, bound, clipped));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [key, value] : v.items()) out[key] = clipCount(value, bound, clipped);
    return out;
  }
  return v;
}

base::Json cloneValue(const base::Json& v) { return v; }

std::string redactAfter(std::string_view context, std::string_view text) {
  if (context.empty()) return Redact(text);
  const std::string a = Redact(context);
  std::string joined(context);
  joined.append(text);
  const std::string b = Redact(joined);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    size_t size = 1;
    char32_t r = base::utf8::Decode(std::string_view(a).substr(i), &size);
    if (invisible(r)) {
      i += size;
      continue;
    }
    break;
  }
  while (j > 0 && j < b.size() && continuationByte(b[j])) --j;
  return b.substr(j);
}

std::pair<std::string, std::string> splitHeld(std::string_view text) {
  size_t at = text.size();
  for (int word = 0; word < 2; ++word) {
    while (at > 0 && heldBlank(text[at - 1])) --at;
    while (at > 0 && !heldBlank(text[at - 1])) --at;
  }
  if (text.size() - at > kMaxHeldBytes) at = forwardToStart(text, text.size() - kMaxHeldBytes);
  return {std::string(text.substr(0, at)), std::string(text.substr(at))};
}

std::optional<size_t> openKeyStart(std::string_view text) {
  if (text.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
  std::vector<Span> blocks = findPEMBlocks(text);
  if (blocks.empty()) return std::nullopt;
  const Span& last = blocks.back();
  std::string_view block = text.substr(last.Start, last.End - last.Start);
  constexpr std::string_view kEnd = "-----END ";
  size_t e = block.rfind(kEnd);
  if (e == std::string_view::npos) return last.Start;
  auto labelEnd = pemLabelEnd(text, last.Start + e + kEnd.size());
  if (!labelEnd || *labelEnd != last.End) return last.Start;
  return std::nullopt;
}

std::pair<std::string, size_t> contextOf(std::string_view context, size_t open,
                                         std::string_view written) {
  std::string s(context);
  s.append(written);
  size_t from = 0;
  if (s.size() > kContextBytes) from = forwardToStart(s, s.size() - kContextBytes);
  std::string window = s.substr(from);
  auto start = openKeyStart(s);
  if (!start) return {std::move(window), 0};
  size_t length = s.size() - *start;
  if (open > 0 && *start < context.size()) length = open + written.size();
  if (length > kOpenKeyFollow) return {std::move(window), 0};
  if (*start < from) window.insert(0, kKeyOpening);
  return {std::move(window), length};
}

}  // namespace quillmoor::record
