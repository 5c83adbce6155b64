/*
 * Works out which model provider an agent's text goes to, or says why that cannot be told.
 * BatonProviderWith answers from the spec alone for an API runner. For other agents vendorOf picks
 * the vendor, and gatewayOverride then searches the spec's variables, the process environment and
 * the vendor's own config files for anything that sends the text elsewhere. A redirect, or config
 * that cannot be read, comes back as a phrase in the answer's second half, with the provider left
 * empty. The list of managed settings files can be replaced while the program runs, so it sits
 * behind a mutex.
 */
#include "workspace/provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

#include "agent/availability.h"
#include "agent/url.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/readlimited.h"

namespace quillmoor::workspace {

namespace {

// The API host under which each vendor serves its own models.
std::string officialHost(std::string_view wire) { return std::string(agent::vendorHost(wire)); }

// Row order matters, as gatewayOverride reports the first row that redirects. A row holds the
// variable's name, the hosts that count as the vendor's own, and whether the variable is an on/off
// switch. With an empty host list, whatever value is set counts as a redirect.
const std::map<std::string, std::vector<gatewayVar>, std::less<>>& gatewayTable() {
  static const std::map<std::string, std::vector<gatewayVar>, std::less<>> table = [] {
    const std::vector<std::string> claude{officialHost("anthropic")};
    const std::vector<std::string> codex{officialHost("openai")};
    const std::vector<std::string> gemini{officialHost("gemini")};
    return std::map<std::string, std::vector<gatewayVar>, std::less<>>{
        {"claude",
         {{"ANTHROPIC_BASE_URL", claude, false},
          {"ANTHROPIC_BEDROCK_BASE_URL", {}, false},
          {"ANTHROPIC_VERTEX_BASE_URL", {}, false},
          {"ANTHROPIC_FOUNDRY_BASE_URL", {}, false},
          {"ANTHROPIC_FOUNDRY_RESOURCE", {}, false},
          {"CLAUDE_CODE_USE_BEDROCK", {}, true},
          {"CLAUDE_CODE_USE_VERTEX", {}, true},
          {"CLAUDE_CODE_USE_FOUNDRY", {}, true}}},
        {"codex",
         {{"OPENAI_BASE_URL", codex, false},
          {"OPENAI_API_BASE", codex, false},
          {"AZURE_OPENAI_ENDPOINT", {}, false},
          {"CODEX_OSS_BASE_URL", {}, false}}},
        {"gemini",
         {{"GOOGLE_GEMINI_BASE_URL", gemini, false},
          {"GEMINI_API_BASE_URL", gemini, false},
          {"GOOGLE_VERTEX_BASE_URL", {}, false},
          {"GOOGLE_GENAI_USE_VERTEXAI", {}, true}}},
    };
  }();
  return table;
}

std::mutex& managedMu() {
  static std::mutex mu;
  return mu;
}

// Hands out the stored function itself by reference, so callers must hold managedMu while they use
// it.
ManagedSettingsList& managedList() {
  static ManagedSettingsList fn = [] {
    return std::vector<std::string>{"/etc/claude-code/managed-settings.json"};
  };
  return fn;
}

// The function is copied under the lock and called after it is released, so a list function that
// itself calls setManagedSettingsList does not deadlock. An empty function gives no paths.
std::vector<std::string> managedSettingsPaths() {
  ManagedSettingsList fn;
  {
    std::lock_guard lock(managedMu());
    fn = managedList();
  }
  return fn ? fn() : std::vector<std::string>{};
}

bool plainASCII(std::string_view s) {
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative and
  // pass the test below.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Needs a host already put through HostOf, since the match is exact: letter case and a trailing
// dot are settled there. A subdomain of an official host does not match.
bool officialFor(const gatewayVar& row, const std::string& host) {
  if (host.empty() || !plainASCII(host)) return false;
  for (const auto& h : row.official) {
    if (h == host) return true;
  }
  return false;
}

// "", "0", "no", "off" and "false" in any letter case say the variable is off.
bool falseSetting(std::string_view trimmed) {
  std::string v = base::ToLowerASCII(trimmed);
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

// The path does not exist, or a part of it is not a folder.
bool absentErr(const base::Error& err) {
  return base::IsNotExist(err) || err.Errno() == ENOTDIR || err.Errno() == ENOENT;
}

// Follows links, so a link whose target is gone counts as missing.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling link still counts, and so does a .git that is a plain
// file.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A JSON number written the way a variable holds it: the shortest decimal
// that reads back the same, never with an exponent.
std::string envNumber(double d) {
  // The longest fixed form of a double is under 330 characters, so the buffer holds them all. 1.0
  // becomes "1", which reads as on, and 0 becomes "0", which falseSetting reads as off.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::string homeDir() {
  auto h = base::HomeDir();
  return h ? *h : "";
}

using providerSource = std::function<std::string(std::string_view name)>;

// The phrase of the first row some source sets, or "" when none does.
std::string gatewayOverride(const std::string& vendor, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& branchFiles, const agent::Spec& spec,
                            const std::string& branchProblem) {
  const auto& rows = gatewayVars(vendor);
  if (rows.empty()) return "";
  // Each row is tried against the sources in this order: the spec's variables, the process
  // environment, then any settings files.
  std::vector<providerSource> sources;
  sources.emplace_back([&spec](std::string_view name) -> std::string {
    for (const auto& entry : spec.Env) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      if (base::utf8::EqualFold(std::string_view(entry).substr(0, eq), name)) {
        // Only the first "=" splits the entry, so a value may hold more of them. The first
        // matching name decides for this source, even when its value is empty.
        return entry.substr(eq + 1);
      }
    }
    return "";
  });
  sources.emplace_back([](std::string_view name) { return environFold(name); });

  // Checked ahead of the variables, so when both redirect, the reason given is the one from
  // config.toml.
  if (vendor == "codex") {
    if (std::string why = codexConfigOverride(); !why.empty()) return why;
  }
  std::vector<std::map<std::string, std::string>> maps;
  if (vendor == "claude") {
    auto [found, problem] = claudeSettingsEnv(dirs);
    maps = std::move(found);
    if (problem.empty()) problem = branchProblem;
    for (const auto& raw : branchFiles) {
      auto [env, ok] = parseSettingsEnv(raw);
      if (!ok) {
        // Replaces a problem noted earlier, while branchProblem is used only if the settings files
        // on disk gave none.
        problem = "the settings.json a branch holds";
      } else if (!env.empty()) {
        maps.push_back(std::move(env));
      }
    }
    // One unreadable file settles the answer before a variable is looked at, because that file
    // could hold a redirect nobody would see.
    if (!problem.empty()) return "its Claude Code settings could not be read (" + problem + ")";
    // The sources keep references into maps, so it must be complete by now: a later push_back
    // could move its elements and leave them dangling.
    for (const auto& m : maps) {
      sources.emplace_back([&m](std::string_view name) { return lookupFold(m, name); });
    }
  }

  for (const auto& row : rows) {
    for (const auto& source : sources) {
      std::string v = base::TrimSpace(source(row.name));
      if (falseSetting(v)) continue;
      if (row.flag) return "through a cloud's copy of the model (" + row.name + ")";
      std::string host = HostOf(v);
      // An official host does not end the search, as a later source may set the same variable to
      // another host.
      if (officialFor(row, host)) continue;
      if (!host.empty()) return "through a gateway or proxy (" + host + ")";
      // A value that is set but yields no host still counts as a redirect.
      return "through a gateway or proxy";
    }
  }
  return "";
}

}  // namespace

const std::vector<gatewayVar>& gatewayVars(std::string_view vendor) {
  // A static empty list, so the returned reference stays valid for a vendor without rows.
  static const std::vector<gatewayVar> none;
  const auto& t = gatewayTable();
  auto it = t.find(vendor);
  return it == t.end() ? none : it->second;
}

void setManagedSettingsList(ManagedSettingsList fn) {
  std::lock_guard lock(managedMu());
  managedList() = std::move(fn);
}

// Strips the folder, with either kind of slash, then one known ending: "C:\Tools\Claude.EXE" gives
// "claude", while "codex.cmd.exe" gives "codex.cmd".
std::string exeName(const agent::Spec& spec) {
  std::string_view exe = spec.Exe;
  if (size_t cut = exe.find_last_of("/\\"); cut != std::string_view::npos) {
    exe = exe.substr(cut + 1);
  }
  std::string name = base::ToLowerASCII(exe);
  for (std::string_view ending : {".exe", ".cmd", ".bat", ".com", ".ps1"}) {
    if (base::HasSuffix(name, ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  return name;
}

// The program's name wins over the ID. An ID must equal a vendor's word or go on with a separator:
// "claude-work" gives "claude", but "claudette" gives nothing.
std::string vendorOf(const agent::Spec& spec) {
  std::string exe = exeName(spec);
  if (exe == "claude" || exe == "codex" || exe == "gemini") return exe;
  std::string id = base::ToLowerASCII(spec.ID);
  for (std::string_view word : {"claude", "codex", "gemini"}) {
    if (id == word) return std::string(word);
    if (id.size() > word.size() && base::HasPrefix(id, word)) {
      char sep = id[word.size()];
      if (sep == '-' || sep == '_' || sep == '.') return std::string(word);
    }
  }
  return "";
}

// The exact name is tried first, then other letter cases in the order of the environment. An empty
// value counts as not set, so the search goes on past it.
std::string environFold(std::string_view name) {
  std::string exact = base::Getenv(std::string(name).c_str());
  if (!exact.empty()) return exact;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (eq + 1 < entry.size() && base::utf8::EqualFold(entry.substr(0, eq), name)) {
      return std::string(entry.substr(eq + 1));
    }
  }
  return "";
}

// Follows the same rule as environFold, for variables read from a settings file.
std::string lookupFold(const std::map<std::string, std::string>& env, std::string_view name) {
  if (auto it = env.find(std::string(name)); it != env.end() && !it->second.empty()) {
    return it->second;
  }
  for (const auto& [k, v] : env) {
    if (!v.empty() && base::utf8::EqualFold(k, name)) return v;
  }
  return "";
}

// The flag is false when the text cannot be read with certainty; true with an empty map means it
// was read and sets nothing.
std::pair<std::map<std::string, std::string>, bool> parseSettingsEnv(std::string_view bytes) {
  std::string text = cleanJSONC(decodeUTF16(bytes));
  std::map<std::string, std::string> env;
  if (base::TrimSpace(text).empty()) return {env, true};
  auto members = base::ScanObject(text);
  if (!members) return {{}, false};
  const base::RawMember* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == "env") {
      // A second "env", or one in another letter case, makes it unclear which one would count, so
      // the whole text is treated as unreadable.
      if (found != nullptr) return {{}, false};
      found = &m;
    } else if (base::utf8::EqualFold(m.key, "env")) {
      return {{}, false};
    }
  }
  if (found == nullptr) return {env, true};
  std::string raw = base::TrimSpace(found->raw);
  if (!base::HasPrefix(raw, "{")) return {env, true};
  for (const auto& m : base::ScanMembers(raw)) {
    auto v = base::Parse(m.raw);
    if (!v) return {{}, false};
    std::string text;
    if (v->is_string()) {
      text = v->get<std::string>();
    } else if (v->is_boolean()) {
      text = v->get<bool>() ? "true" : "false";
    } else if (v->is_number()) {
      text = envNumber(v->get<double>());
    } else {
      // Null, arrays and objects are passed over without making the file unreadable.
      continue;
    }
    // For a repeated key the first value that is not empty stays: "" then "x" gives "x", but "x"
    // then "y" keeps "x".
    auto it = env.find(m.key);
    if (it == env.end()) {
      env.emplace(m.key, std::move(text));
    } else if (it->second.empty()) {
      it->second = std::move(text);
    }
  }
  return {env, true};
}

bool editorFile(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  return base::HasPrefix(n, ".") || base::HasSuffix(n, "~") || base::HasSuffix(n, ".swp") ||
         base::HasSuffix(n, ".tmp");
}

// Climbs from dir through at most eight folders to the nearest one holding .git, and returns them
// from the inside out. With /w/app/.git present, /w/app/src gives /w/app/src and /w/app. Without a
// .git in reach only dir itself is returned, so unrelated parents are not searched.
std::vector<std::string> projectDirs(const std::string& dir) {
  std::string clean = base::CleanPath(dir);
  std::vector<std::string> chain;
  std::string cur = clean;
  bool found = false;
  for (int i = 0; i < 8; ++i) {
    chain.push_back(cur);
    if (entryExists(base::JoinPath(cur, ".git"))) {
      found = true;
      break;
    }
    std::string parent = base::DirName(cur);
    if (parent == cur) break;  // the file-system root
    cur = parent;
  }
  if (!found) return {clean};
  std::vector<std::string> out;
  for (const auto& d : chain) {
    // A relative path ends its climb at ".", which is left out.
    if (d.empty() || d == ".") break;
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> settingsDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // A folder that does not exist is taken alone, without a climb to its parents.
  if (pathExists(dir)) return projectDirs(dir);
  return {base::CleanPath(dir)};
}

// Returns one map per file that sets something, plus the first problem met. The files are not
// merged by precedence: each map becomes a source of its own in gatewayOverride, so a redirect in
// one file is found even if another file sets the same name to an official host.
std::pair<std::vector<std::map<std::string, std::string>>, std::string> claudeSettingsEnv(
    const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  std::string problem;
  auto note = [&problem](std::string text) {
    if (problem.empty()) problem = std::move(text);
  };

  // CLAUDE_CONFIG_DIR takes the place of the home folder's .claude, so only one of the two is
  // read.
  if (std::string cfg = base::Getenv("CLAUDE_CONFIG_DIR"); !cfg.empty()) {
    files.push_back(base::JoinPath(cfg, "settings.json"));
  } else if (std::string home = homeDir(); !home.empty()) {
    files.push_back(base::JoinPath(base::JoinPath(home, ".claude"), "settings.json"));
  }
  for (const auto& managed : managedSettingsPaths()) {
    files.push_back(managed);
    std::string dropins = base::JoinPath(base::DirName(managed), "managed-settings.d");
    auto names = base::ReadDirNames(dropins);
    if (!names) {
      // Having no drop-in folder is normal; failing to list one that may exist is a problem, as
      // its files could redirect.
      if (!absentErr(names.error())) note(dropins + " could not be listed");
      continue;
    }
    for (const auto& name : *names) {
      std::string path = base::JoinPath(dropins, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (!base::HasSuffix(base::ToLowerASCII(name), ".json") || editorFile(name)) continue;
      files.push_back(path);
    }
  }
  // Folders given in dirs can share parents, and this keeps the same settings from being read
  // twice.
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    for (const auto& folder : settingsDirs(dir)) {
      if (!seen.insert(folder).second) continue;
      std::string claude = base::JoinPath(folder, ".claude");
      files.push_back(base::JoinPath(claude, "settings.json"));
      files.push_back(base::JoinPath(claude, "settings.local.json"));
    }
  }

  std::vector<std::map<std::string, std::string>> maps;
  for (const auto& path : files) {
    SettingsFile f = readSettingsFile(path);
    if (f.absent) continue;
    if (!f.problem.empty()) {
      note(path + " " + f.problem);
      continue;
    }
    auto [env, ok] = parseSettingsEnv(f.content);
    if (!ok) {
      note(path + " is not JSON that can be read");
      continue;
    }
    if (!env.empty()) maps.push_back(std::move(env));
  }
  return {std::move(maps), problem};
}

// An empty result means the URL is blank or on the official host; otherwise it is the reason to
// report.
std::string codexURLOverride(const tomlValue& value) {
  if (!value.isString()) return "its Codex config.toml has a base URL that is not a string";
  if (base::TrimSpace(value.str()).empty()) return "";
  std::string host = HostOf(value.str());
  if (host.empty()) return "through a gateway or proxy";
  if (plainASCII(host) && host == officialHost("openai")) return "";
  return "through a gateway or proxy (" + host + ")";
}

std::string codexOverrideFrom(const tomlTable& root) {
  tomlTable effective = root;
  if (const tomlValue* profile = tomlFind(root, "profile")) {
    if (!profile->isString()) return "its Codex config.toml names a profile that is not a string";
    const std::string& name = profile->str();
    if (!name.empty()) {
      const tomlValue* chosen = nullptr;
      if (const tomlValue* profiles = tomlFind(root, "profiles"); profiles && profiles->isTable()) {
        chosen = tomlFind(profiles->table(), name);
      }
      if (chosen == nullptr || !chosen->isTable()) {
        return "its Codex config.toml selects the profile " + name + ", which it does not define";
      }
      // The chosen profile's keys replace the root's whole values on a copy: a root model_provider
      // of "openai" gives way to a profile's "other", and keys the profile lacks keep the root's
      // value.
      for (const auto& [k, v] : chosen->table()) effective.insert_or_assign(k, v);
    }
  }
  if (const tomlValue* oss = tomlFind(effective, "oss_provider")) {
    // A value that is not a string counts as a redirect too; only an empty string is passed over.
    if (!oss->isString() || !oss->str().empty()) return "through an open-source model provider";
  }
  std::string provider = "openai";
  if (const tomlValue* mp = tomlFind(effective, "model_provider")) {
    if (!mp->isString()) return "its Codex config.toml has a model_provider that is not a string";
    if (!mp->str().empty()) provider = mp->str();
  }
  if (provider != "openai") return "through a model provider other than OpenAI (" + provider + ")";
  if (const tomlValue* url = tomlFind(effective, "openai_base_url")) {
    if (std::string why = codexURLOverride(*url); !why.empty()) return why;
  }
  // Even with the provider left at "openai", its entry among the root's model_providers can carry
  // another base URL.
  if (const tomlValue* mps = tomlFind(root, "model_providers"); mps && mps->isTable()) {
    if (const tomlValue* openai = tomlFind(mps->table(), "openai"); openai && openai->isTable()) {
      if (const tomlValue* url = tomlFind(openai->table(), "base_url")) {
        if (std::string why = codexURLOverride(*url); !why.empty()) return why;
      }
    }
  }
  return "";
}

// No home folder or no config.toml means no override, while a file that is there but cannot be
// read or parsed is itself a reason.
std::string codexConfigOverride() {
  std::string home = base::Getenv("CODEX_HOME");
  if (home.empty()) {
    std::string user = homeDir();
    if (user.empty()) return "";
    home = base::JoinPath(user, ".codex");
  }
  SettingsFile f = readSettingsFile(base::JoinPath(home, "config.toml"));
  if (f.absent) return "";
  if (!f.problem.empty()) return "its Codex config.toml " + f.problem;
  auto root = parseTOML(f.content);
  if (!root) return "its Codex config.toml could not be read as TOML";
  return codexOverrideFrom(*root);
}

ProviderAnswer BatonProviderWith(const std::string& dir, const agent::Spec& spec,
                                 const std::vector<std::string>& extraDirs,
                                 const std::vector<std::string>& branchFiles,
                                 const std::string& branchProblem) {
  // An API runner's address comes from its spec, so variables and settings files are not
  // consulted.
  if (spec.Runner == agent::kRunnerAPI) {
    if (spec.API.BaseURL.empty()) return {spec.API.Wire, ""};
    return {spec.API.Wire + " via " + spec.API.BaseURL, ""};
  }
  std::string vendor = vendorOf(spec);
  std::vector<std::string> dirs{dir};
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  if (std::string why = gatewayOverride(vendor, dirs, branchFiles, spec, branchProblem);
      !why.empty()) {
    return {"", why};
  }
  if (vendor == "codex") return {"openai", ""};
  if (vendor == "claude") return {"anthropic", ""};
  if (vendor == "gemini") return {"gemini", ""};
  // An unknown vendor has no rows, so gatewayOverride found nothing to check; the program's name
  // stands in for the provider, then the ID.
  if (std::string exe = exeName(spec); !exe.empty()) return {exe, ""};
  if (!spec.ID.empty()) return {spec.ID, ""};
  return {"", "not known"};
}

// Looks at this one folder and no branch settings. When the provider cannot be told, the result is
// empty and the reason is dropped.
std::string BatonProviderShown(const std::string& dir, const agent::Spec& spec) {
  return ProviderHost(BatonProviderWith(dir, spec, {}, {}, "").first);
}

// Shortens the "wire via URL" form to the URL's host, leaving its path out of what is shown; a
// provider without " via " passes through unchanged.
std::string ProviderHost(std::string_view provider) {
  constexpr std::string_view kVia = " via ";
  size_t at = provider.find(kVia);
  if (at == std::string_view::npos) return std::string(provider);
  std::string part(provider.substr(0, at));
  std::string host = HostOf(provider.substr(at + kVia.size()));
  if (host.empty()) return part + " via a custom endpoint";
  return part + " via " + host;
}

std::string HostOf(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return "";
  // A bare host would not parse as a URL, so a scheme is put in front: "HOST-A./v1" ends up as
  // "host-a".
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = agent::parseURL(t);
  if (!u || u->Host.empty()) return "";
  std::string host = base::ToLowerASCII(u->Host);
  if (base::HasSuffix(host, ".")) host.pop_back();
  if (host.size() > 80) host.resize(80);
  return host;
}

}  // namespace quillmoor::workspace
