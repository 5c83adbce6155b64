/*
 * Turns a caller's roster into what the team layer prints, encodes and delivers to. Resolve
 * narrows a typed target in a fixed order: explicit role prefix, exact pane id, peer or pane name,
 * the asking pane's own name, then bare role. Paths that end at a single pane go through one(),
 * and role paths go through resolveRole, which may return several panes. Lines picks members by
 * priority but prints them in roster order. No state is kept between calls, so answers depend only
 * on the arguments.
 */
#include "team/members.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "team/text.h"

namespace quillmoor::team {

namespace {

// Serves as an identity, not as text: noSuchRole wraps it under a readable message, and
// isNoSuchRole finds it again however that message is worded.
const base::Error kErrNoSuchRole = base::NewSentinel("no such role");

base::Error noSuchRole(std::string_view role) {
  return base::Error::Wrap(
      fmt::format("no other pane in this project has the role {}", base::Quote(role)),
      kErrNoSuchRole);
}

// Self is tested before Exited, so the asking pane gets the self refusal whatever its status.
base::Result<std::vector<Member>> one(const Member& m) {
  if (m.Self) {
    return base::Unexpected(
        base::Error::New("that is this pane; a message to yourself goes nowhere"));
  }
  if (m.Exited()) {
    return base::Unexpected(base::Errorf(
        "the pane {} ({}) has exited, so it would never read the message", m.Pane, m.Label()));
  }
  return std::vector<Member>{m};
}

// Roles are compared byte for byte and both callers lower-case the argument first, so only roles
// held in lower case match. Live holders are returned together, in roster order.
base::Result<std::vector<Member>> resolveRole(const std::vector<Member>& members,
                                              const std::string& role) {
  if (role.empty()) return base::Unexpected(base::Error::New("role: needs a role id"));
  std::vector<Member> live;
  bool any = false;
  for (const auto& m : members) {
    // Self is skipped before any is set, so a role held by the asking pane alone ends as "no such
    // role", not as "every pane has exited".
    if (m.Self || m.Role != role) continue;
    any = true;
    if (!m.Exited()) live.push_back(m);
  }
  if (!live.empty()) return live;
  if (any) {
    return base::Unexpected(
        base::Errorf("every pane with the role {} has exited", base::Quote(role)));
  }
  return base::Unexpected(noSuchRole(role));
}

}  // namespace

bool isNoSuchRole(const base::Error& err) { return base::Is(err, kErrNoSuchRole); }

std::string Member::Label() const { return AgentLabel(Peer.empty() ? Name : Peer); }

std::string Member::Line() const {
  std::string out = fmt::format("{}: {}", Role.empty() ? "no role" : Role, base::Quote(Label()));
  // The pane name is added only when it tells the reader something the label, taken from Peer,
  // does not.
  if (!Peer.empty() && !Name.empty() && Peer != Name) {
    out += fmt::format(" (pane name {})", base::Quote(Name));
  }
  if (!Agent.empty()) {
    out += ", " + Agent;
    if (!Model.empty()) out += " \u00b7 " + Model;
  }
  out += fmt::format(", {}, pane {}", Status, Pane);
  if (Self) out += " (you)";
  return out;
}

// Pane, name and status are written even when empty. The other keys appear only when set, matching
// the defaults of the fresh Member that DecodeMember fills.
std::string MemberJSON(const Member& m) {
  base::Json j = base::Json::object();
  j["pane"] = m.Pane;
  j["name"] = m.Name;
  if (!m.Peer.empty()) j["peer"] = m.Peer;
  if (!m.Role.empty()) j["role"] = m.Role;
  if (!m.Agent.empty()) j["agent"] = m.Agent;
  if (!m.Model.empty()) j["model"] = m.Model;
  j["status"] = m.Status;
  if (m.Self) j["self"] = true;
  return base::MarshalCompact(j);
}

base::Result<Member> DecodeMember(std::string_view text) {
  auto v = base::Parse(text);
  if (!v) return base::Unexpected(v.error());
  if (!v->is_object()) return base::Unexpected(base::Error::New("a member is not an object"));
  Member m;
  if (auto st = base::DecodeFields(*v, {{"pane", base::StringField(m.Pane)},
                                        {"name", base::StringField(m.Name)},
                                        {"peer", base::StringField(m.Peer)},
                                        {"role", base::StringField(m.Role)},
                                        {"agent", base::StringField(m.Agent)},
                                        {"model", base::StringField(m.Model)},
                                        {"status", base::StringField(m.Status)},
                                        {"self", base::BoolField(m.Self)}});
      !st) {
    return base::Unexpected(st.error());
  }
  return m;
}

LinesResult Lines(const std::vector<Member>& members, int limit) {
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Rank 0 is the asking pane, 1 a live one, 2 an exited one. The stable sort keeps roster order
  // within a rank, so the cut below drops exited panes first, then the latest live ones.
  auto rank = [&](size_t i) { return members[i].Self ? 0 : members[i].Exited() ? 2 : 1; };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(a) < rank(b); });
  LinesResult r;
  if (limit > 0 && static_cast<size_t>(limit) < order.size()) {
    r.LeftOut = static_cast<int>(order.size()) - limit;
    order.resize(static_cast<size_t>(limit));
  }
  // The indices that survived the cut are sorted again, which undoes the ranking and restores
  // roster order.
  std::sort(order.begin(), order.end());
  for (size_t i : order) r.Lines.push_back(members[i].Line());
  return r;
}

base::Result<std::vector<Member>> Resolve(const std::vector<Member>& members,
                                          std::string_view target) {
  std::string t = base::TrimSpace(target);
  if (t.empty()) {
    return base::Unexpected(
        base::Error::New("say who the message is for: a pane id, a name or a role"));
  }
  // The prefix is matched in lower case only and skips the name lookup, so it reaches a role that
  // a pane name would hide. "role: Worker" becomes "worker".
  if (t.size() >= 5 && t.starts_with("role:")) {
    return resolveRole(members, base::utf8::ToLower(base::TrimSpace(t.substr(5))));
  }
  // Pane ids are case-sensitive and win over names, which gives the sender a sure way out of an
  // ambiguous name.
  for (const auto& m : members) {
    if (m.Pane == t) return one(m);
  }
  std::vector<const Member*> named;
  const Member* self = nullptr;
  for (const auto& m : members) {
    bool match =
        (!m.Peer.empty() && base::utf8::EqualFold(m.Peer, t)) || base::utf8::EqualFold(m.Name, t);
    if (!match) continue;
    if (m.Self) {
      self = &m;
    } else {
      // Exited panes are collected too, so a live and an exited pane sharing a name make it
      // ambiguous.
      named.push_back(&m);
    }
  }
  if (named.size() == 1) return one(*named[0]);
  if (named.size() > 1) {
    std::vector<std::string> lines;
    for (const auto* m : named) lines.push_back("  " + m->Line());
    return base::Unexpected(
        base::Errorf("{} is the name of {} panes; send to one by its pane id:\n{}", base::Quote(t),
                     named.size(), base::Join(lines, "\n")));
  }
  // Reached only when no other pane has the name: a shared name means the other pane, not the
  // sender.
  if (self) return one(*self);
  auto byRole = resolveRole(members, base::utf8::ToLower(t));
  // A role whose holders have all exited keeps its own refusal. Only the unknown role is replaced
  // by the broader message below.
  if (byRole || !isNoSuchRole(byRole.error())) return byRole;
  return base::Unexpected(base::Errorf(
      "no pane, name or role matches {} in this project; `quillmoor team` lists who is here",
      base::Quote(t)));
}

}  // namespace quillmoor::team
