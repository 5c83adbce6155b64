// The structured-pane drawer feed.

#include "server/structured_feed.h"

#include <set>

#include "base/json.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/desk_impl.h"
#include "team/text.h"

namespace quillmoor::server {

namespace {

using base::Json;

// At most the 50 newest entries are encoded; the byte limit below may then drop more of them.
constexpr size_t kDrawerEntries = 50;
constexpr size_t kDrawerBytes = 131072;
// Counts distinct panes rather than windows, so several windows on one pane use up one place.
constexpr size_t kMaxWatched = 16;

// Kept among the hub's parts by InstallStructuredCommands and read back by lookupOf.
struct StructuredDeps {
  StructuredLookup lookup;
};

// Control characters but line feed and tab removed, invalid UTF-8 as U+FFFD,
// cut at n bytes on a character start.
std::string clipStructured(std::string_view s, size_t n, bool* cut) {
  // Made valid first, so that the loop below steps over whole characters.
  std::string valid = base::utf8::ToValid(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t k = 1;
    const auto c = static_cast<unsigned char>(valid[i]);
    // An ASCII byte is its own character and leaves k at 1; for a longer one Decode sets k to its
    // length in bytes.
    const char32_t r =
        c < 0x80 ? char32_t(c) : base::utf8::Decode(std::string_view(valid).substr(i), &k);
    const bool control = (r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7F && r <= 0x9F);
    if (!control) out.append(valid, i, k);
    i += k;
  }
  // Measured after the removal, so dropped control characters do not count towards n. The flag is
  // set on a cut and otherwise left alone, which lets a caller gather several calls in one flag.
  if (out.size() <= n) return out;
  *cut = true;
  return std::string(base::utf8::CutBytes(out, n));
}

// Makes one line of s before clipping: CRLF becomes one space, and a lone CR, LF or tab one space
// each, so "a\r\nb" gives "a b" and "a\n\nb" keeps two spaces. This has to come before
// clipStructured, which would delete the CR and keep the LF.
std::string clipLine(std::string_view s, size_t n, bool* cut) {
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      t += ' ';
      ++i;
    } else if (s[i] == '\n' || s[i] == '\r' || s[i] == '\t') {
      t += ' ';
    } else {
      t += s[i];
    }
  }
  return clipStructured(t, n, cut);
}

// Works on its own copy of the entry, shortening the fields in place before EntryJSON encodes
// them, so the view keeps the full text.
Json entryOf(session::transcript::Entry e) {
  bool cut = false;
  for (std::string* f :
       {&e.ID, &e.Kind, &e.Ts, &e.Name, &e.Label, &e.Status, &e.Summary, &e.MediaType}) {
    *f = clipLine(*f, 1024, &cut);
  }
  // Kept apart from cut: a shortened Text or Markdown also sets HasDetail, while a shortened label
  // or description just marks the entry as clipped.
  bool long_text = false;
  e.Text = clipStructured(e.Text, 4096, &long_text);
  e.Markdown = clipStructured(e.Markdown, 4096, &long_text);
  if (long_text) e.HasDetail = true;
  e.Description = clipStructured(e.Description, 1024, &cut);
  // The drawer carries neither diff nor report. Emptying them sets both marks, even when they were
  // short.
  if (!e.Diff.empty() || !e.Report.empty()) {
    e.Diff.clear();
    e.Report.clear();
    e.HasDetail = true;
    cut = true;
  }
  Json j = session::transcript::EntryJSON(e);
  if (cut || long_text) j["clipped"] = true;
  return j;
}

// Builds the message without its entries, which BuildStructured fits into the bytes left over.
// Empty optional fields are left out rather than sent as empty strings.
Json drawer(const std::string& pane, const StructuredView& v, const std::string& req) {
  Json m = Json::object();
  m["type"] = "structured";
  if (!req.empty()) m["req"] = req;
  m["id"] = pane;
  m["kind"] = "structured";
  if (!v.Phase.empty()) m["phase"] = v.Phase;
  if (!v.Status.empty()) m["status"] = v.Status;
  // Cuts in the activity, setup and plan texts are not reported to the window, unlike those in
  // entries and in the card.
  bool ignored = false;
  if (auto a = clipLine(v.Activity, 1024, &ignored); !a.empty()) m["activity"] = a;
  if (v.Queued != 0) m["queued"] = v.Queued;
  if (auto e = team::CleanLine(v.Err, 200); !e.empty()) m["err"] = e;
  if (v.Setup) {
    Json s = Json::object();
    s["kind"] = v.Setup->Kind;
    if (auto t = clipLine(v.Setup->Message, 300, &ignored); !t.empty()) s["message"] = t;
    if (auto t = clipLine(v.Setup->Fix, 300, &ignored); !t.empty()) s["fix"] = t;
    m["setup"] = s;
  }
  // An empty list holds the place of the entries until BuildStructured replaces it.
  m["entries"] = Json::array();
  Json plan = Json::array();
  // Plan rows after the first 100 are left out without a mark.
  for (size_t i = 0; i < v.Plan.size() && i < 100; ++i) {
    Json r = Json::object();
    r["content"] = clipLine(v.Plan[i].Content, 200, &ignored);
    if (auto t = clipLine(v.Plan[i].Priority, 40, &ignored); !t.empty()) r["priority"] = t;
    if (auto t = clipLine(v.Plan[i].Status, 40, &ignored); !t.empty()) r["status"] = t;
    plan.push_back(std::move(r));
  }
  m["plan"] = std::move(plan);
  if (v.Card) {
    // One flag for the whole card: a cut in any of its strings, the options' included, marks the
    // card as clipped.
    bool cut = false;
    Json c = Json::object();
    c["seq"] = v.Card->Seq;
    c["requestId"] = clipLine(v.Card->RequestID, 300, &cut);
    auto opt = [&](const char* key, const std::string& val, size_t n) {
      if (auto t = clipLine(val, n, &cut); !t.empty()) c[key] = t;
    };
    opt("tool", v.Card->Tool, 300);
    opt("kind", v.Card->Kind, 300);
    opt("summary", v.Card->Summary, 300);
    opt("file", v.Card->File, 300);
    opt("command", v.Card->Command, 500);
    Json options = Json::array();
    for (const auto& o : v.Card->Options) {
      Json oj = Json::object();
      oj["id"] = clipLine(o.ID, 100, &cut);
      oj["name"] = clipLine(o.Name, 100, &cut);
      oj["kind"] = clipLine(o.Kind, 100, &cut);
      options.push_back(std::move(oj));
    }
    c["options"] = std::move(options);
    if (cut) c["clipped"] = true;
    m["card"] = std::move(c);
  }
  // The numbers used and size are sent even when zero; cost and currency only when they are set.
  Json usage = Json::object();
  usage["used"] = v.Used;
  usage["size"] = v.Size;
  if (v.Cost != 0) usage["cost"] = v.Cost;
  if (!v.Currency.empty()) usage["currency"] = v.Currency;
  m["usage"] = std::move(usage);
  return m;
}

// Has the shape of an empty drawer plus the gone mark. PushStructured sends it when a watched pane
// no longer has a structured runtime.
std::string goneFrame(const std::string& pane) {
  Json m = Json::object();
  m["type"] = "structured";
  m["id"] = pane;
  m["kind"] = "structured";
  m["gone"] = true;
  m["entries"] = Json::array();
  m["plan"] = Json::array();
  Json usage = Json::object();
  usage["used"] = 0;
  usage["size"] = 0;
  m["usage"] = std::move(usage);
  return base::MarshalCompact(m);
}

// Null when no lookup was installed, when the installed function is empty, or when the pane has no
// structured runtime. Call it on the command loop, as the lookup requires.
std::shared_ptr<StructuredPane> lookupOf(ControlHub& hub, const std::string& pane) {
  auto deps = hub.parts().Of<const StructuredDeps>();
  return deps && deps->lookup ? deps->lookup(pane) : nullptr;
}

constexpr std::string_view kNotStructured = "That pane is not a structured pane";

// Handles all five commands. Snapshot and detail build their answer on the loop while this thread
// waits, then send it from here. Watch, unwatch and cancel are posted to the loop and answered, if
// at all, from there, after this function may have returned.
void structuredCommand(CommandContext& ctx, const Command& c) {
  if (RefuseRelay(ctx.hub, *ctx.window, c.req, c.cmd)) return;
  ControlHub* hub = &ctx.hub;
  // The posted steps may outlive ctx, so they capture this shared pointer, the hub pointer and a
  // copy of the command.
  std::shared_ptr<ControlClient> window = ctx.window;
  if (c.cmd == "structuredSnapshot" || c.cmd == "structuredDetail") {
    auto frame = ctx.loop.Ask<std::string>([hub, c]() -> std::string {
      auto sp = lookupOf(*hub, c.id);
      if (!sp) return TeamRefusal(c.req, c.cmd, kNotStructured);
      const StructuredView v = sp->View();
      if (c.cmd == "structuredSnapshot") return BuildStructured(c.id, v, c.req);
      // Points into v.Entries, so v must stay in scope until the reply is built.
      const session::transcript::Entry* found = nullptr;
      for (const auto& e : v.Entries) {
        if (e.ID == c.entry) {
          found = &e;
          break;
        }
      }
      if (!found) return TeamRefusal(c.req, c.cmd, "That entry is not there");
      // The fallback text from the entry itself: Markdown for a reply, Text for a notice or
      // prompt, nothing for other kinds.
      std::string text = found->Kind == "reply"                                 ? found->Markdown
                         : (found->Kind == "notice" || found->Kind == "prompt") ? found->Text
                                                                                : std::string();
      std::string diff = found->Diff;
      bool omitted = false;
      // Non-empty parts of the stored detail replace the fallbacks. Entries or Data in it are not
      // sent; the omitted mark tells the window so.
      if (auto d = sp->EntryDetail(c.entry)) {
        omitted = !d->Entries.empty() || !d->Data.empty();
        if (!d->Text.empty()) text = d->Text;
        if (!d->Diff.empty()) diff = d->Diff;
      }
      bool cut = false;
      Json m = Json::object();
      m["type"] = "structuredDetail";
      if (!c.req.empty()) m["req"] = c.req;
      m["id"] = c.id;
      m["entry"] = c.entry;
      // Text and diff each have a limit of 65536 bytes of their own but share the clipped mark.
      if (auto t = clipStructured(text, 65536, &cut); !t.empty()) m["text"] = t;
      if (auto t = clipStructured(diff, 65536, &cut); !t.empty()) m["diff"] = t;
      if (cut) m["clipped"] = true;
      if (omitted) m["omitted"] = true;
      return base::MarshalCompact(m);
    });
    // No frame comes back if the loop has ended or the step threw; nothing is sent then.
    if (frame && !frame->empty()) ctx.hub.Send(*window, *frame);
    return;
  }
  if (c.cmd == "structuredUnwatch") {
    // Cleared on the loop, where watching and pushing also use these marks. The window gets no
    // reply.
    ctx.hub.Post([window] {
      window->feeds().struct_id.clear();
      window->feeds().struct_sent.clear();
    });
    return;
  }
  if (c.cmd == "structuredCancel") {
    ctx.hub.Post([hub, window, c] {
      auto sp = lookupOf(*hub, c.id);
      if (!sp) {
        hub->Send(*window, TeamRefusal(c.req, c.cmd, kNotStructured));
        return;
      }
      auto st = sp->CancelTurn();
      if (st) {
        Json m = Json::object();
        m["type"] = "teamResult";
        if (!c.req.empty()) m["req"] = c.req;
        m["op"] = "structuredCancel";
        m["ok"] = true;
        hub->Send(*window, base::MarshalCompact(m));
      } else if (base::Is(st.error(), kErrNothingRunning)) {
        hub->Send(*window, TeamRefusal(c.req, c.cmd, "That pane has nothing running to stop"));
      } else {
        hub->Send(*window, TeamRefusal(c.req, c.cmd,
                                       "The turn could not be stopped: " +
                                           cleanForNotice(st.error().Text())));
      }
    });
    return;
  }
  if (c.cmd != "structuredWatch") return;
  ctx.hub.Post([hub, window, c] {
    auto& marks = window->feeds();
    auto sp = lookupOf(*hub, c.id);
    if (!sp) {
      // A refused watch also ends the one the window had before.
      marks.struct_id.clear();
      marks.struct_sent.clear();
      hub->Send(*window, TeamRefusal(c.req, c.cmd, kNotStructured));
      return;
    }
    // The window's own earlier watch is not counted, since this one replaces it. With 16 other
    // panes watched, a new pane makes 17 and is refused, while joining one of those 16 is allowed.
    std::set<std::string> watched{c.id};
    for (const auto& w : hub->ListClients(true)) {
      if (w != window && !w->feeds().struct_id.empty()) watched.insert(w->feeds().struct_id);
    }
    if (watched.size() > kMaxWatched) {
      marks.struct_id.clear();
      marks.struct_sent.clear();
      hub->Send(*window, TeamRefusal(c.req, c.cmd,
                                     "Too many structured panes are being watched. Stop "
                                     "watching one first"));
      return;
    }
    const StructuredView v = sp->View();
    // Built without req because PushStructured compares frames without one; with the req in it,
    // the next push would always look like a change.
    const std::string kept = BuildStructured(c.id, v, "");
    marks.struct_id = c.id;
    // Left empty if the send fails, so the next push sends the drawer again.
    marks.struct_sent.clear();
    if (hub->Send(*window, BuildStructured(c.id, v, c.req))) marks.struct_sent = kept;
  });
}

}  // namespace

// Encodes the newest entries, drops the oldest until the estimated size fits, and reports in
// "older" how many were left out.
std::string BuildStructured(const std::string& pane, const StructuredView& v,
                            const std::string& req) {
  Json m = drawer(pane, v, req);
  const size_t first = v.Entries.size() > kDrawerEntries ? v.Entries.size() - kDrawerEntries : 0;
  std::vector<Json> entries;
  std::vector<size_t> sizes;
  for (size_t i = first; i < v.Entries.size(); ++i) {
    entries.push_back(entryOf(v.Entries[i]));
    // One byte more for the comma between entries.
    sizes.push_back(base::MarshalCompact(entries.back()).size() + 1);
  }
  // Measures the message with "older" at its largest possible value, so the real count cannot take
  // more digits than were reckoned.
  Json probe = m;
  probe["older"] = v.Entries.size();
  size_t total = base::MarshalCompact(probe).size();
  for (size_t s : sizes) total += s;
  // Counts the entries dropped from the old end. With a total of 140000 and a first entry of
  // 10000, one drop gives 130000, which is within 131072, and the loop stops.
  size_t drop = 0;
  while (drop < entries.size() && total > kDrawerBytes) total -= sizes[drop++];
  Json list = Json::array();
  for (size_t i = drop; i < entries.size(); ++i) list.push_back(std::move(entries[i]));
  m["entries"] = std::move(list);
  // Covers both the entries before first and those dropped for size: of 61 entries with 50 encoded
  // and 3 dropped, 14 are older.
  const size_t older = v.Entries.size() - (entries.size() - drop);
  if (older != 0) {
    // "older" goes right after "entries".
    Json ordered = Json::object();
    // Copies the keys in their order, as assigning "older" to m would not put it at this place.
    for (auto it = m.begin(); it != m.end(); ++it) {
      ordered[it.key()] = it.value();
      if (it.key() == "entries") ordered["older"] = older;
    }
    m = std::move(ordered);
  }
  return base::MarshalCompact(m);
}

void InstallStructuredCommands(ControlHub& hub, StructuredLookup lookup) {
  hub.parts().Set(std::make_shared<const StructuredDeps>(StructuredDeps{std::move(lookup)}));
  std::vector<CommandEntry> entries;
  for (std::string_view name : {"structuredSnapshot", "structuredWatch", "structuredUnwatch",
                                "structuredDetail", "structuredCancel"}) {
    entries.push_back({.name = name,
                       .runs = Runs::kReader,
                       .relay = relay::kFullDevices,
                       .handler = structuredCommand});
  }
  hub.AddCommands(std::move(entries));
}

// Compares each watched pane's fresh frame with the one the window last received and sends it when
// they differ.
void PushStructured(ControlHub& hub) {
  auto windows = hub.ListClients(true);
  // One frame per pane, shared by the windows watching it, so the drawer is built once per push.
  std::map<std::string, std::string> built;
  for (const auto& w : windows) {
    auto& marks = w->feeds();
    if (marks.struct_id.empty()) continue;
    auto it = built.find(marks.struct_id);
    bool gone = false;
    if (it == built.end()) {
      auto sp = lookupOf(hub, marks.struct_id);
      gone = sp == nullptr;
      it = built
               .emplace(marks.struct_id, sp ? BuildStructured(marks.struct_id, sp->View(), "")
                                            : goneFrame(marks.struct_id))
               .first;
    } else {
      // The stored frame does not say whether the pane was gone, so the lookup is repeated.
      gone = lookupOf(hub, marks.struct_id) == nullptr;
    }
    if (it->second == marks.struct_sent) continue;
    // The marks change only after a successful send; otherwise the next push tries again.
    if (hub.Send(*w, it->second)) {
      marks.struct_sent = it->second;
      // Clearing the pane id ends the watch, so the gone frame is not sent again.
      if (gone) {
        marks.struct_id.clear();
        marks.struct_sent.clear();
      }
    }
  }
}

}  // namespace quillmoor::server
