#include "agent/spec_json.h"

#include "agent/json_fields.h"
#include "base/json.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

std::optional<ValueError> readArgs(const base::Json& v, const std::string& path,
                                   std::vector<Arg>& out);

std::optional<ValueError> readArg(const base::Json& v, const std::string& path, Arg& arg) {
  if (v.is_null()) return std::nullopt;
  return readFields(v, path,
                    {
                        {"value", stringField(arg.Value)},
                        {"if", stringField(arg.If)},
                        {"args", [&arg](const base::Json& x,
                                        const std::string& p) { return readArgs(x, p, arg.Args); }},
                    });
}

std::optional<ValueError> readArgs(const base::Json& v, const std::string& path,
                                   std::vector<Arg>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return ValueError{path, jsonKind(v), 0};
  std::vector<Arg> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto err = readArg(v[i], path, items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<ValueError> readModels(const base::Json& v, const std::string& path,
                                     std::vector<Model>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return ValueError{path, jsonKind(v), 0};
  std::vector<Model> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    Model& m = items[i];
    if (auto err = readFields(v[i], path,
                              {{"id", stringField(m.ID)},
                               {"name", stringField(m.Name)},
                               {"note", stringField(m.Note)},
                               {"tier", stringField(m.Tier)}})) {
      return err;
    }
  }
  out = std::move(items);
  return std::nullopt;
}

// An object field read key by key into the value already there.
template <class F>
FieldReader objectField(F read) {
  return [read](const base::Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) return std::nullopt;
    return read(v, path);
  };
}

std::optional<ValueError> readWake(const base::Json& v, const std::string& path,
                                   std::optional<WakeRule>& wake) {
  if (v.is_null()) {
    wake.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return ValueError{path, jsonKind(v), 0};
  if (!wake) wake.emplace();
  WakeRule& w = *wake;
  return readFields(v, path,
                    {
                        {"version", stringField(w.Version)},
                        {"tested", boolField(w.Tested)},
                        {"prompts", stringsField(w.Prompts)},
                        {"footers", stringsField(w.Footers)},
                        {"boxed", boolField(w.Boxed)},
                        {"requireFooter", boolField(w.RequireFooter)},
                        {"statusLine", boolField(w.StatusLine)},
                        {"forbid", stringsField(w.Forbid)},
                    });
}

std::vector<JsonField> specFields(Spec& s) {
  return {
      {"id", stringField(s.ID)},
      {"name", stringField(s.Name)},
      {"runner", stringField(s.Runner)},
      {"exe", stringField(s.Exe)},
      {"args", [&s](const base::Json& v, const std::string& p) { return readArgs(v, p, s.Args); }},
      {"resumeArgs",
       [&s](const base::Json& v, const std::string& p) { return readArgs(v, p, s.ResumeArgs); }},
      {"models",
       [&s](const base::Json& v, const std::string& p) { return readModels(v, p, s.Models); }},
      {"defaultModel", stringField(s.DefaultModel)},
      {"env", stringsField(s.Env)},
      {"stripEnv", stringsField(s.StripEnv)},
      {"api", objectField([&s](const base::Json& v, const std::string& p) {
         return readFields(v, p,
                           {{"wire", stringField(s.API.Wire)},
                            {"baseURL", stringField(s.API.BaseURL)},
                            {"keyEnv", stringsField(s.API.KeyEnv)}});
       })},
      {"acp", objectField([&s](const base::Json& v, const std::string& p) {
         return readFields(v, p,
                           {{"adapter", stringField(s.ACP.Adapter)},
                            {"auth", stringField(s.ACP.Auth)},
                            {"login", stringField(s.ACP.Login)},
                            {"passEnv", stringsField(s.ACP.PassEnv)},
                            {"mcp", boolField(s.ACP.MCP)}});
       })},
      {"caps", objectField([&s](const base::Json& v, const std::string& p) {
         return readFields(v, p,
                           {{"hooks", boolField(s.Caps.Hooks)},
                            {"resume", boolField(s.Caps.Resume)},
                            {"transcript", boolField(s.Caps.Transcript)},
                            {"trust", boolField(s.Caps.Trust)},
                            {"context", stringField(s.Caps.Context)},
                            {"textWake", boolField(s.Caps.TextWake)}});
       })},
      {"patterns", objectField([&s](const base::Json& v, const std::string& p) {
         return readFields(v, p,
                           {{"waiting", stringsField(s.Patterns.Waiting)},
                            {"idle", stringsField(s.Patterns.Idle)}});
       })},
      {"wake", [&s](const base::Json& v, const std::string& p) { return readWake(v, p, s.Wake); }},
      {"install", stringField(s.Install)},
      {"noDashDash", boolField(s.NoDashDash)},
      {"hidden", boolField(s.Hidden)},
  };
}

// Writers: members are added only when not empty.
void put(base::Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void put(base::Json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
void put(base::Json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void put(base::Json& o, const char* key, base::Json v) {
  if (!v.empty()) o[key] = std::move(v);
}

base::Json argsJson(const std::vector<Arg>& args) {
  base::Json out = base::Json::array();
  for (const Arg& a : args) {
    base::Json o = base::Json::object();
    put(o, "value", a.Value);
    put(o, "if", a.If);
    put(o, "args", argsJson(a.Args));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::optional<ValueError> readSpec(const base::Json& entry, Spec& spec,
                                   std::set<std::string>* given) {
  return readFields(entry, "", specFields(spec), given);
}

base::Json specJson(const Spec& s) {
  base::Json o = base::Json::object();
  o["id"] = s.ID;
  o["name"] = s.Name;
  put(o, "runner", s.Runner);
  put(o, "exe", s.Exe);
  put(o, "args", argsJson(s.Args));
  put(o, "resumeArgs", argsJson(s.ResumeArgs));
  base::Json models = base::Json::array();
  for (const Model& m : s.Models) {
    base::Json mo = base::Json::object();
    mo["id"] = m.ID;
    put(mo, "name", m.Name);
    put(mo, "note", m.Note);
    put(mo, "tier", m.Tier);
    models.push_back(std::move(mo));
  }
  put(o, "models", std::move(models));
  put(o, "defaultModel", s.DefaultModel);
  put(o, "env", s.Env);
  put(o, "stripEnv", s.StripEnv);
  base::Json api = base::Json::object();
  put(api, "wire", s.API.Wire);
  put(api, "baseURL", s.API.BaseURL);
  put(api, "keyEnv", s.API.KeyEnv);
  put(o, "api", std::move(api));
  base::Json acp = base::Json::object();
  put(acp, "adapter", s.ACP.Adapter);
  put(acp, "auth", s.ACP.Auth);
  put(acp, "login", s.ACP.Login);
  put(acp, "passEnv", s.ACP.PassEnv);
  put(acp, "mcp", s.ACP.MCP);
  put(o, "acp", std::move(acp));
  base::Json caps = base::Json::object();
  put(caps, "hooks", s.Caps.Hooks);
  put(caps, "resume", s.Caps.Resume);
  put(caps, "transcript", s.Caps.Transcript);
  put(caps, "trust", s.Caps.Trust);
  put(caps, "context", s.Caps.Context);
  put(caps, "textWake", s.Caps.TextWake);
  put(o, "caps", std::move(caps));
  base::Json patterns = base::Json::object();
  put(patterns, "waiting", s.Patterns.Waiting);
  put(patterns, "idle", s.Patterns.Idle);
  put(o, "patterns", std::move(patterns));
  if (s.Wake) {
    const WakeRule& w = *s.Wake;
    base::Json wake = base::Json::object();
    put(wake, "version", w.Version);
    put(wake, "tested", w.Tested);
    put(wake, "prompts", w.Prompts);
    put(wake, "footers", w.Footers);
    put(wake, "boxed", w.Boxed);
    put(wake, "requireFooter", w.RequireFooter);
    put(wake, "statusLine", w.StatusLine);
    put(wake, "forbid", w.Forbid);
    o["wake"] = std::move(wake);
  }
  put(o, "install", s.Install);
  put(o, "noDashDash", s.NoDashDash);
  put(o, "hidden", s.Hidden);
  return o;
}

const std::set<std::string>& specFieldNames() {
  static const std::set<std::string> names = [] {
    Spec s;
    std::set<std::string> out;
    for (const JsonField& f : specFields(s)) out.insert(base::utf8::ToLower(f.Name));
    return out;
  }();
  return names;
}

const std::set<std::string>& apiFieldNames() {
  static const std::set<std::string> names = {"wire", "baseurl", "keyenv"};
  return names;
}

}  // namespace quillmoor::agent
