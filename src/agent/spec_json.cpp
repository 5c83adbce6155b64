/*
 * Reads agent records from JSON into a Spec and writes them back. Reading is driven by the table
 * specFields builds, which ties each key to a reader for one field of the given Spec; the same
 * table supplies the set of known key names. Lists are replaced as a whole, while nested objects
 * are read into the values already there, so a record can be laid over an existing one. Writing is
 * a separate, hand-kept mirror in specJson that leaves empty members out, so a new field has to be
 * added on both sides.
 */
#include "agent/spec_json.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

// Declared ahead because an argument can hold a list of arguments, so the two readers call each
// other.
std::optional<ValueError> readArgs(const base::Json& v, const std::string& path,
                                   std::vector<Arg>& out);

// A null element is no error and leaves the argument empty; BuildArgv later skips an argument with
// no value and no group.
std::optional<ValueError> readArg(const base::Json& v, const std::string& path, Arg& arg) {
  if (v.is_null()) return std::nullopt;
  return base::ReadFields(
      v, path,
      {
          {"value", base::StringField(arg.Value)},
          {"if", base::StringField(arg.If)},
          {"args",
           [&arg](const base::Json& x, const std::string& p) { return readArgs(x, p, arg.Args); }},
      });
}

// Null empties the list, and another kind that is not an array is an error.
std::optional<ValueError> readArgs(const base::Json& v, const std::string& path,
                                   std::vector<Arg>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return ValueError{path, base::JSONKind(v), 0};
  // The list is built aside and moved into place only when every element was read, so an error
  // leaves out as it was. The elements start empty: they do not inherit from the old element at
  // the same position.
  std::vector<Arg> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Elements get the path of the list itself, so an error names the list and not the index.
    if (auto err = readArg(v[i], path, items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

// Follows the rules of readArgs: null clears, an error leaves the old list, and a new list
// replaces it whole.
std::optional<ValueError> readModels(const base::Json& v, const std::string& path,
                                     std::vector<Model>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return ValueError{path, base::JSONKind(v), 0};
  std::vector<Model> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element still takes its place, as a model with an empty id.
    if (v[i].is_null()) continue;
    Model& m = items[i];
    if (auto err = base::ReadFields(v[i], path,
                                    {{"id", base::StringField(m.ID)},
                                     {"name", base::StringField(m.Name)},
                                     {"note", base::StringField(m.Note)},
                                     {"tier", base::StringField(m.Tier)}})) {
      return err;
    }
  }
  out = std::move(items);
  return std::nullopt;
}

// An object field read key by key into the value already there.
template <class F>
base::FieldReader objectField(F read) {
  return [read](const base::Json& v, const std::string& path) -> std::optional<ValueError> {
    // Null means no change here, whereas for a list it means empty: "caps": null keeps the
    // capabilities already set, "args": null removes the arguments.
    if (v.is_null()) return std::nullopt;
    return read(v, path);
  };
}

// Whether a rule exists matters apart from its contents: null removes it, an empty object creates
// one with default values, and an object read over an existing rule goes into that rule.
std::optional<ValueError> readWake(const base::Json& v, const std::string& path,
                                   std::optional<WakeRule>& wake) {
  if (v.is_null()) {
    wake.reset();
    return std::nullopt;
  }
  // Checked before the rule is created, so that a string or a number does not leave an empty rule
  // behind.
  if (!v.is_object()) return ValueError{path, base::JSONKind(v), 0};
  if (!wake) wake.emplace();
  WakeRule& w = *wake;
  return base::ReadFields(v, path,
                          {
                              {"version", base::StringField(w.Version)},
                              {"tested", base::BoolField(w.Tested)},
                              {"prompts", base::StringsField(w.Prompts)},
                              {"footers", base::StringsField(w.Footers)},
                              {"boxed", base::BoolField(w.Boxed)},
                              {"requireFooter", base::BoolField(w.RequireFooter)},
                              {"statusLine", base::BoolField(w.StatusLine)},
                              {"forbid", base::StringsField(w.Forbid)},
                          });
}

// The readers hold references into s, so the table must not be used after s is gone.
std::vector<base::JsonField> specFields(Spec& s) {
  return {
      {"id", base::StringField(s.ID)},
      {"name", base::StringField(s.Name)},
      {"runner", base::StringField(s.Runner)},
      {"exe", base::StringField(s.Exe)},
      {"args", [&s](const base::Json& v, const std::string& p) { return readArgs(v, p, s.Args); }},
      {"resumeArgs",
       [&s](const base::Json& v, const std::string& p) { return readArgs(v, p, s.ResumeArgs); }},
      {"models",
       [&s](const base::Json& v, const std::string& p) { return readModels(v, p, s.Models); }},
      {"defaultModel", base::StringField(s.DefaultModel)},
      {"env", base::StringsField(s.Env)},
      {"stripEnv", base::StringsField(s.StripEnv)},
      {"api", objectField([&s](const base::Json& v, const std::string& p) {
         return base::ReadFields(v, p,
                                 {{"wire", base::StringField(s.API.Wire)},
                                  {"baseURL", base::StringField(s.API.BaseURL)},
                                  {"keyEnv", base::StringsField(s.API.KeyEnv)}});
       })},
      {"acp", objectField([&s](const base::Json& v, const std::string& p) {
         return base::ReadFields(v, p,
                                 {{"adapter", base::StringField(s.ACP.Adapter)},
                                  {"auth", base::StringField(s.ACP.Auth)},
                                  {"login", base::StringField(s.ACP.Login)},
                                  {"passEnv", base::StringsField(s.ACP.PassEnv)},
                                  {"mcp", base::BoolField(s.ACP.MCP)}});
       })},
      {"caps", objectField([&s](const base::Json& v, const std::string& p) {
         return base::ReadFields(v, p,
                                 {{"hooks", base::BoolField(s.Caps.Hooks)},
                                  {"resume", base::BoolField(s.Caps.Resume)},
                                  {"transcript", base::BoolField(s.Caps.Transcript)},
                                  {"trust", base::BoolField(s.Caps.Trust)},
                                  {"context", base::StringField(s.Caps.Context)},
                                  {"textWake", base::BoolField(s.Caps.TextWake)}});
       })},
      {"patterns", objectField([&s](const base::Json& v, const std::string& p) {
         return base::ReadFields(v, p,
                                 {{"waiting", base::StringsField(s.Patterns.Waiting)},
                                  {"idle", base::StringsField(s.Patterns.Idle)}});
       })},
      {"wake", [&s](const base::Json& v, const std::string& p) { return readWake(v, p, s.Wake); }},
      {"install", base::StringField(s.Install)},
      {"noDashDash", base::BoolField(s.NoDashDash)},
      {"hidden", base::BoolField(s.Hidden)},
  };
}

// Writers: members are added only when not empty.
void put(base::Json& o, const char* key, const std::string& v) {
  // An empty string is written as no key at all, so the output does not tell empty from absent.
  if (!v.empty()) o[key] = v;
}
// False is left out, so it reads back as false only into a Spec where the flag is not already
// true. Pass text as a std::string: a bare string literal would pick this overload, because a
// pointer converts to bool before a class type is considered.
void put(base::Json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
void put(base::Json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
// Lets callers build a nested array or object first and hand it over without asking whether
// anything went into it.
void put(base::Json& o, const char* key, base::Json v) {
  if (!v.empty()) o[key] = std::move(v);
}

// The recursion ends at an argument without children: the empty array it gets back is dropped by
// put, so no "args" key appears. An argument with nothing set is still written, as an empty
// object, which keeps the number of elements.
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

// entry is laid over what spec already holds, so a caller may pass a filled record to change or a
// default one to read afresh. The path starts empty because entry is the outermost value.
std::optional<ValueError> readSpec(const base::Json& entry, Spec& spec,
                                   std::set<std::string>* given) {
  return base::ReadFields(entry, "", specFields(spec), given);
}

base::Json specJson(const Spec& s) {
  base::Json o = base::Json::object();
  // Written even when empty, unlike the members that go through put.
  o["id"] = s.ID;
  o["name"] = s.Name;
  put(o, "runner", s.Runner);
  put(o, "exe", s.Exe);
  put(o, "args", argsJson(s.Args));
  put(o, "resumeArgs", argsJson(s.ResumeArgs));
  base::Json models = base::Json::array();
  for (const Model& m : s.Models) {
    base::Json mo = base::Json::object();
    // An empty model id has a meaning, that the agent's own setting decides, so it is written out
    // too.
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
  // With only Resume set this becomes {"resume":true}; with nothing set the object stays empty and
  // the "caps" key is left out.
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
    // Assigned directly because put would drop an empty object: a rule with only default values
    // must be written as {}, or it would read back as no rule.
    o["wake"] = std::move(wake);
  }
  put(o, "install", s.Install);
  put(o, "noDashDash", s.NoDashDash);
  put(o, "hidden", s.Hidden);
  return o;
}

// Built once, on the first call, from a throwaway Spec that serves only to obtain the table; the
// names are copied out before it goes. They are in lower case ("resumeArgs" becomes "resumeargs"),
// so a key must be lowered before it is looked up.
const std::set<std::string>& specFieldNames() {
  static const std::set<std::string> names = [] {
    Spec s;
    std::set<std::string> out;
    for (const base::JsonField& f : specFields(s)) out.insert(base::utf8::ToLower(f.Name));
    return out;
  }();
  return names;
}

// Kept by hand in lower case, and has to match the keys that specFields reads inside "api"; a key
// added there must be added here as well.
const std::set<std::string>& apiFieldNames() {
  static const std::set<std::string> names = {"wire", "baseurl", "keyenv"};
  return names;
}

}  // namespace quillmoor::agent
