/*
 * Reads agents.json into a File, writes it back and explains what is wrong in it. Reading goes
 * from readConfig through parseConfig to readFile, which fills the typed fields but keeps list
 * entries, routing and unrecognised members as raw JSON text, so encodeConfig can write them back
 * without understanding them. SetDefaults and SetBaseURL each hold agentsFileMutex across one
 * read, edit and write. The checks of a single agent, such as unknownFields, checkTiers and
 * checkTokens, return notice lines instead of failing, and some of them also normalise the Spec
 * they are given.
 */
#include "agent/agents_file.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/spec_json.h"
#include "agent/url.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/store.h"

namespace quillmoor::agent {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// readFile names these six by index in its call to matchName, so a key added here must be added
// there too.
const char* const kTopKeys[] = {"version", "defaults", "projects", "agents", "roles", "routing"};

// Stands in for a missing or blank file, so that callers can edit and write it like one that was
// read.
File emptyFile() {
  File f;
  f.Version = 1;
  return f;
}

std::string pathIn(const std::string& dir) { return base::JoinPath(dir, kAgentsFile); }

// Nothing but white space: a blank file, read as an empty one.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The typed field a top-level or record member name reads into: exact name
// first, else the first one equal regardless of case; empty for none.
std::string_view matchName(std::string_view key, std::initializer_list<std::string_view> names) {
  // What comes back is the name from the list, not the key's own spelling: "Agents" gives
  // "agents". Callers can therefore compare the result with plain literals.
  for (std::string_view n : names) {
    if (n == key) return n;
  }
  for (std::string_view n : names) {
    if (base::utf8::EqualFold(n, key)) return n;
  }
  return {};
}

// Says that the member at path has a JSON kind its field cannot take. The offset lets explainJSON
// turn the error into a line and column.
ValueError mismatch(const std::string& path, const base::RawMember& item) {
  return ValueError{path, std::string(rawKind(item.raw)),
                    mismatchOffset(item.raw, item.value_begin, item.value_end)};
}

std::optional<ValueError> readStringRaw(const base::RawMember& item, const std::string& path,
                                        std::string& out) {
  // A null leaves out as it was, so after "agent": "a" a second "agent": null still reads as "a".
  if (rawIsNull(item.raw)) return std::nullopt;
  if (rawKind(item.raw) != "string") return mismatch(path, item);
  auto v = base::Parse(item.raw);
  if (v && v->is_string()) out = v->get<std::string>();
  return std::nullopt;
}

// Reads an object of defaults ("agent", "model", "routing") into d.
std::optional<ValueError> readDefaults(const base::RawMember& item, const std::string& path,
                                       Defaults& d) {
  if (rawIsNull(item.raw)) return std::nullopt;
  if (rawKind(item.raw) != "object") return mismatch(path, item);
  // Only the members present are overwritten, so d keeps whatever it held for the others. Members
  // with other names are passed over without an error.
  for (const base::RawMember& m : base::ScanMembers(item.raw, item.value_begin)) {
    std::string_view name = matchName(m.key, {"agent", "model", "routing"});
    if (name == "agent") {
      if (auto e = readStringRaw(m, base::JoinFieldPath(path, name), d.Agent)) return e;
    } else if (name == "model") {
      if (auto e = readStringRaw(m, base::JoinFieldPath(path, name), d.Model)) return e;
    } else if (name == "routing") {
      // Routing is stored as raw text of any kind, unread; null means there is none.
      d.Routing = rawIsNull(m.raw) ? std::nullopt : std::optional<std::string>(m.raw);
    }
  }
  return std::nullopt;
}

// Splits an array into the raw text of its items without looking inside them, so an odd entry does
// not stop the file from being read. Null gives an empty list, and a repeated member replaces the
// earlier list instead of adding to it.
std::optional<ValueError> readRawList(const base::RawMember& item, const std::string& path,
                                      std::vector<std::string>& out) {
  if (rawIsNull(item.raw)) {
    out.clear();
    return std::nullopt;
  }
  if (rawKind(item.raw) != "array") return mismatch(path, item);
  out.clear();
  for (const base::RawMember& e : base::ScanItems(item.raw, item.value_begin))
    out.emplace_back(e.raw);
  return std::nullopt;
}

// Expects content that has already parsed as an object, which parseConfig makes sure of. The first
// member of the wrong kind ends the reading, and f is then only partly filled and must not be
// used.
std::optional<ValueError> readFile(std::string_view content, File& f) {
  for (const base::RawMember& m : base::ScanMembers(content)) {
    std::string_view name = matchName(
        m.key, {kTopKeys[0], kTopKeys[1], kTopKeys[2], kTopKeys[3], kTopKeys[4], kTopKeys[5]});
    if (name == "version") {
      if (rawIsNull(m.raw)) continue;
      if (rawKind(m.raw) != "number") return mismatch("version", m);
      auto v = base::Parse(m.raw);
      // A Json integer without a minus sign, such as 1, counts as unsigned as well as integer, so
      // the two are told apart here. Version has to fit int64_t: 1.5 and 9223372036854775808 both
      // end in the error below.
      if (v && v->is_number_integer() && !v->is_number_unsigned()) {
        f.Version = v->get<int64_t>();
      } else if (v && v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
        f.Version = static_cast<int64_t>(v->get<uint64_t>());
      } else {
        return ValueError{"version", "number " + std::string(m.raw), m.value_end};
      }
    } else if (name == "defaults") {
      if (auto e = readDefaults(m, "defaults", f.Defaults)) return e;
    } else if (name == "projects") {
      if (rawIsNull(m.raw)) {
        f.Projects.clear();
        continue;
      }
      if (rawKind(m.raw) != "object") return mismatch("projects", m);
      for (const base::RawMember& p : base::ScanMembers(m.raw, m.value_begin)) {
        // Each project starts from a fresh Defaults, so a repeated project key replaces the
        // earlier one whole and does not merge with it.
        Defaults d;
        if (auto e = readDefaults(p, "projects." + p.key, d)) return e;
        f.Projects[p.key] = std::move(d);
      }
    } else if (name == "agents") {
      if (auto e = readRawList(m, "agents", f.Agents)) return e;
    } else if (name == "roles") {
      if (auto e = readRawList(m, "roles", f.Roles)) return e;
    } else if (name == "routing") {
      f.Routing = rawIsNull(m.raw) ? std::nullopt : std::optional<std::string>(m.raw);
    }
    // A member whose exact name is not in kTopKeys is kept as raw text, so that it survives the
    // next write of the file.
    bool known = false;
    for (const char* k : kTopKeys) known = known || m.key == k;
    if (!known) f.Extra[m.key] = std::string(m.raw);
  }
  return std::nullopt;
}

// Leaves out what is not set: with only Agent "x" this appends {"agent":"x"}, and with nothing set
// it appends {}. Routing goes through compactRaw unparsed, so typedMembers runs checkRaw on it
// first.
void writeDefaults(std::string& out, const Defaults& d) {
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key, const std::string& raw) {
    if (!first) out += ',';
    first = false;
    out += quoteJSON(key);
    out += ':';
    out += raw;
  };
  if (!d.Agent.empty()) member("agent", quoteJSON(d.Agent));
  if (!d.Model.empty()) member("model", quoteJSON(d.Model));
  if (d.Routing) member("routing", compactRaw(*d.Routing));
  out += '}';
}

// Raw text may have been put into a File by code and not by the parser, so it is parsed once more
// before it is written. One bad piece fails the whole encoding instead of spoiling the file.
base::Status checkRaw(std::string_view raw) {
  auto v = base::Parse(raw);
  if (!v) return base::Unexpected(v.error());
  return base::Ok();
}

// The typed fields of f, compact, in their order.
base::Result<std::vector<std::pair<std::string, std::string>>> typedMembers(const File& f) {
  std::vector<std::pair<std::string, std::string>> out;
  // version and defaults are written even when nothing is set; the other members appear only when
  // they hold something.
  out.emplace_back("version", std::to_string(f.Version));
  for (const auto& raw : {f.Defaults.Routing}) {
    if (raw) {
      if (auto st = checkRaw(*raw); !st) return base::Unexpected(st.error());
    }
  }
  std::string defaults;
  writeDefaults(defaults, f.Defaults);
  out.emplace_back("defaults", defaults);
  if (!f.Projects.empty()) {
    std::string p = "{";
    bool first = true;
    for (const auto& [key, d] : f.Projects) {
      if (d.Routing) {
        if (auto st = checkRaw(*d.Routing); !st) return base::Unexpected(st.error());
      }
      if (!first) p += ',';
      first = false;
      p += quoteJSON(key);
      p += ':';
      writeDefaults(p, d);
    }
    p += '}';
    out.emplace_back("projects", p);
  }
  auto list = [](const std::vector<std::string>& items) -> base::Result<std::string> {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto st = checkRaw(items[i]); !st) return base::Unexpected(st.error());
      if (i > 0) s += ',';
      s += compactRaw(items[i]);
    }
    s += ']';
    return s;
  };
  if (!f.Agents.empty()) {
    auto s = list(f.Agents);
    if (!s) return base::Unexpected(s.error());
    out.emplace_back("agents", *s);
  }
  if (!f.Roles.empty()) {
    auto s = list(f.Roles);
    if (!s) return base::Unexpected(s.error());
    out.emplace_back("roles", *s);
  }
  if (f.Routing) {
    if (auto st = checkRaw(*f.Routing); !st) return base::Unexpected(st.error());
    out.emplace_back("routing", compactRaw(*f.Routing));
  }
  return out;
}

}  // namespace

// One mutex for the whole program, created on first use. It is not recursive, so code that holds
// it must call readConfig and not ReadConfig, which would lock it a second time.
std::mutex& agentsFileMutex() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> ConfigPath() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return pathIn(*dir);
}

base::Result<File> ReadConfig(const std::string& dir) {
  std::lock_guard lock(agentsFileMutex());
  return readConfig(dir);
}

// Takes no lock itself; SetDefaults and SetBaseURL call it with the mutex already held. A missing
// file is not an error and reads as an empty one, while any other failure is passed on with the
// file's name.
base::Result<File> readConfig(const std::string& dir) {
  auto bytes = store::ReadState(pathIn(dir));
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return emptyFile();
    return base::Unexpected(base::Errorf("read {}: {}", kAgentsFile, bytes.error()));
  }
  std::string_view content = *bytes;
  // The mark is removed before parsing, so the offsets in errors count from the first byte after
  // it.
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  return parseConfig(content);
}

// Tells three failures apart for explainJSON: text that is not JSON, JSON that is not an object,
// and an object with a member of the wrong kind. In the last two, Type is set as well as Err.
base::Result<File> parseConfig(std::string_view content) {
  if (blank(content)) return emptyFile();
  DecodeError failure;
  auto parsed = base::Parse(content);
  if (!parsed) {
    failure.Err = parsed.error();
  } else if (!parsed->is_object()) {
    failure.Err = base::Error::New(
        fmt::format("json: cannot unmarshal {} into the file", std::string(rawKind(content))));
    failure.Type = ValueError{"", std::string(rawKind(content)), 0};
  } else {
    File f;
    if (auto e = readFile(content, f)) {
      failure.Type = *e;
      failure.Err =
          base::Error::New(fmt::format("json: cannot unmarshal {} into {}", e->Kind, e->Path));
    } else {
      return f;
    }
  }
  return base::Unexpected(base::Errorf("parse {}: {}", kAgentsFile, explainJSON(content, failure)));
}

std::pair<int, int> lineCol(std::string_view content, size_t offset) {
  size_t p = std::min(content.size(), offset);
  p = p > 0 ? p - 1 : 0;
  int line = 1;
  size_t last_nl = std::string_view::npos;
  for (size_t i = 0; i < p; ++i) {
    if (content[i] == '\n') {
      ++line;
      last_nl = i;
    }
  }
  int col =
      last_nl == std::string_view::npos ? static_cast<int>(p) + 1 : static_cast<int>(p - last_nl);
  return {line, col};
}

// A syntax error comes first because it carries its own offset. The first character then decides
// between a fault in one member, reported with its place, and a file that is not an object at all,
// which gets the advice at the end.
base::Error explainJSON(std::string_view content, const DecodeError& err) {
  if (auto syn = base::AsJSONSyntaxError(err.Err)) {
    auto [line, col] = lineCol(content, syn->offset);
    return base::Errorf("line {}, column {}: {}", line, col, syn->message);
  }
  std::string trimmed = base::TrimSpace(content);
  if (trimmed.starts_with("{")) {
    if (err.Type) {
      auto [line, col] = lineCol(content, err.Type->Offset);
      return base::Error::New(fmt::format("line {}, column {}: {} cannot be {}", line, col,
                                          base::Quote(err.Type->Path), err.Type->Kind));
    }
    return err.Err;
  }
  return base::Error::New(
      "the file should be one object, {\"agents\": [ ... ]}, not a list or a single value");
}

base::Error explainValue(const ValueError& err) {
  if (err.Path.empty()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into an entry", err.Kind));
  }
  return base::Error::New(fmt::format("{} cannot be {}", base::Quote(err.Path), err.Kind));
}

base::Error explainValue(const DecodeError& err) {
  // An empty path means the value as a whole was wrong, so there is no field to name and the plain
  // error is used.
  if (err.Type && !err.Type->Path.empty()) return explainValue(*err.Type);
  return err.Err;
}

std::string marshalUnescaped(const base::Json& value) {
  base::MarshalOptions opts;
  opts.indent.clear();
  opts.escape_html = false;
  return base::Marshal(value, opts);
}

base::Result<std::string> encodeConfig(const File& file) {
  // Works on a copy, so the caller's File keeps its version 0 while the text gets 1.
  File f = file;
  if (f.Version == 0) f.Version = 1;
  auto members = typedMembers(f);
  if (!members) return base::Unexpected(members.error());
  std::string compact;
  if (f.Extra.empty()) {
    compact = "{";
    for (size_t i = 0; i < members->size(); ++i) {
      if (i > 0) compact += ',';
      compact += quoteJSON((*members)[i].first);
      compact += ':';
      compact += (*members)[i].second;
    }
    compact += '}';
  } else {
    std::vector<std::pair<std::string, std::string>> all = *members;
    for (const auto& [key, raw] : f.Extra) {
      if (auto st = checkRaw(raw); !st) return base::Unexpected(st.error());
      // Typed fields win: an extra member with exactly the name of one already in the list is left
      // out, so no name is written twice.
      bool taken =
          std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.first == key; });
      if (!taken) all.emplace_back(key, raw);
    }
    compact = marshalRawMap(all);
  }
  return indentRaw(compact) + "\n";
}

// Takes no lock, so the caller must hold the mutex from its read onwards, or a change made in
// between is lost. The text is complete before WriteAtomic is called, so a File that cannot be
// encoded leaves the old one untouched.
base::Status writeConfig(const std::string& dir, const File& file) {
  auto bytes = encodeConfig(file);
  if (!bytes) return base::Unexpected(base::Errorf("encode {}: {}", kAgentsFile, bytes.error()));
  if (auto st = store::WriteAtomic(pathIn(dir), *bytes); !st) {
    return base::Unexpected(base::Errorf("write {}: {}", kAgentsFile, st.error()));
  }
  return base::Ok();
}

std::string cleanDir(std::string_view dir) { return base::CleanPath(dir); }

base::Status SetDefaults(const std::string& dir, std::string_view project,
                         const Defaults& defaults) {
  std::lock_guard lock(agentsFileMutex());
  auto file = readConfig(dir);
  if (!file) return base::Unexpected(file.error());
  if (project.empty()) {
    // Just Agent and Model are taken over. The routing already in the file stays, and
    // defaults.Routing is not looked at, here or in the project branch.
    file->Defaults.Agent = defaults.Agent;
    file->Defaults.Model = defaults.Model;
    return writeConfig(dir, *file);
  }
  // Several keys may clean to the same directory. They are folded into the one spelled as the
  // caller gave it, and the others are erased.
  const std::string key(project);
  const std::string clean = cleanDir(project);
  std::optional<std::string> routing;
  // Keys are visited in sorted order, so when several carry a routing object
  // the first in that order is kept.
  for (auto it = file->Projects.begin(); it != file->Projects.end();) {
    if (cleanDir(it->first) != clean) {
      ++it;
      continue;
    }
    if (!routing && it->second.Routing) routing = it->second.Routing;
    if (it->first != key) {
      // erase returns the next iterator; stepping on from the erased one would be undefined.
      it = file->Projects.erase(it);
    } else {
      ++it;
    }
  }
  // With no agent, no model and no routing to keep, the project has nothing left to say and its
  // entry goes.
  if (defaults.Agent.empty() && defaults.Model.empty() && !routing) {
    file->Projects.erase(key);
  } else {
    file->Projects[key] = Defaults{defaults.Agent, defaults.Model, routing};
  }
  return writeConfig(dir, *file);
}

// Returns the entry with its "api" address set, or removed when address is empty, and with its
// other members kept as raw text. For {"id":"x","api":{"baseURL":"u"}} and an empty address the
// api object ends up empty and is dropped, leaving just the id.
base::Result<std::string> withBaseURL(std::string_view entry, std::string_view address) {
  auto parsed = base::Parse(entry);
  if (!parsed) return base::Unexpected(parsed.error());
  if (!parsed->is_object()) {
    return base::Unexpected(base::Error::New(
        fmt::format("json: cannot unmarshal {} into an object", base::JSONKind(*parsed))));
  }
  std::vector<std::pair<std::string, std::string>> members;
  std::optional<std::string> api_raw;
  for (const base::RawMember& m : base::ScanMembers(entry)) {
    if (m.key == "api") {
      api_raw = std::string(m.raw);
    } else {
      members.emplace_back(m.key, std::string(m.raw));
    }
  }
  std::vector<std::pair<std::string, std::string>> api;
  // A null "api" counts as absent, and a new object may take its place. Anything else that is not
  // an object is refused, since adding the address would destroy it.
  if (api_raw && !rawIsNull(*api_raw)) {
    if (rawKind(*api_raw) != "object") {
      return base::Unexpected(
          base::Error::New("its \"api\" is not an object, so the address was not written"));
    }
    for (const base::RawMember& m : base::ScanMembers(*api_raw))
      api.emplace_back(m.key, std::string(m.raw));
  }
  bool had = false;
  // Every spelling of the name goes, not just "baseURL", so that no second address is left beside
  // the new one.
  std::erase_if(api, [&](const auto& m) {
    bool is = base::utf8::EqualFold(m.first, "baseURL");
    had = had || is;
    return is;
  });
  // Nothing to remove and nothing to add, so the entry goes back byte for byte, without being
  // marshalled anew.
  if (address.empty() && !had) return std::string(entry);
  if (!address.empty()) api.emplace_back("baseURL", quoteJSON(address));
  // The map form keeps the last of duplicate names, as a reader would.
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& m : members) {
    std::erase_if(kept, [&](const auto& k) { return k.first == m.first; });
    kept.push_back(std::move(m));
  }
  if (!api.empty()) kept.emplace_back("api", marshalRawMap(api));
  return marshalRawMap(kept);
}

base::Status SetBaseURL(const std::string& dir, std::string_view agent_id,
                        std::string_view address_in) {
  const std::string address = base::TrimSpace(address_in);
  // The address is vetted before the lock is taken and the file is read, so a bad one costs
  // nothing and changes nothing.
  if (auto st = CheckBaseURL(address); !st) return st;
  std::lock_guard lock(agentsFileMutex());
  auto file = readConfig(dir);
  if (!file) return base::Unexpected(file.error());
  // Indexes of the entries that carry this id. Entries that do not parse or are not objects are
  // skipped and stay in the file as they are.
  std::vector<size_t> owned;
  for (size_t i = 0; i < file->Agents.size(); ++i) {
    auto v = base::Parse(file->Agents[i]);
    if (!v || !v->is_object()) continue;
    std::string id;
    bool is_string = false;
    for (const base::RawMember& m : base::ScanMembers(file->Agents[i])) {
      if (!base::utf8::EqualFold(m.key, "id")) continue;
      // Every spelling reads into the one id, the last one read wins: the
      // entry is the agent the catalog takes it for.
      auto idv = base::Parse(m.raw);
      is_string = idv && idv->is_string();
      id = is_string ? idv->get<std::string>() : std::string();
    }
    // In {"id":"x","ID":5} the later member is not a string, so is_string ends up false and the
    // entry does not belong to x.
    if (is_string && id == agent_id) owned.push_back(i);
  }
  if (owned.empty()) {
    // Clearing an address that no entry holds is a success without a write. Setting one adds an
    // entry with just the id and the address.
    if (address.empty()) return base::Ok();
    file->Agents.push_back("{\"api\":{\"baseURL\":" + quoteJSON(address) +
                           "},\"id\":" + quoteJSON(agent_id) + "}");
    return writeConfig(dir, *file);
  }
  for (size_t n = 0; n < owned.size(); ++n) {
    // When several entries share the id, the last one gets the address and the earlier ones lose
    // theirs, so one address remains. If an edit fails, the function returns before anything is
    // written.
    const bool last = n + 1 == owned.size();
    auto edited = withBaseURL(file->Agents[owned[n]], last ? std::string_view(address) : "");
    if (!edited) {
      return base::Unexpected(
          base::Errorf("agent {} in {}: {}", base::Quote(agent_id), kAgentsFile, edited.error()));
    }
    file->Agents[owned[n]] = *edited;
  }
  return writeConfig(dir, *file);
}

// An empty address is fine, since it means the address is to be removed. Otherwise it needs the
// scheme http or https, a host, and no name or password.
base::Status CheckBaseURL(std::string_view address) {
  if (address.empty()) return base::Ok();
  if (auto u = parseURL(address);
      u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty()) {
    if (u->HasUser) {
      return base::Unexpected(base::Error::New(
          "the address has a name or password in it; give it without one, and set the key "
          "under API keys\u2026 instead"));
    }
    return base::Ok();
  }
  if (address.find("://") == std::string_view::npos &&
      address.find_first_of(" \t") == std::string_view::npos) {
    auto u = parseURL("http://" + std::string(address));
    if (u && !u->Host.empty()) {
      return base::Unexpected(base::Error::New(fmt::format(
          "{} has no http:// in front: type http://{}", base::Quote(address), address)));
    }
  }
  return base::Unexpected(base::Error::New(
      fmt::format("{} is not an address an endpoint can have: {}", base::Quote(address),
                  "type the whole address, starting http:// or https://, as in "
                  "http://127.0.0.1:11434/v1")));
}

// An entry that does not parse or is not an object gives no lines. Names are compared in lower
// case but quoted as written, and a name that fits the other level gets a hint where it belongs.
std::vector<std::string> unknownFields(std::string_view agent_id, std::string_view entry) {
  std::vector<std::string> lines;
  auto parsed = base::Parse(entry);
  if (!parsed || !parsed->is_object()) return lines;
  const auto& agent_names = specFieldNames();
  const auto& api_names = apiFieldNames();
  // A name given twice is one member, as a map would read it.
  std::map<std::string, std::string_view> members;
  for (const base::RawMember& m : base::ScanMembers(entry)) members[m.key] = m.raw;
  for (const auto& [name, raw] : members) {
    const std::string lower = base::utf8::ToLower(name);
    if (!agent_names.contains(lower) && lower != "switch") {
      if (api_names.contains(lower)) {
        lines.push_back(fmt::format("agent {}: {} belongs inside \"api\"", base::Quote(agent_id),
                                    base::Quote(name)));
      } else {
        lines.push_back(fmt::format("agent {}: {} is not something an agent has",
                                    base::Quote(agent_id), base::Quote(name)));
      }
    }
    if (lower == "api" && rawKind(raw) == "object") {
      std::map<std::string, std::string_view> inner;
      for (const base::RawMember& m : base::ScanMembers(raw)) inner[m.key] = m.raw;
      for (const auto& [iname, iraw] : inner) {
        const std::string ilower = base::utf8::ToLower(iname);
        if (api_names.contains(ilower)) continue;
        if (agent_names.contains(ilower)) {
          lines.push_back(fmt::format("agent {}: {} belongs beside \"api\", not inside it",
                                      base::Quote(agent_id), base::Quote(iname)));
        } else {
          lines.push_back(fmt::format(
              "agent {}: {} in \"api\" is not something an endpoint has; it takes wire, baseURL "
              "and keyEnv",
              base::Quote(agent_id), base::Quote(iname)));
        }
      }
    }
  }
  // Sorting mixes the lines about "api" in with the others, so the order depends on the text alone
  // and not on the level a name was found at.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Stores the trimmed, lower-case form, so " API " becomes "api" and later code can compare
// exactly. An unknown runner is cleared and reported; an empty one is accepted.
std::vector<std::string> checkRunner(Spec& spec) {
  std::string r = base::utf8::ToLower(base::TrimSpace(spec.Runner));
  if (r.empty() || r == kRunnerCLI || r == kRunnerAPI || r == kRunnerACP) {
    spec.Runner = r;
    return {};
  }
  spec.Runner.clear();
  return {fmt::format("agent {}: runner {} is none of \"cli\", \"api\" and \"acp\"",
                      base::Quote(spec.ID), base::Quote(r))};
}

// Normalises every model's tier in place. An unknown one is reported in its original spelling,
// which is why the line is built before the tier is cleared.
std::vector<std::string> checkTiers(Spec& spec) {
  std::vector<std::string> lines;
  for (Model& m : spec.Models) {
    std::string t = base::utf8::ToLower(base::TrimSpace(m.Tier));
    if (t.empty() || t == kTierSmall || t == kTierMid || t == kTierTop) {
      m.Tier = t;
      continue;
    }
    lines.push_back(fmt::format("agent {}: model {} has tier {}; the tiers are small, mid and top",
                                base::Quote(spec.ID), base::Quote(m.ID), base::Quote(m.Tier)));
    m.Tier.clear();
  }
  return lines;
}

namespace {

bool isTokenName(std::string_view n) {
  // An empty name passes too, because an argument without a condition reaches this test as an
  // empty string.
  return n.empty() || n == "session" || n == "model" || n == "settings" || n == "prompt" ||
         n == "cwd" || n == "pane";
}

void walkTokens(const std::vector<Arg>& args, const std::string& agent_id,
                std::vector<std::string>& seen, std::vector<std::string>& lines) {
  // Captures the name between double braces without the blanks around it, so "{{ foo }}" gives
  // "foo". Being static, the pattern is compiled once.
  static const RE2 token(R"(\{\{\s*([^{}]*?)\s*\}\})");
  auto look = [&](const std::string& name) {
    if (isTokenName(name)) return;
    // A wrong name is reported once however often it is used. checkTokens hands the same list to
    // both of its walks, so this holds across Args and ResumeArgs together.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.push_back(name);
    lines.push_back(fmt::format(
        "agent {}: {} is not a token; the tokens are session, model, settings, prompt, cwd and "
        "pane",
        base::Quote(agent_id), base::Quote(name)));
  };
  for (const Arg& a : args) {
    // A condition may be written bare or in braces: "{{model}}" and "model" both come down to
    // model.
    std::string_view cond = a.If;
    while (!cond.empty() && (cond.front() == '{' || cond.front() == '}')) cond.remove_prefix(1);
    while (!cond.empty() && (cond.back() == '{' || cond.back() == '}')) cond.remove_suffix(1);
    look(base::TrimSpace(cond));
    // FindAndConsume moves input past each match, so the loop visits the tokens in Value from left
    // to right and ends when none is left.
    re2::StringPiece input(a.Value);
    std::string name;
    while (RE2::FindAndConsume(&input, token, &name)) look(name);
    walkTokens(a.Args, agent_id, seen, lines);
  }
}

}  // namespace

std::vector<std::string> checkTokens(const Spec& spec) {
  std::vector<std::string> seen, lines;
  walkTokens(spec.Args, spec.ID, seen, lines);
  walkTokens(spec.ResumeArgs, spec.ID, seen, lines);
  return lines;
}

}  // namespace quillmoor::agent
