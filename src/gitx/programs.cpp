// The program scan: the settings that make git run a program, local remotes
// with their configuration and hooks, and the order of the report.
#include "gitx/programs.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/sha256.h"
#include "base/text.h"
#include "gitx/programs_scan.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {

const base::Error kErrNoGit = base::NewSentinel("git is not installed");
const base::Error kErrNotRepository = base::NewSentinel("not a git repository");
const base::Error kErrUnsafeRepository = base::NewSentinel("git refuses this repository");

std::string Program::ID() const {
  base::Sha256 h;
  // Each field is followed by a NUL, so that "ab" and "c" do not hash like "a" and "bc". The
  // Machine and timedOut fields are left out, so items that differ only there share an ID and
  // ScanPrograms keeps the first. The 16 hex digits kept are 64 bits of the hash.
  for (const std::string* f : {&Kind, &Name, &Value, &Sum, &Where, &Submodule}) {
    h.Update(*f);
    h.Update(std::string_view("\0", 1));
  }
  return h.Hex().substr(0, 16);
}

namespace {

const RE2& programKeys() {
  // Keys whose value names a program or command for git to run. The pattern is in lower case
  // because git lists section and variable names that way; the middle part is free text and may
  // hold dots, as in credential.a.b.helper.
  static const RE2 re(
      "^(core\\.(sshcommand|hookspath|askpass|gitproxy|alternaterefscommand)|credential\\.(.+\\.)?"
      "helper|remote\\..+\\.(uploadpack|receivepack|vcs)|filter\\..+\\.(clean|smudge|process)|"
      "merge\\..+\\.driver|lfs\\.extension\\..+\\.(clean|smudge)|lfs\\.customtransfer\\..+\\.path|"
      "gpg\\.program|gpg\\..+\\.program|gpg\\.ssh\\.defaultkeycommand|hook\\..+\\.command)$");
  return re;
}

const RE2& submoduleUpdateKey() {
  // Kept apart from programKeys because this value is usually a plain word such as "rebase"; only
  // one that begins with "!" is a command.
  static const RE2 re("^submodule\\..+\\.update$");
  return re;
}

const RE2& helperAddress() {
  // Matches the "name::rest" form, for which git starts the program git-remote-name.
  static const RE2 re("^[A-Za-z0-9+.-]+::");
  return re;
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> ends) {
  for (auto e : ends) {
    if (base::HasSuffix(s, e)) return true;
  }
  return false;
}

// The name between "remote." and the last ".", when there is one.
std::string remoteNameOf(std::string_view key) {
  if (!base::HasPrefix(key, "remote.")) return "";
  auto last = key.rfind('.');
  // "remote." is 7 characters, so the last dot must lie beyond index 7 for a name to exist. In
  // "remote.a.url" it is at 8 and the name is "a"; "remote.pushdefault" has it at 6 and gives
  // none. Dots inside a name survive: "remote.a.b.url" gives "a.b".
  if (last == std::string_view::npos || last <= 7) return "";
  return std::string(key.substr(7, last - 7));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%20" passes with i at 0 and size 3, while a trailing "%2" makes
    // the whole text undecodable.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::span<const std::pair<const char*, const char*>> LfsFilters() {
  // The commands that Git LFS itself sets up. runsProgram leaves out a setting that equals one of
  // these exactly.
  static const std::pair<const char*, const char*> kLfsFilters[] = {
      {"filter.lfs.clean", "git-lfs clean -- %f"},
      {"filter.lfs.smudge", "git-lfs smudge -- %f"},
      {"filter.lfs.process", "git-lfs filter-process"},
  };
  return kLfsFilters;
}

bool runsProgram(const std::string& key, const std::string& value) {
  std::string v = base::TrimSpace(value);
  if (v.empty()) return false;
  // This must come before the pattern, which matches the same keys. With any other value,
  // filter.lfs.clean is still reported.
  for (const auto& [k, d] : LfsFilters()) {
    if (key == k && v == d) return false;
  }
  if (RE2::FullMatch(key, programKeys())) return true;
  if (RE2::FullMatch(key, submoduleUpdateKey())) return base::HasPrefix(v, "!");
  std::string lower = base::ToLowerASCII(v);
  // The ext transport runs a command given in the address, so every value other than "never" is
  // reported, an unknown word included.
  if (key == "protocol.ext.allow") return lower != "never";
  if (key == "protocol.allow") return lower == "always";
  return false;
}

bool fsmonitorCommand(const std::string& key, const std::string& value) {
  if (key != "core.fsmonitor") return false;
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  // These words, and the empty value, only switch the monitor on or off; anything else is taken
  // for the path of a program.
  static const std::set<std::string> kFlags = {"",    "0",   "1",    "no",   "on",
                                               "off", "yes", "true", "false"};
  return kFlags.count(v) == 0;
}

std::string rewriteBase(std::string_view key) {
  if (base::HasPrefix(key, "url.")) key.remove_prefix(4);
  if (base::HasSuffix(key, ".pushinsteadof")) key.remove_suffix(14);
  if (base::HasSuffix(key, ".insteadof")) key.remove_suffix(10);
  return std::string(key);
}

std::pair<std::vector<RewriteRule>, std::vector<RewriteRule>> collectRewrites(
    const std::vector<ConfigEntry>& entries) {
  std::vector<RewriteRule> fetch, push;
  for (const ConfigEntry& e : entries) {
    // An empty value would be a prefix of every address, so such a rule is left out.
    if (!base::HasPrefix(e.key, "url.") || e.value.empty()) continue;
    // A push key does not end in ".insteadof", as "push" stands between the dot and the word, so
    // each rule lands in one list only.
    if (base::HasSuffix(e.key, ".pushinsteadof")) {
      push.push_back({e.value, rewriteBase(e.key)});
    } else if (base::HasSuffix(e.key, ".insteadof")) {
      fetch.push_back({e.value, rewriteBase(e.key)});
    }
  }
  return {std::move(fetch), std::move(push)};
}

std::string remoteLocation(std::string_view address) {
  std::string a = base::TrimSpace(address);
  if (a.empty()) return "";
  // Tested first because the part after "::" can itself contain "://", which would otherwise make
  // it look like a network address.
  if (RE2::PartialMatch(a, helperAddress())) return "helper";
  if (base::HasPrefix(base::ToLowerASCII(a), "file://")) return "local";
  if (a.find("://") != std::string::npos) return "";
  auto colon = a.find(':');
  // "host:path" is a network address. A colon at index 0 or 1 is not taken for a host, so
  // "C:/repo" is local, and so is a one-letter host name.
  if (colon == std::string::npos || colon <= 1) return "local";
  std::string_view before = std::string_view(a).substr(0, colon);
  // A slash before the colon means that the colon belongs to a file name, as in "./a:b".
  if (before.find_first_of("/\\") != std::string_view::npos) return "local";
  return "";
}

std::optional<std::string> fileURLPath(std::string_view address) {
  std::string a = base::TrimSpace(address);
  // Anything but a file URL is returned trimmed and undecoded, so a "%20" in a plain path stays as
  // it is.
  if (!base::HasPrefix(base::ToLowerASCII(a), "file://")) return a;
  std::string_view rest = std::string_view(a).substr(7);
  std::string_view path = rest;
  if (!base::HasPrefix(rest, "/")) {
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && base::ToLowerASCII(host) != "localhost") return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (path.empty()) path = "/";
  }
  auto decoded = percentDecode(path);
  if (!decoded) return std::nullopt;
  // A drive letter loses its leading slash: "/C:/repo" becomes "C:/repo".
  if (decoded->size() >= 3 && (*decoded)[0] == '/' && (*decoded)[2] == ':') {
    decoded->erase(0, 1);
  }
  return decoded;
}

std::string firstWords(const base::Error& err) {
  // Both kinds of timeout get one wording. Any other error is cut to its first line, as git's
  // messages can run over several.
  if (base::Is(err, base::kErrDeadline) || base::Is(err, kErrScanTooLong)) {
    return "git did not answer within " + base::FormatDuration(kScanTimeout);
  }
  std::string t = base::TrimSpace(err.Text());
  return t.substr(0, t.find('\n'));
}

Program unscannableBecause(const std::string& where, const std::string& prefix,
                           const base::Error& err, const std::string& label) {
  Program p{
      .Kind = "unscannable", .Value = prefix + firstWords(err), .Where = where, .Submodule = label};
  // The mark lets oneTimeoutItem find this item later, since its text no longer equals that of
  // kErrScanTooLong.
  p.timedOut = base::Is(err, kErrScanTooLong);
  return p;
}

void oneTimeoutItem(std::vector<Program>& items, const std::string& folder) {
  // Once the time is up, many places may have failed for the same reason; they are replaced by a
  // single item for the whole folder. The item is added even if none was removed, so call this
  // only after the deadline has passed.
  std::erase_if(items, [](const Program& p) {
    return p.timedOut || (p.Kind == "unscannable" && p.Value == kErrScanTooLong.Text());
  });
  items.push_back(Program{.Kind = "unscannable",
                          .Value = kErrScanTooLong.Text() + " (" +
                                   base::FormatDuration(kScanTimeout) +
                                   "), so some of it was not looked at",
                          .Where = folder});
}

// ---- Settings ----

Scanner::Settings Scanner::settingsIn(const std::vector<ConfigEntry>& entries,
                                      const std::string& label, const std::string& base,
                                      bool follow, bool fsmonitor) {
  Settings out;
  // The rewrite rules and the names of the remotes are gathered from all entries before any is
  // judged, because a branch or an address may come earlier in the list than the rule or remote it
  // depends on.
  auto [fetch_rules, push_rules] = collectRewrites(entries);
  std::set<std::string> remotes;
  for (const ConfigEntry& e : entries) {
    std::string name = remoteNameOf(e.key);
    if (!name.empty()) remotes.insert(name);
  }
  for (const ConfigEntry& e : entries) {
    // A later entry replaces an earlier one, as in git, but a blank value does not clear it. The
    // setting is also reported as an item of its own, because the key matches programKeys.
    if (e.key == "core.hookspath" && !base::TrimSpace(e.value).empty()) out.hooksPath = e;
    Program item{.Kind = "setting",
                 .Name = e.key,
                 .Value = e.value,
                 .Where = e.origin,
                 .Submodule = label,
                 .Machine = e.machine};
    auto add = [&](std::vector<Program> more) {
      for (Program& p : more) out.items.push_back(std::move(p));
    };
    if (runsProgram(e.key, e.value) || (fsmonitor && fsmonitorCommand(e.key, e.value))) {
      out.items.push_back(std::move(item));
    } else if (base::HasPrefix(e.key, "remote.") && endsWithAny(e.key, {".url", ".pushurl"})) {
      add(remote(follow, base, item, fetch_rules, push_rules));
    } else if (e.key == "remote.pushdefault" || (base::HasPrefix(e.key, "branch.") &&
                                                 endsWithAny(e.key, {".remote", ".pushremote"}))) {
      std::string v = base::TrimSpace(e.value);
      // These keys hold either a remote's name or an address. "." is this repository, and a known
      // name is covered by that remote's own url entry, so only what is left is examined as an
      // address.
      if (v.empty() || v == "." || remotes.count(v)) continue;
      add(remote(follow, base, item, fetch_rules, push_rules));
    } else if (base::HasPrefix(e.key, "url.") &&
               endsWithAny(e.key, {".insteadof", ".pushinsteadof"})) {
      // The base is what git puts in front of the rest of an address, so one that is a local path
      // or a helper can turn a harmless-looking remote into one that runs programs.
      std::string where = remoteLocation(rewriteBase(e.key));
      if (where == "local" || where == "helper") out.items.push_back(std::move(item));
    }
  }
  return out;
}

std::vector<Program> Scanner::remote(bool follow, const std::string& base, const Program& item,
                                     const std::vector<RewriteRule>& fetch_rules,
                                     const std::vector<RewriteRule>& push_rules) {
  // The address is judged as written and also as the fetch and the push rules would rewrite it,
  // since each may lead to a different place.
  std::vector<std::string> candidates = {item.Value};
  for (const auto* rules : {&fetch_rules, &push_rules}) {
    const RewriteRule* best = nullptr;
    for (const RewriteRule& r : *rules) {
      // The longest matching prefix wins, as in git, and the first of equals stays. With rules
      // "a:" to "/srv/" and "a:x/" to "/opt/", the value "a:x/y" becomes "/opt/y".
      if (base::HasPrefix(item.Value, r.prefix) &&
          (!best || r.prefix.size() > best->prefix.size())) {
        best = &r;
      }
    }
    if (!best) continue;
    std::string rewritten = best->base + item.Value.substr(best->prefix.size());
    if (rewritten != item.Value) candidates.push_back(std::move(rewritten));
  }
  std::vector<Program> out;
  bool listed = false;
  for (const std::string& c : candidates) {
    std::string where = remoteLocation(c);
    if (where.empty()) continue;
    // The setting itself is listed once, however many of its forms are local, while the hooks of
    // each local form are looked at.
    if (!listed) {
      out.push_back(item);
      listed = true;
    }
    // The checkout's own settings are read with follow on, a remote's configuration with follow
    // off. Remotes of remotes are therefore not entered, and two repositories that name each other
    // cannot loop.
    if (where == "local" && follow) {
      for (Program& p : remoteHooks(c, base, item.Submodule, item.Machine)) {
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

std::vector<Program> Scanner::remoteHooks(const std::string& address, const std::string& base,
                                          const std::string& label, bool machine) {
  std::vector<Program> items;
  // Returns everything gathered so far together with the new item, so an early exit loses no
  // earlier finding.
  auto item = [&](const base::Error& err, const std::string& where) {
    items.push_back(fsItem(err, where, label));
    return items;
  };
  auto path = fileURLPath(address);
  if (!path) {
    return {Program{.Kind = "unscannable",
                    .Value = "a file URL for another machine, or one that cannot be decoded",
                    .Where = address,
                    .Submodule = label}};
  }
  // A relative address counts from base, which for a checkout is its top folder, or its git folder
  // when it has no top.
  std::string folder = base::HasPrefix(*path, "/") ? *path : base::JoinPath(base, *path);
  auto [canon, cerr] = files.Canonical(folder);
  if (cerr) return item(cerr, canon);
  folder = canon;
  if (auto st = files.Stat(folder); !st) {
    // A folder that is not there has no hooks to run, so it adds nothing; any other failure is
    // reported.
    if (absent(st.error())) return items;
    return item(st.error(), folder);
  }

  std::string gitDir;
  // HEAD marks a git folder. The folder itself is tried first, which finds a bare repository, then
  // its .git. A failure that counts as blocked ends the search, because what lies there cannot be
  // known.
  for (const std::string& cand : {folder, base::JoinPath(folder, ".git")}) {
    auto head = files.Stat(base::JoinPath(cand, "HEAD"));
    if (head) {
      gitDir = cand;
      break;
    }
    if (blocked(head.error())) return item(head.error(), cand);
  }
  if (gitDir.empty()) {
    // Where .git is a file that points elsewhere, there is no HEAD beneath it, so the git folder
    // has to be resolved. Only kErrNotGitDir goes on to the item below.
    auto resolved = files.resolveGitDir(folder);
    if (resolved) {
      gitDir = *resolved;
    } else if (!base::Is(resolved.error(), kErrNotGitDir)) {
      return item(resolved.error(), folder);
    }
  }
  if (gitDir.empty()) {
    items.push_back(Program{.Kind = "unscannable",
                            .Value = "a folder Quillmoor cannot tell is not a repository",
                            .Where = folder,
                            .Submodule = label});
    return items;
  }

  // A worktree of another repository keeps its configuration and hooks there.
  constexpr size_t kCommonDirMax = 4096;
  auto common = files.ReadFile(base::JoinPath(gitDir, "commondir"), kCommonDirMax);
  if (common && common->size() < kCommonDirMax) {
    std::string c = base::TrimSpace(*common);
    // The path in commondir is usually relative to the worktree's git folder: "../.." in
    // /r/.git/worktrees/w leads to /r/.git.
    if (!base::HasPrefix(c, "/")) c = base::JoinPath(gitDir, c);
    auto [cc, ce] = files.Canonical(c);
    if (ce) return item(ce, cc);
    gitDir = cc;
  } else if (!common && blocked(common.error())) {
    return item(common.error(), gitDir);
  }

  std::string hooks = base::JoinPath(gitDir, "hooks");
  const std::string config = base::JoinPath(gitDir, "config");
  auto st = files.Stat(config);
  // Checked before reading, as opening something like a named pipe could block.
  if (st && !S_ISREG(st->st_mode)) {
    return item(base::Error::Wrap(kErrNotOrdinary.Text() + ": " + config, kErrNotOrdinary), config);
  }
  if (st && st->st_size > kConfigLimit) {
    items.push_back(Program{.Kind = "unscannable",
                            .Value = "the remote's configuration is too large to read",
                            .Where = config,
                            .Submodule = label});
    return items;
  }
  if (st) {
    auto entries = readConfig(config, gitDir);
    if (!entries) {
      items.push_back(unscannableBecause(
          config, "the remote's configuration could not be read: ", entries.error(), label));
      return items;
    }
    // Relative addresses in this configuration count from gitDir. The fsmonitor check is on here,
    // while ScanPrograms turns it off for the checkout.
    Settings s = settingsIn(*entries, label, gitDir, false, true);
    for (Program& p : s.items) items.push_back(std::move(p));
    if (s.hooksPath) {
      // core.hooksPath replaces the default hooks folder instead of adding to it. If it cannot be
      // expanded, the scan says so and does not fall back to a folder that git would not use.
      auto expanded = expandPath(s.hooksPath->value);
      if (!expanded) {
        items.push_back(Program{
            .Kind = "unscannable",
            .Value = "the remote's core.hooksPath cannot be worked out: " + s.hooksPath->value,
            .Where = config,
            .Submodule = label});
        return items;
      }
      std::string h =
          base::HasPrefix(*expanded, "/") ? *expanded : base::JoinPath(gitDir, *expanded);
      auto [hc, he] = files.Canonical(h);
      if (he) return item(he, hc);
      hooks = hc;
    }
  } else if (!absent(st.error())) {
    return item(st.error(), config);
  }
  for (Program& p : hooksInDir(hooks, label, machine)) items.push_back(std::move(p));
  return items;
}

// ---- The scan ----

base::Result<Report> ScanPrograms(const std::string& folder) {
  if (!Available()) return base::Unexpected(kErrNoGit);
  if (base::TrimSpace(folder).empty()) return base::Unexpected(kErrNotRepository);

  // One deadline covers the whole scan, so time spent on the checkout is no longer there for its
  // submodules.
  ScanFS files(Ctx{.deadline = std::chrono::steady_clock::now() + kScanTimeout}, folder);
  Scanner scan(files);
  std::vector<Program> items;
  auto add = [&](std::vector<Program> more) {
    for (Program& p : more) items.push_back(std::move(p));
  };

  auto paths = scan.gitPaths(folder);
  if (!paths) {
    // The two refusals are told apart by the text of git's message and become errors of the call.
    // Any other failure becomes a report with one unscannable item, so that it is not mistaken for
    // a repository without programs.
    if (paths.error().Text().find("not a git repository") != std::string::npos) {
      return base::Unexpected(kErrNotRepository);
    }
    if (paths.error().Text().find("detected dubious ownership") != std::string::npos) {
      return base::Unexpected(kErrUnsafeRepository);
    }
    Report r{.Repo = files.Canonical(folder).first};
    r.Programs.push_back(unscannableBecause(folder, "git rev-parse failed: ", paths.error(), ""));
    return r;
  }
  const auto& [gitDir, commonDir, top] = *paths;

  for (const std::string& file :
       {base::JoinPath(commonDir, "config"), base::JoinPath(gitDir, "config.worktree")}) {
    // Only access and size are checked here; the settings themselves come from listConfig below. A
    // missing file is normal, config.worktree above all, and is passed over.
    auto st = files.Stat(file);
    if (!st) {
      if (blocked(st.error())) items.push_back(fsItem(st.error(), file, ""));
      continue;
    }
    if (st->st_size > kConfigLimit) {
      items.push_back(Program{.Kind = "limit",
                              .Value = "a configuration file of " + std::to_string(st->st_size) +
                                       " bytes is larger than the " + std::to_string(kConfigLimit) +
                                       " Quillmoor reads",
                              .Where = file});
    }
  }

  // top is empty when there is no working tree, as in a bare repository; relative addresses then
  // count from the git folder.
  const std::string base = top.empty() ? gitDir : top;
  auto entries = scan.listConfig(folder, base);
  if (entries) {
    Scanner::Settings s = scan.settingsIn(*entries, "", base, true, false);
    add(std::move(s.items));
    add(scan.hooksIn(gitDir, commonDir, top, s.hooksPath, ""));
  } else {
    items.push_back(
        unscannableBecause(folder, "git config could not be read: ", entries.error(), ""));
    // Hooks are scanned even when the configuration could not be read, but then without knowing of
    // a core.hooksPath.
    add(scan.hooksIn(gitDir, commonDir, top, std::nullopt, ""));
  }

  auto subs = scan.submoduleGitDirs(folder, gitDir, commonDir, top);
  bool over = false;
  if (!subs) {
    items.push_back(
        unscannableBecause(folder, "the submodules could not be listed: ", subs.error(), ""));
  } else {
    over = subs->over;
    for (const ScanSubmodule& sub : subs->subs) {
      // Submodules left out here are accounted for by the timeout item below.
      if (files.ctx().Done()) break;
      add(scan.scanSubmodule(sub));
    }
  }
  add(std::move(scan.found));

  // This comes after everything has been gathered, so that timeouts from the submodules are folded
  // into the one item too.
  if (std::chrono::steady_clock::now() >= files.ctx().deadline) oneTimeoutItem(items, folder);
  if (over) {
    items.push_back(Program{
        .Kind = "limit",
        .Value = "submodules beyond the first " + std::to_string(kMaxSubmodules) + ", more than " +
                 std::to_string(kMaxModuleDirs) + " directories, or nesting more than " +
                 std::to_string(kMaxModuleDepth) + " deep were not looked at",
        .Where = base::JoinPath(commonDir, "modules")});
  }

  std::vector<std::pair<std::string, Program>> keyed;
  std::set<std::string> seen;
  for (Program& p : items) {
    // The ID is worked out before the item is moved away. The first item with an ID stays and
    // later ones are dropped, for example the same hook reached by two addresses.
    std::string id = p.ID();
    if (seen.insert(id).second) keyed.emplace_back(std::move(id), std::move(p));
  }
  // Sorting by ID makes the order depend on what was found and not on the path of the scan, so the
  // same findings give the same report.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Report r{.Repo = commonDir};
  for (auto& [id, p] : keyed) r.Programs.push_back(std::move(p));
  return r;
}

}  // namespace quillmoor::gitx
