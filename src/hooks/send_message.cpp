/*
 * Decides whether a tool call is a message from one agent to another, and whom it addresses. The
 * input's top-level members are scanned raw and indexed by lower-cased key; the call must then
 * show some message content before its recipient keys are tried. The first usable recipient
 * settles the answer, and a broadcast word there turns it into none.
 */
#include "hooks/send_message.h"

#include <array>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::hooks {

namespace {

constexpr std::array<std::string_view, 6> kContentKeys = {"message", "text",    "content",
                                                          "body",    "summary", "prompt"};
// Order is precedence: the first key with a usable value wins, so to beats name.
constexpr std::array<std::string_view, 8> kRecipientKeys = {
    "to", "recipient", "recipient_name", "target", "agent", "agent_name", "receiver", "name"};
constexpr std::array<std::string_view, 4> kBroadcast = {"*", "all", "everyone", "broadcast"};

// The trimmed text of a JSON string (null reads as empty); nullopt otherwise.
std::optional<std::string> textOf(std::string_view raw) {
  auto v = base::Parse(raw);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return base::TrimSpace(v->get_ref<const std::string&>());
}

// The limit counts bytes, not characters.
bool fits(const std::string& s) { return !s.empty() && s.size() <= 200; }

std::optional<std::string> recipientOf(std::string_view raw) {
  if (auto s = textOf(raw)) {
    // A string, or null read as empty, is settled here; other JSON types go on to the object form.
    if (fits(*s)) return s;
    return std::nullopt;
  }
  auto v = base::Parse(raw);
  if (!v || !v->is_object()) return std::nullopt;
  for (const char* key : {"name", "id"}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) continue;
    std::string s = base::TrimSpace(it->get_ref<const std::string&>());
    if (fits(s)) return s;
  }
  return std::nullopt;
}

}  // namespace

bool IsSendMessage(std::string_view tool) {
  std::string t = base::utf8::ToLower(base::TrimSpace(tool));
  return t == "sendmessage" || t == "send_message";
}

std::optional<std::string> SendMessageRecipient(std::string_view input) {
  std::string text = base::TrimSpace(input);
  if (!base::HasPrefix(text, "{")) return std::nullopt;
  auto members = base::ScanObject(text);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view> byKey;
  for (const auto& m : *members) {
    // Keys differing only in letter case collide: To beside to makes the input ambiguous, so it is
    // refused whole.
    if (!byKey.emplace(base::utf8::ToLower(m.key), m.raw).second) return std::nullopt;
  }

  bool hasText = false;
  for (std::string_view key : kContentKeys) {
    auto it = byKey.find(std::string(key));
    if (it == byKey.end()) continue;
    if (auto s = textOf(it->second)) {
      if (!s->empty()) hasText = true;
    } else {
      std::string raw = base::TrimSpace(it->second);
      // {} and [] are two bytes long and carry nothing; ["x"] counts as content.
      if (raw.size() > 2 && (raw[0] == '{' || raw[0] == '[')) hasText = true;
    }
    if (hasText) break;
  }
  if (!hasText) return std::nullopt;

  for (std::string_view key : kRecipientKeys) {
    auto it = byKey.find(std::string(key));
    if (it == byKey.end()) continue;
    auto r = recipientOf(it->second);
    if (!r) continue;
    for (std::string_view b : kBroadcast) {
      // Ends the search: to "all" with recipient "bob" gives none, not bob.
      if (base::utf8::EqualFold(*r, b)) return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace quillmoor::hooks
