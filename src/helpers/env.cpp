#include "helpers/env.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/text.h"

namespace quillmoor::helpers {
namespace {

constexpr std::array<std::string_view, 26> kAllowed = {
    "PATH",        "PATHEXT",      "HOME",       "USERPROFILE", "APPDATA",     "LOCALAPPDATA",
    "TEMP",        "TMP",          "TMPDIR",     "SYSTEMROOT",  "SYSTEMDRIVE", "WINDIR",
    "COMSPEC",     "LANG",         "LANGUAGE",   "LC_ALL",      "LC_CTYPE",    "LC_COLLATE",
    "LC_MESSAGES", "LC_MONETARY",  "LC_NUMERIC", "LC_TIME",     "HTTP_PROXY",  "HTTPS_PROXY",
    "NO_PROXY",    "SSL_CERT_FILE"};

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool allowedEnvName(std::string_view name) {
  const std::string up = asciiUpper(name);
  return std::find(kAllowed.begin(), kAllowed.end(), up) != kAllowed.end();
}

base::Result<std::string> expand(const EnvVars& v, std::string_view tmpl) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> subs = {{
      {"{port}", v.Port},
      {"{host}", v.Host},
      {"{data_dir}", v.DataDir},
      {"{allowed_hosts}", v.AllowedHosts},
  }};
  // The check looks at the template alone, so a brace inside a substituted
  // value (a folder named with braces) is never taken for a placeholder.
  std::string rest(tmpl);
  for (const auto& [ph, _] : subs) {
    for (size_t at = rest.find(ph); at != std::string::npos; at = rest.find(ph, at)) {
      rest.erase(at, ph.size());
    }
  }
  if (rest.find_first_of("{}") != std::string::npos) {
    return base::Unexpected(
        base::Errorf("{} has a placeholder that is not known", base::Quote(tmpl)));
  }
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    bool done = false;
    for (const auto& [ph, val] : subs) {
      if (tmpl.substr(i, ph.size()) == ph) {
        out += val;
        i += ph.size();
        done = true;
        break;
      }
    }
    if (!done) out += tmpl[i++];
  }
  return out;
}

base::Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& tmpls,
                                                  std::string_view port, std::string_view host,
                                                  std::string_view dataDir,
                                                  std::string_view allowedHosts) {
  const EnvVars v{std::string(port), std::string(host), std::string(dataDir),
                  std::string(allowedHosts)};
  std::vector<std::string> out;
  out.reserve(tmpls.size());
  for (const auto& t : tmpls) {
    auto r = expand(v, t);
    if (!r) return base::Unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<std::vector<std::string>> BuildEnv(const std::vector<std::string>& parent,
                                                const Entry& e, const EnvVars& v) {
  std::map<std::string, std::string> own;  // upper-cased name -> value
  for (const auto& [name, tmpl] : e.Env) {
    auto r = expand(v, tmpl);
    if (!r) return base::Unexpected(base::Errorf("{}: {}", name, r.error()));
    own[asciiUpper(name)] = std::move(*r);
  }
  std::map<std::string, std::string> passed;  // name as the parent writes it
  for (const auto& kv : parent) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = kv.substr(0, eq);
    const std::string up = asciiUpper(name);
    if (!allowedEnvName(up) || own.count(up) != 0) continue;
    passed[std::move(name)] = kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(own.size() + passed.size());
  for (const auto& [k, val] : passed) out.push_back(k + "=" + val);
  for (const auto& [k, val] : own) out.push_back(k + "=" + val);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillmoor::helpers
