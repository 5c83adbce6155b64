/*
 * Enrols this machine with a relay, moves it to another, renames it, turns it off and removes it,
 * keeping the stored config in step with the relay's record. Each of these operations loads the
 * config afresh. Enable and Move check the request locally, register through a shared helper and
 * only then save; a failed save takes the new registration off the relay again. Rename and Remove
 * go to the relay before they touch the stored config, while Disable changes only the stored
 * config. Callers tell special failures apart through sentinels or fixed opening words of the
 * error text.
 */
#include "remote/enrol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "base/errorlog.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::remote {
namespace {

const base::Error kErrAlreadyEnabled = base::NewSentinel("already enabled");
const base::Error kErrDisabledEnrolment = base::NewSentinel("turned off but enrolled");
// Part of a contract with IsAlreadyEnabled, which matches these opening words. That is how it
// knows the second form of alreadyEnabled, whose cause is the failed request and not the sentinel.
constexpr std::string_view kAlreadyPrefix = "Quillmoor Remote is already enabled";
// Remove begins its error with this and adds the closing bracket; IsRelayUntold matches it, so the
// wording cannot change in one place alone.
constexpr std::string_view kUntoldPrefix = "could not tell the relay (";

// An empty err means the relay confirmed the enrolment; otherwise err says why it could not be
// asked.
base::Error alreadyEnabled(const std::string& relay, const base::Error& err) {
  if (!err) {
    return base::Error::WithDetail(fmt::format("{}, with {}", kAlreadyPrefix, relay),
                                   AlreadyEnabled{.Relay = relay}, kErrAlreadyEnabled);
  }
  return base::Error::WithDetail(
      fmt::format("{} with {}, which could not be asked whether it still is ({})", kAlreadyPrefix,
                  relay, err),
      AlreadyEnabled{.Relay = relay, .Err = err}, err);
}

// The words in what become the subject of "would not change that", as in "a join code would not
// change that".
base::Error disabledEnrolment(const std::string& relay, std::string_view what) {
  return base::Error::Wrap(
      fmt::format("Quillmoor Remote is turned off here but this machine is still enrolled with "
                  "{}, and {} would not change that; turn it on without options to use the same "
                  "account again, run `quillmoor remote remove` first to leave the account and "
                  "enrol afresh, or `quillmoor remote move` to go to another relay",
                  relay, what),
      kErrDisabledEnrolment);
}

base::Error notEnabled() { return kErrNotEnabled; }

// The token is empty for calls made before there is a registration.
Client clientFor(const EnrolOptions& o, std::string relay, std::string token) {
  return Client{.Relay = std::move(relay),
                .Token = std::move(token),
                .Version = o.Version,
                .Limit = o.Limit,
                .clock = o.clock};
}

// Takes a registration off the relay again, whatever the caller's context
// says now: its stop is not followed, the usual limit is. The outcome is
// ignored; there is nothing more to do about it.
void undoRegistration(const EnrolOptions& o, const std::string& relay, const std::string& token) {
  (void)clientFor(o, relay, token).Unregister(Context{});
}

std::string osHostName() {
  // Zeroed, with one byte more than gethostname is given, so the name ends in a null even if it
  // was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> ps) {
  for (auto p : ps) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

const base::Error kErrNotEnabled = base::NewSentinel(
    "Quillmoor Remote is not enabled on this machine; turn it on from Quillmoor Remote… in the "
    "command palette, or with `quillmoor remote enable`");

std::optional<AlreadyEnabled> AsAlreadyEnabled(const base::Error& err) {
  if (const auto* d = base::As<AlreadyEnabled>(err)) return *d;
  return std::nullopt;
}

bool IsAlreadyEnabled(const base::Error& err) {
  return base::Is(err, kErrAlreadyEnabled) || err.Text().starts_with(kAlreadyPrefix);
}
bool IsDisabledEnrolment(const base::Error& err) { return base::Is(err, kErrDisabledEnrolment); }
bool IsRelayUntold(const base::Error& err) { return err.Text().starts_with(kUntoldPrefix); }

// Gives a name fit to store: trimmed, without control or undecodable characters, and at most
// kMaxNameChars characters long. The result may be empty, and callers decide what that means.
std::string cleanName(std::string_view s) {
  std::string t = base::TrimSpace(s);
  std::string out;
  size_t kept = 0;
  std::string_view rest = t;
  while (!rest.empty() && kept < kMaxNameChars) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(rest, &n);
    // Moves on by at least one byte even if the decoder reports none, so the loop ends on bad
    // input.
    rest.remove_prefix(n ? n : 1);
    // Skipped before kept is raised, so dropped characters do not use up the length limit.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == base::utf8::kRuneError) continue;
    base::utf8::Append(out, r);
    ++kept;
  }
  // Trimmed a second time because dropping or cutting can leave a space at an end: a control
  // character followed by " desk" becomes " desk" in the loop and "desk" here.
  return base::TrimSpace(out);
}

// Drops a trailing ".local" in any letter case, so "desk.local" gives "desk". A name that is
// nothing but ".local" stays whole, since the length must be over 6.
std::string hostName(std::string_view name) {
  if (name.size() > 6 && base::utf8::EqualFold(name.substr(name.size() - 6), ".local")) {
    return std::string(name.substr(0, name.size() - 6));
  }
  return std::string(name);
}

// Takes the first of the typed name, the fallback, the system's host name and kFallbackName that
// is not empty. Cleaning comes before each test, so a name made up only of control characters
// counts as not given.
std::string enrolName(std::string_view name, std::string_view fallback) {
  std::string n = cleanName(name);
  if (n.empty()) n = cleanName(fallback);
  if (n.empty()) n = cleanName(hostName(osHostName()));
  if (n.empty()) n = std::string(kFallbackName);
  return n;
}

// Unlike enrolName this puts nothing in place of an empty name, since a rename has to say what the
// new name is.
base::Result<std::string> CheckName(std::string_view name) {
  if (isRelayCode(name)) {
    return base::Unexpected(base::Error::New(
        "that is one of the relay's codes, not a name; the name is what it is called on your "
        "devices"));
  }
  std::string n = cleanName(name);
  if (n.empty())
    return base::Unexpected(base::Error::New("a name is needed, and that one is empty"));
  return n;
}

// Catches codes given in the wrong field by their prefixes alone. Enable and Move run it before
// they contact a relay, so a mistaken code is not sent anywhere.
base::Status checkCodes(const EnableRequest& req) {
  auto refuse = [](std::string_view t) {
    return base::Unexpected(base::Error::New(std::string(t)));
  };
  std::string join = base::TrimSpace(req.Join);
  std::string invite = base::TrimSpace(req.Invite);
  if (req.Join.find("/pair#") != std::string::npos) {
    return refuse(
        "that is a pairing link, for a phone or browser to open; a machine joins another's "
        "account with a code made for that, which `quillmoor remote pair -desktop` prints");
  }
  if (join.starts_with("qmi_")) {
    return refuse("that is an invitation, not a join code; give it as the invitation code instead");
  }
  if (invite.starts_with("qmp_")) {
    return refuse("that is a join code, not an invitation; give it as the join code instead");
  }
  if (startsWithAny(join, {"qmh_", "qmd_"}) || startsWithAny(invite, {"qmh_", "qmd_"})) {
    return refuse(
        "that is a credential, not a code to join or register with, and it is not for passing "
        "on; a machine joins another's account with a code `quillmoor remote pair -desktop` "
        "prints");
  }
  if (isRelayCode(req.Name)) {
    return refuse(
        "that is one of the relay's codes, not a name; the name is what this machine is called "
        "on your devices");
  }
  return {};
}

// Decides whether a turned-off enrolment may simply be turned on again. A request that asks for
// something the stored enrolment does not have is refused instead of being quietly ignored.
base::Status resumable(const Config& cur, const EnableRequest& req) {
  auto refuse = [&](std::string_view what) {
    return base::Unexpected(disabledEnrolment(cur.Relay, what));
  };
  if (!base::TrimSpace(req.Join).empty()) return refuse("a join code");
  if (!base::TrimSpace(req.Invite).empty()) return refuse("an invitation code");
  // Naming the relay it is already on is no change and passes.
  if (!base::TrimSpace(req.Relay).empty() && !SameRelay(req.Relay, cur.Relay)) {
    return refuse("naming another relay");
  }
  std::string name = cleanName(req.Name);
  // With "desk" stored, an empty name or "desk" passes and "desk2" is refused.
  if (name.empty() || name == cur.Name) return {};
  return refuse("a different name (`quillmoor remote rename` changes it)");
}

namespace {

// Steps 4 to 9 of enabling and the shared part of moving: the name, the
// email check without a join code, the registration.
base::Result<Registration> registerOn(const Context& ctx, const EnrolOptions& o,
                                      const std::string& relay, const std::string& name,
                                      const EnableRequest& req) {
  std::string join = base::TrimSpace(req.Join);
  std::string code;
  // A join code takes the place of the email check; code then stays empty in the registration.
  if (join.empty()) {
    auto v = VerifyEmail(ctx, clientFor(o, relay, ""), req.OnVerify);
    if (!v) return base::Unexpected(v.error());
    code = *v;
  }
  auto reg = Register(ctx, clientFor(o, relay, ""),
                      RegisterRequest{.name = name,
                                      .join = join,
                                      .invite = base::TrimSpace(req.Invite),
                                      .verificationCode = code});
  if (!reg) return base::Unexpected(reg.error());
  // Done as soon as the token exists, before the callback or the caller can get to log it.
  base::RegisterLogSecret(reg->token);
  // Runs before the caller has saved anything, so a failure may still follow it.
  if (reg->joined && req.OnJoined) req.OnJoined(*reg);
  return reg;
}

}  // namespace

base::Result<Enabled> Enable(const Context& ctx, const EnrolOptions& o, const EnableRequest& req) {
  if (auto st = checkCodes(req); !st) return base::Unexpected(st.error());
  auto relay = RelayURL(req.Relay);
  if (!relay) return base::Unexpected(relay.error());
  auto cur = Load();
  if (!cur) return base::Unexpected(cur.error());
  bool named_relay = !base::TrimSpace(req.Relay).empty();
  bool reenrolled = false;
  // Load has two layers: the outer one is a failed read, the inner one is empty when this machine
  // has no enrolment.
  if (*cur) {
    Config& c = **cur;
    auto asked = clientFor(o, c.Relay, c.Token).Devices(ctx);
    bool revoked = !asked && IsRevoked(asked.error());
    // Only a clear revocation leads to a new registration. Any other failure, such as an
    // unreachable relay, leaves the stored enrolment in force, so the machine is not registered
    // twice.
    if (!revoked) {
      if (!c.Disabled) {
        return base::Unexpected(alreadyEnabled(c.Relay, asked ? base::Error{} : asked.error()));
      }
      if (auto st = resumable(c, req); !st) return base::Unexpected(st.error());
      // Resuming only clears the stored flag; the host id and token stay, so it works even when
      // the relay could not be asked just now.
      c.Disabled = false;
      if (auto st = Save(c); !st) return base::Unexpected(st.error());
      return Enabled{.config = c, .reenrolled = false};
    }
    // Without a relay in the request, a revoked machine enrols again where it was, not at the
    // address RelayURL gave for the empty field.
    if (!named_relay) *relay = c.Relay;
    reenrolled = true;
  }
  std::string name = enrolName(req.Name, "");
  auto reg = registerOn(ctx, o, *relay, name, req);
  if (!reg) return base::Unexpected(reg.error());
  Config fresh{.Relay = *relay,
               .HostID = reg->hostId,
               .AccountID = reg->accountId,
               .Token = reg->token,
               .Name = name};
  if (auto st = Save(fresh); !st) {
    // The relay already lists the machine, but its token could not be stored, so the entry would
    // be of no use to anyone.
    undoRegistration(o, *relay, reg->token);
    return base::Unexpected(st.error());
  }
  return Enabled{.config = fresh, .reenrolled = reenrolled};
}

base::Result<Moved> Move(const Context& ctx, const EnrolOptions& o,
                         const std::function<void()>& saved, const EnableRequest& req) {
  std::string typed = base::TrimSpace(req.Relay);
  if (typed.empty())
    return base::Unexpected(base::Error::New("name the relay to move this machine to"));
  if (auto st = checkCodes(req); !st) return base::Unexpected(st.error());
  auto relay = CheckRelay(typed);
  if (!relay) return base::Unexpected(relay.error());
  auto cur = Load();
  if (!cur) return base::Unexpected(cur.error());
  if (!*cur) return base::Unexpected(notEnabled());
  // A copy, because the old relay and token are still needed after the new config has replaced
  // them on disk.
  const Config old = **cur;
  if (SameRelay(*relay, old.Relay)) {
    return base::Unexpected(
        base::Error::New("this machine is already on that relay, so there is nowhere to move it"));
  }
  std::string name = enrolName(req.Name, old.Name);
  auto reg = registerOn(ctx, o, *relay, name, req);
  if (!reg) return base::Unexpected(reg.error());
  Config fresh{.Relay = *relay,
               .HostID = reg->hostId,
               .AccountID = reg->accountId,
               .Token = reg->token,
               .Name = name};
  // Tries the new token before the old enrolment is given up. Up to the save below, a failure
  // leaves the machine on its old relay.
  if (auto asked = clientFor(o, fresh.Relay, fresh.Token).Devices(ctx); !asked) {
    undoRegistration(o, fresh.Relay, fresh.Token);
    return base::Unexpected(base::Error::Wrap(
        fmt::format("{} took this machine but then did not answer for it ({}); nothing has "
                    "changed, and it is still on {}",
                    fresh.Relay, asked.error(), old.Relay),
        asked.error()));
  }
  if (auto st = Save(fresh); !st) {
    undoRegistration(o, fresh.Relay, fresh.Token);
    return base::Unexpected(st.error());
  }
  // Runs once the new enrolment is stored and before the old relay is told; it may be empty.
  if (saved) saved();
  Moved m{.config = fresh};
  // A revoked answer means the old relay has already let the machine go, which is the outcome
  // wanted. Any other failure is only a warning, because the move itself is done.
  if (auto st = clientFor(o, old.Relay, old.Token).Unregister(ctx); !st && !IsRevoked(st.error())) {
    m.warning = st.error();
  }
  return m;
}

base::Result<Config> Rename(const Context& ctx, const EnrolOptions& o, std::string_view typed) {
  auto name = CheckName(typed);
  if (!name) return base::Unexpected(name.error());
  auto cur = Load();
  if (!cur) return base::Unexpected(cur.error());
  if (!*cur) return base::Unexpected(notEnabled());
  Config c = **cur;
  // The relay goes first, so if it refuses, the stored name stays as it was.
  if (auto st = clientFor(o, c.Relay, c.Token).RenameHost(ctx, *name); !st) {
    return base::Unexpected(st.error());
  }
  c.Name = *name;
  if (auto st = Save(c); !st) return base::Unexpected(st.error());
  return c;
}

// The relay is not told and the token is kept, which is what lets Enable turn the same enrolment
// on again. A config that cannot be read counts as had, since there may be an enrolment in it.
Changed Disable() {
  auto cur = Load();
  if (!cur) return Changed{.had = true, .err = cur.error()};
  if (!*cur) return Changed{};
  if ((*cur)->Disabled) return Changed{.had = true};
  (*cur)->Disabled = true;
  auto st = Save(**cur);
  return Changed{.had = true, .err = st ? base::Error{} : st.error()};
}

Changed Remove(const Context& ctx, const EnrolOptions& o, bool force) {
  auto cur = Load();
  if (!cur && !force) return Changed{.had = true, .err = cur.error()};
  // An unreadable config gets this far only with force, and counts as an enrolment.
  Changed out{.had = !cur || cur->has_value()};
  if (cur && *cur) {
    const Config& c = **cur;
    if (auto st = clientFor(o, c.Relay, c.Token).Unregister(ctx); !st && !IsRevoked(st.error())) {
      // Returns before the config is cleared, so the token is still there for another try. With
      // force the failure becomes a warning and the clearing goes ahead.
      if (!force) {
        return Changed{
            .had = true,
            .err = base::Error::Wrap(fmt::format("{}{})", kUntoldPrefix, st.error()), st.error())};
      }
      out.warning = st.error();
    }
  }
  // With force the config is cleared even if Load found no enrolment.
  if (out.had || force) {
    if (auto st = Clear(); !st) out.err = st.error();
    return out;
  }
  return Changed{};
}

}  // namespace quillmoor::remote
