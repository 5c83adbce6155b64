/*
 * Reads and writes a project's tabs and split trees as one JSON file. Reading goes from the root's
 * hash to a path, then through decodeLayout, migrate and a comparison of the stored root; a file
 * that fails to decode or migrate is set aside and reported as no layout. Saving stamps the
 * version and root, encodes the whole state, and only then touches the disk. The two directions
 * must agree on defaults: what the encoders leave out has to be what the decoders leave in a fresh
 * record.
 */
#include "store/layout.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "store/json_form.h"
#include "store/store.h"

namespace quillmoor::store {
namespace {

using base::Json;

std::string what(std::string_view normalizedRoot) {
  return fmt::format("the saved layout for {}", normalizedRoot);
}

bool decodeDouble(const Json& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // A number beyond the range of a double does not fit the field.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// A missing key keeps the Pane's default, so files without the newer keys still decode. One value
// of the wrong type, such as "cols": "80", fails the pane, and through decodeNode, decodeTab and
// decodeLayout the whole file.
bool decodePane(const Json& v, Pane& p) {
  using form::field;
  return form::decodeObject(v, {{"id", field(p.ID)},
                                {"kind", field(p.Kind)},
                                {"cwd", field(p.Cwd)},
                                {"name", field(p.Name)},
                                {"agent", field(p.Agent)},
                                {"model", field(p.Model)},
                                {"routed", field(p.Routed)},
                                {"routedFrom", field(p.RoutedFrom)},
                                {"routedFromAgent", field(p.RoutedFromAgent)},
                                {"task", field(p.Task)},
                                {"baton", field(p.BatonID)},
                                {"role", field(p.Role)},
                                {"root", field(p.Root)},
                                {"conversation", field(p.Conversation)},
                                {"cols", field(p.Cols)},
                                {"rows", field(p.Rows)},
                                {"parent", field(p.Parent)},
                                {"locked", field(p.Locked)},
                                {"recording", field(p.Recording)},
                                {"transport", field(p.Transport)},
                                {"agentSession", field(p.AgentSession)},
                                {"agentSessionAdapter", field(p.AgentSessionAdapter)},
                                {"autoReview", form::fieldWith([&p](const Json& val) {
                                   // AutoReview has three states, which a plain bool reader could
                                   // not keep apart: null or a missing key means not recorded,
                                   // while false is a recorded choice.
                                   if (val.is_null()) {
                                     p.AutoReview.reset();
                                     return true;
                                   }
                                   bool b = false;
                                   if (!form::decodeBool(val, b)) return false;
                                   p.AutoReview = b;
                                   return true;
                                 })}});
}

// Calls itself for the children, so a tree of any shape is read depth first. Nothing here checks
// that a node is either a leaf or a split; one with both "pane" and "children" keeps both.
bool decodeNode(const Json& v, Node& n) {
  return form::decodeObject(
      v,
      {{"pane", form::fieldWith([&n](const Json& val) {
          if (val.is_null()) {
            n.Pane.reset();
            return true;
          }
          // Decodes into a copy that starts from the pane already held, so keys missing from val
          // keep their values and a refused value leaves n.Pane as it was.
          Pane p = n.Pane.value_or(Pane{});
          if (!decodePane(val, p)) return false;
          n.Pane = std::move(p);
          return true;
        })},
       {"dir", form::field(n.Dir)},
       {"weight", form::fieldWith([&n](const Json& val) { return decodeDouble(val, n.Weight); })},
       {"children", form::fieldWith([&n](const Json& val) {
          if (val.is_null()) {
            n.Children.clear();
            return true;
          }
          if (!val.is_array()) return false;
          // Sized up front so that kids[k] matches val[k], and moved into n only once the last
          // child has decoded. A null child counts as an empty object and gives a default Node.
          std::vector<Node> kids(val.size());
          for (size_t k = 0; k < val.size(); ++k) {
            if (!decodeNode(val[k], kids[k])) return false;
          }
          n.Children = std::move(kids);
          return true;
        })}});
}

bool decodeTab(const Json& v, Tab& t) {
  return form::decodeObject(v, {{"title", form::field(t.Title)},
                                {"focus", form::field(t.Focus)},
                                {"root", form::fieldWith([&t](const Json& val) {
                                   if (val.is_null()) {
                                     t.Root.reset();
                                     return true;
                                   }
                                   // Same approach as for a node's pane: the copy replaces t.Root
                                   // only when the whole tree decodes.
                                   Node n = t.Root.value_or(Node{});
                                   if (!decodeNode(val, n)) return false;
                                   t.Root = std::move(n);
                                   return true;
                                 })},
                                {"named", form::field(t.Named)},
                                {"auto", form::field(t.Auto)}});
}

// JSON has no number for NaN or infinity. The error passes up through encodeNode and encodeLayout,
// so Save fails before it touches the file on disk.
base::Status encodeWeight(double w, Json& out) {
  if (!std::isfinite(w)) {
    return base::Unexpected(base::Errorf("unsupported value: {}", w));
  }
  out = w;
  return base::Ok();
}

// The id, kind and cwd are written even when empty. The other members are left out at their
// default, which decodePane restores by leaving the field alone. A new member needs an entry in
// both functions or it is lost on the next save.
Json encodePane(const Pane& p) {
  Json o = Json::object();
  o["id"] = p.ID;
  o["kind"] = p.Kind;
  o["cwd"] = p.Cwd;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  str("name", p.Name);
  str("agent", p.Agent);
  str("model", p.Model);
  str("routed", p.Routed);
  str("routedFrom", p.RoutedFrom);
  str("routedFromAgent", p.RoutedFromAgent);
  str("task", p.Task);
  str("baton", p.BatonID);
  str("role", p.Role);
  str("root", p.Root);
  str("conversation", p.Conversation);
  if (p.Cols != 0) o["cols"] = p.Cols;
  if (p.Rows != 0) o["rows"] = p.Rows;
  str("parent", p.Parent);
  if (p.Locked) o["locked"] = true;
  if (p.Recording) o["recording"] = true;
  str("transport", p.Transport);
  str("agentSession", p.AgentSession);
  str("agentSessionAdapter", p.AgentSessionAdapter);
  // Tests for presence, not for true: a stored false must be written, or it would read back as not
  // recorded.
  if (p.AutoReview) o["autoReview"] = *p.AutoReview;
  return o;
}

base::Result<Json> encodeNode(const Node& n) {
  Json o = Json::object();
  if (n.Pane) o["pane"] = encodePane(*n.Pane);
  if (!n.Dir.empty()) o["dir"] = n.Dir;
  // A weight of 0 is left out and reads back as 0, the field's default.
  if (n.Weight != 0) {
    Json w;
    if (auto s = encodeWeight(n.Weight, w); !s) return base::Unexpected(s.error());
    o["weight"] = std::move(w);
  }
  if (!n.Children.empty()) {
    Json kids = Json::array();
    for (const auto& c : n.Children) {
      auto k = encodeNode(c);
      if (!k) return k;
      kids.push_back(std::move(*k));
    }
    o["children"] = std::move(kids);
  }
  return o;
}

// Any kind but "shell", an empty one included, becomes "agent". The agent's name is filled in only
// when empty, so a name already in the file survives.
void migratePaneKinds(Node& n) {
  if (n.Pane && n.Pane->Kind != "shell") {
    n.Pane->Kind = "agent";
    if (n.Pane->Agent.empty()) n.Pane->Agent = "claude";
  }
  for (auto& c : n.Children) migratePaneKinds(c);
}

// An error means the path or the read failed. An empty optional means nothing usable: no file, a
// damaged or newer one, or one that belongs to another root. The note flag governs only noteRead;
// a file that does not decode is set aside for Peek as well.
base::Result<std::optional<State>> load(std::string_view root, bool note) {
  auto path = layoutPath(root);
  if (!path) return base::Unexpected(path.error());
  const std::string norm = normalizeRoot(root);

  auto bytes = readState(*path);
  // Success is noted too, as an empty Error, and a missing file's error is passed on before the
  // check below turns it into "no layout".
  if (note) noteRead(*path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<State>();
    return base::Unexpected(base::Errorf("read layout: {}", bytes.error()));
  }

  auto st = decodeLayout(*bytes);
  if (!st) {
    quarantine(*path, what(norm), KeptDamaged);
    return std::optional<State>();
  }
  // Version 3 is kept as newer; 0 or a negative version counts as damaged. A file without
  // "version", or holding just null, decodes to version 0 and ends here.
  if (!migrate(*st)) {
    quarantine(*path, what(norm), st->Version > kLayoutVersion ? KeptNewer : KeptDamaged);
    return std::optional<State>();
  }
  // Another project's file under this name (a hash collision) is left alone;
  // this project's next save takes the name over.
  if (!st->Root.empty() && !sameRoot(st->Root, norm)) return std::optional<State>();
  // A file with no stored root also gets this far, matched by its name alone.
  return st;
}

}  // namespace

// The result names files on disk, so a change to it would leave existing layouts unfound. The
// bytes are taken as unsigned because a signed 0xE9 would widen to a negative number and flip the
// upper bits of h. The multiplication wraps modulo 2^64, and the padding keeps the name at 16
// digits when the hash starts with zeros.
std::string hashString(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

// Spellings of a root that normalise to the same text share one file.
std::string hashRoot(std::string_view root) { return hashString(normalizeRoot(root)); }

base::Result<std::string> layoutPath(std::string_view root) {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  return base::JoinPath(*dir, fmt::format("layout-{}.json", hashRoot(root)));
}

// Version 1 jumps straight to kLayoutVersion. If that constant is raised, version 2 files are
// refused until a step for them is added here.
bool migrate(State& st) {
  if (st.Version == 1) {
    for (auto& t : st.Tabs) {
      if (t.Root) migratePaneKinds(*t.Root);
    }
    st.Version = kLayoutVersion;
    return true;
  }
  return st.Version == kLayoutVersion;
}

// Checks form only: the version and the root are left for load to judge. Text that does not parse
// and a field of the wrong type both give none.
std::optional<State> decodeLayout(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  State st;
  const bool ok = form::decodeObject(*v, {{"version", form::field(st.Version)},
                                          {"tabs", form::fieldWith([&st](const Json& val) {
                                             if (val.is_null()) {
                                               st.Tabs.clear();
                                               return true;
                                             }
                                             if (!val.is_array()) return false;
                                             std::vector<Tab> tabs(val.size());
                                             for (size_t k = 0; k < val.size(); ++k) {
                                               if (!decodeTab(val[k], tabs[k])) return false;
                                             }
                                             st.Tabs = std::move(tabs);
                                             return true;
                                           })},
                                          {"active", form::field(st.Active)},
                                          {"root", form::field(st.Root)},
                                          {"handNames", form::field(st.HandNames)}});
  if (!ok) return std::nullopt;
  return st;
}

base::Result<std::string> encodeLayout(const State& st) {
  Json o = Json::object();
  o["version"] = st.Version;
  // No tabs is written as null, not as an empty array; decodeLayout reads either as an empty list.
  if (st.Tabs.empty()) {
    o["tabs"] = nullptr;
  } else {
    Json tabs = Json::array();
    for (const auto& t : st.Tabs) {
      Json to = Json::object();
      if (!t.Title.empty()) to["title"] = t.Title;
      if (!t.Focus.empty()) to["focus"] = t.Focus;
      if (t.Root) {
        auto n = encodeNode(*t.Root);
        if (!n) return base::Unexpected(n.error());
        to["root"] = std::move(*n);
      } else {
        to["root"] = nullptr;
      }
      if (t.Named) to["named"] = true;
      if (!t.Auto.empty()) to["auto"] = t.Auto;
      tabs.push_back(std::move(to));
    }
    o["tabs"] = std::move(tabs);
  }
  // Written even when 0, unlike the optional members after it.
  o["active"] = st.Active;
  if (!st.Root.empty()) o["root"] = st.Root;
  if (st.HandNames) o["handNames"] = true;
  return base::Marshal(o);
}

base::Result<std::optional<State>> Load(std::string_view root) { return load(root, true); }

base::Result<std::optional<State>> Peek(std::string_view root) { return load(root, false); }

// Changes the caller's state, and the new Version and Root stay even if a later step fails.
// Version is overwritten without migrating, so the panes must already have their version 2 kinds,
// as those from Load do.
base::Status Save(std::string_view root, State& state) {
  auto path = layoutPath(root);
  if (!path) return base::Unexpected(path.error());
  state.Version = kLayoutVersion;
  state.Root = normalizeRoot(root);
  auto bytes = encodeLayout(state);
  if (!bytes) return base::Unexpected(base::Errorf("encode layout: {}", bytes.error()));
  // Must come before the write, which would replace a file that an earlier Load could not read. If
  // it fails, nothing is written.
  if (auto s = keepUnread(*path, what(state.Root)); !s) {
    return base::Unexpected(base::Errorf("write layout: {}", s.error()));
  }
  if (auto s = writeAtomic(*path, *bytes); !s) {
    return base::Unexpected(base::Errorf("write layout: {}", s.error()));
  }
  return base::Ok();
}

}  // namespace quillmoor::store
