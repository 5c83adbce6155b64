/*
 * Answers a window's pane commands: details of a pane, a search over panes, sending text,
 * attaching a picture and answering a permission card. InstallPaneCommands puts one shared set of
 * hooks into the hub's parts and registers the handlers; each handler fetches the hooks again when
 * its command arrives. Handlers first make the checks that need no workspace state, then call the
 * hooks in a closure on the loop. Work that may be slow goes through SpawnFor, away from the loop.
 * The functions at the end only turn values into labels, rows, matches and JSON, and touch neither
 * hub nor loop.
 */
#include "server/paneinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "server/pictures.h"
#include "server/waiting.h"

namespace quillmoor::server {

using base::Json;

namespace {

std::string compact(const Json& j) { return base::Marshal(j, {.indent = ""}); }

// A pid of zero or less means there is no process and gives an empty text, which shows as an empty
// row and is passed over by the search.
std::string pidText(int64_t pid) { return pid > 0 ? std::to_string(pid) : ""; }

// Details carry notes and search matches do not. An empty note is left out of the object, while an
// empty value is kept.
Json fieldsJSON(const std::vector<PaneInfoField>& fields, bool with_notes) {
  Json list = Json::array();
  for (const auto& f : fields) {
    Json jf = Json::object();
    jf["label"] = f.label;
    jf["value"] = f.value;
    if (with_notes && !f.note.empty()) jf["note"] = f.note;
    list.push_back(std::move(jf));
  }
  return list;
}

// Without a project_name hook, or when it returns an empty name, the label falls back to the
// folder's own name: /work/proj gives proj.
std::string labelFor(const PaneCommandDeps& deps, const std::string& root) {
  return projectLabel(root, deps.project_name ? deps.project_name(root) : "");
}

// ---- The commands ----

void paneInfoCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  auto w = ctx.window;
  if (w->remote()) {
    hub.Notify(*w, kPaneInfoRelayRefusal, true);
    return;
  }
  auto deps = hub.parts().Of<const PaneCommandDeps>();
  if (!deps || !deps->details) return;
  ctx.loop.Post([&hub, w, deps, id = c.id] {
    std::string pane = id;
    // An empty id means the focused pane. If there is none, or no focused hook, pane stays empty
    // and the window is told that the pane is gone.
    if (pane.empty() && deps->focused) pane = deps->focused();
    auto d = pane.empty() ? std::nullopt : deps->details(pane);
    if (!d) {
      hub.Notify(*w, kPaneGone, true);
      return;
    }
    std::string label = labelFor(*deps, d->Root);
    // The hook hands back a function that does the search later, or null when there is nothing to
    // look for; in that case the details are complete and go out from the loop.
    auto find = deps->paths ? deps->paths(pane) : nullptr;
    if (!find) {
      hub.Send(*w, PaneInfoJSON(*d, paneInfoFields(*d, label)));
      return;
    }
    // The paths are found in the agent's store, which may hold anything:
    // never on the loop.
    hub.SpawnFor(w.get(), [&hub, w, d = std::move(*d), label = std::move(label),
                           find = std::move(find)](std::stop_token) mutable {
      // The rows are built after the search, so that the paths it puts into d appear in them. d is
      // this closure's own copy, so no workspace state is touched off the loop.
      find(d);
      hub.Send(*w, PaneInfoJSON(d, paneInfoFields(d, label)));
    });
  });
}

void findPaneCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  auto w = ctx.window;
  if (w->remote()) {
    hub.Notify(*w, kPaneInfoRelayRefusal, true);
    return;
  }
  auto deps = hub.parts().Of<const PaneCommandDeps>();
  if (!deps || !deps->all) return;
  ctx.loop.Post([&hub, w, deps, text = c.text] {
    // One lookup per project, not one per pane.
    std::map<std::string, std::string> labels;
    // An empty query matches every pane, so the window then gets the full list.
    auto items = searchPanes(deps->all(), text, [&](const workspace::PaneDetails& d) {
      // try_emplace adds an empty label and tells whether the root is new, so even a label that
      // turns out empty is looked up only once.
      auto [it, fresh] = labels.try_emplace(d.Root);
      if (fresh) it->second = labelFor(*deps, d.Root);
      return it->second;
    });
    hub.Send(*w, PaneMatchesJSON(text, items));
  });
}

void paneSendCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  auto w = ctx.window;
  if (w->remote()) {
    hub.Notify(*w, kPaneSendRelayRefusal, true);
    return;
  }
  auto deps = hub.parts().Of<const PaneCommandDeps>();
  if (!deps || !deps->send) return;
  ctx.loop.Post([&hub, w, deps, id = c.id, text = c.text, allow = c.allow_shell] {
    // Runs on the loop and gives one reply: a notice with the error text, or the paneSend result.
    auto r = deps->send(id, text, allow);
    if (!r) {
      hub.Notify(*w, r.error().Text(), true);
      return;
    }
    hub.Send(*w, PaneSendJSON(id, *r));
  });
}

void attachImageCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  Loop& loop = ctx.loop;
  auto w = ctx.window;
  // Checked before any work is started, so a flood of pictures costs neither a spawned task nor a
  // lookup. The limit belongs to the window, so one window cannot use up another's allowance.
  if (!w->attach_image_limit().Allow(kPictureBurst, kPictureSpan)) {
    hub.Send(*w, AttachImageResultJSON(c.id, "", "too many pictures attached too quickly"));
    return;
  }
  auto deps = hub.parts().Of<const PaneCommandDeps>();
  hub.SpawnFor(w.get(), [&hub, &loop, w, deps, id = c.id, name = c.name,
                         data = c.data](std::stop_token) {
    hub.GuardFor(w.get(), "attaching a picture", [&] {
      if (id.empty()) return;
      std::optional<bool> open;
      if (deps && deps->exists) {
        // Ask has to be called from outside the loop thread. On the loop it would return nullopt
        // at once, and every pane would be reported as gone.
        open = loop.Ask<bool>([deps, id] { return deps->exists(id); });
      }
      // No exists hook, a loop that closed before answering and an unknown pane all end here, so
      // nothing is saved unless the pane was confirmed open.
      if (!open.value_or(false)) {
        hub.Send(*w, AttachImageResultJSON(id, "", kPaneGone));
        return;
      }
      auto path = saveAttachedImage(id, name, data);
      if (!path) {
        hub.Send(*w, AttachImageResultJSON(id, "", path.error().Text()));
        return;
      }
      hub.Send(*w, AttachImageResultJSON(id, *path, ""));
    });
  });
}

void permissionAnswerCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  auto w = ctx.window;
  PermissionAnswerRequest r{c.req, c.id, c.card_seq, c.request_id, c.option_id};
  // Sends the refusal twice: as the result belonging to this request, and as an error notice. It
  // holds w by value because a copy travels into the posted closure and is used after this handler
  // has returned.
  const auto refuse = [&hub, w](const PermissionAnswerRequest& req, std::string_view text) {
    hub.Send(*w, PermissionAnswerJSON(req, text));
    hub.Notify(*w, text, true);
  };
  if (w->remote()) {
    refuse(r, kPermissionRelayRefusal);
    return;
  }
  if (auto missing = permissionFieldsMissing(r); !missing.empty()) {
    refuse(r, missing);
    return;
  }
  auto deps = hub.parts().Of<const PaneCommandDeps>();
  ctx.loop.Post([&hub, w, deps, r, refuse] {
    std::shared_ptr<StructuredPane> sp;
    if (deps && deps->structured) sp = deps->structured(r.pane);
    // Writes the record of an answer to the print hook, or to standard error when none is set. It
    // captures by reference, which holds only because answerPermission is called within the same
    // closure.
    auto print = [&](const std::string& line) {
      if (deps && deps->print) {
        deps->print(line);
      } else {
        std::fprintf(stderr, "quillmoor: %s\n", line.c_str());
      }
    };
    // sp is null when the pane is not a structured one or there is no hook for it; that comes back
    // as an error text like any other refusal. An empty text means the answer was accepted.
    const std::string err = answerPermission(sp.get(), r, print);
    if (!err.empty()) {
      refuse(r, err);
      return;
    }
    hub.Send(*w, PermissionAnswerJSON(r, ""));
  });
}

}  // namespace

// ---- Installing ----

void InstallPaneCommands(ControlHub& hub, PaneCommandDeps deps) {
  // A command is registered only when the hook it depends on is set. permissionAnswer is always
  // registered, because its handler turns a missing hook into a refusal.
  std::vector<CommandEntry> entries;
  if (deps.details)
    entries.push_back({.name = "paneInfo", .relay = relay::kFullDevices, .handler = paneInfoCmd});
  if (deps.all)
    entries.push_back({.name = "findPane", .relay = relay::kFullDevices, .handler = findPaneCmd});
  if (deps.send)
    entries.push_back({.name = "paneSend", .relay = relay::kFullDevices, .handler = paneSendCmd});
  if (deps.exists)
    entries.push_back(
        {.name = "attachImage", .relay = relay::kFullDevices, .handler = attachImageCmd});
  entries.push_back(
      {.name = "permissionAnswer", .relay = relay::kFullDevices, .handler = permissionAnswerCmd});
  // The hooks are stored before the commands are added, so a command that arrives at once already
  // finds them. The tests on deps above must stay ahead of this move, which empties it.
  hub.parts().Set<const PaneCommandDeps>(std::make_shared<const PaneCommandDeps>(std::move(deps)));
  hub.AddCommands(std::move(entries));
}

// Removes the hooks but not the commands. Later commands find no hooks: paneInfo, findPane and
// paneSend return silently, while attachImage and permissionAnswer still send a refusal.
void UninstallPaneCommands(ControlHub& hub) { hub.parts().Erase<const PaneCommandDeps>(); }

// ---- Answers ----

std::string projectLabel(const std::string& root, const std::string& listed_name) {
  if (!listed_name.empty()) return listed_name;
  return base::BaseName(root);
}

// The order here is the order in which the window receives the rows. Rows with an empty value are
// kept, so a shell outside any branch still has a Branch row; the agent rows are left out for
// shells.
std::vector<PaneInfoField> paneInfoFields(const workspace::PaneDetails& d,
                                          const std::string& project) {
  std::vector<PaneInfoField> f = {
      {"Pane id", d.ID, "What quillmoor commands take, and the pane field in transcript files"},
      {"Pane name", d.Name, ""},
      {"Type", d.Agent ? "Agent" : "Shell", ""},
      {"Project", project, ""},
      {"Project folder", d.Root, ""},
      {"Directory", d.Cwd, "Where the pane runs; a worktree has its own"},
      {"Branch", d.Branch, ""},
      {"Tab", d.Tab, ""},
  };
  if (d.Agent) {
    f.push_back({"Agent", d.AgentID, ""});
    f.push_back({"Model", d.Model, "Empty means the agent's own default"});
    f.push_back({"Role", d.Role,
                 "The role the pane was started in; it sets the briefing the agent was given"});
    f.push_back({"Conversation id", d.Conversation,
                 "The agent's own id for this conversation. It changes after /clear, and the "
                 "first 8 characters are in the transcript file name"});
  }
  f.push_back(
      {"Process id", pidText(d.Pid), "Of the pane's own process, empty once it has exited"});
  f.push_back({"Peer name", d.PeerName,
               "Set by quillmoor peer-name, the name other sessions message this pane by"});
  f.push_back({"Status", d.Status, ""});
  if (d.Agent) {
    f.push_back({"Recording", d.Recording ? "On" : "Off", ""});
    f.push_back(
        {"Transcript file", d.TranscriptPath, "The file being recorded to, or the latest export"});
    f.push_back({"Stored conversation file", d.StoredPath,
                 "Where the agent keeps the conversation itself"});
  }
  return f;
}

std::string PaneInfoJSON(const workspace::PaneDetails& d,
                         const std::vector<PaneInfoField>& fields) {
  Json j = Json::object();
  j["type"] = "paneInfo";
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["fields"] = fieldsJSON(fields, true);
  // Present only for an agent whose conversation cannot be transcribed; a shell never gets it.
  if (d.Agent && !d.Transcribable) j["transcriptOff"] = std::string(kTranscriptOff);
  return compact(j);
}

// Keeps a pane when every word of the query occurs in at least one of its fields, ignoring case.
// Different words may be found in different fields: "sh proj" finds the pane sh in project proj.
// The result keeps the order of panes, without ranking.
std::vector<PaneMatch> searchPanes(
    const std::vector<workspace::PaneDetails>& panes, std::string_view text,
    const std::function<std::string(const workspace::PaneDetails&)>& project_of) {
  const std::vector<std::string> words = base::Fields(base::utf8::ToLower(text));
  std::vector<PaneMatch> out;
  for (const auto& d : panes) {
    const std::string project = project_of(d);
    PaneMatch m{d.ID, d.TabID, d.Root, d.Name, project, d.Tab, {}};
    if (!words.empty()) {
      const std::vector<std::pair<std::string_view, std::string>> fields = {
          {"Name", d.Name},
          {"Project", project},
          {"Tab", d.Tab},
          {"Agent", d.AgentID},
          {"Model", d.Model},
          {"Directory", d.Cwd},
          {"Branch", d.Branch},
          {"Pane id", d.ID},
          {"Conversation id", d.Conversation},
          {"Process id", pidText(d.Pid)},
          {"Peer name", d.PeerName},
      };
      // Runs parallel to fields, index for index: the lowered text is compared, while the original
      // spelling is reported. Lowering once here avoids doing it again for each word.
      std::vector<std::string> lowered;
      lowered.reserve(fields.size());
      for (const auto& [label, value] : fields) lowered.push_back(base::utf8::ToLower(value));
      bool all = true;
      for (const auto& word : words) {
        bool found = false;
        // Goes on after the first hit so that every field holding the word is reported: "proj"
        // lists both Project and Directory for a pane running in /work/proj.
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].second.empty() || lowered[i].find(word) == std::string::npos) continue;
          found = true;
          // Two words found in the same field must list it only once.
          const bool listed = std::any_of(m.matched.begin(), m.matched.end(), [&](const auto& f) {
            return f.label == fields[i].first;
          });
          if (!listed) m.matched.push_back({std::string(fields[i].first), fields[i].second, ""});
        }
        if (!found) {
          all = false;
          break;
        }
      }
      // One word without a hit drops the pane, along with whatever earlier words had matched.
      if (!all) continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string PaneMatchesJSON(std::string_view query, const std::vector<PaneMatch>& items) {
  Json list = Json::array();
  for (const auto& m : items) {
    Json jm = Json::object();
    jm["paneId"] = m.paneId;
    jm["tabId"] = m.tabId;
    jm["root"] = m.root;
    jm["name"] = m.name;
    jm["project"] = m.project;
    jm["tab"] = m.tab;
    // Left out when the query had no words, since nothing was matched then.
    if (!m.matched.empty()) jm["matched"] = fieldsJSON(m.matched, false);
    list.push_back(std::move(jm));
  }
  Json j = Json::object();
  j["type"] = "paneMatches";
  j["query"] = std::string(query);
  j["items"] = std::move(list);
  return compact(j);
}

// queued and shell are always present; waiting and routed appear only when true, so a reader must
// take their absence as false.
std::string PaneSendJSON(const std::string& pane, const PaneSendResult& r) {
  Json j = Json::object();
  j["type"] = "paneSend";
  j["id"] = pane;
  j["queued"] = r.queued;
  j["shell"] = r.shell;
  if (r.waiting) j["waiting"] = true;
  if (r.routed) j["routed"] = true;
  return compact(j);
}

// Callers pass either a path or an error and leave the other empty, and an empty one is left out,
// so the key that is present tells success from failure.
std::string AttachImageResultJSON(const std::string& pane, std::string_view path,
                                  std::string_view error) {
  Json j = Json::object();
  j["type"] = "attachImageResult";
  j["id"] = pane;
  if (!path.empty()) j["path"] = std::string(path);
  if (!error.empty()) j["error"] = std::string(error);
  return compact(j);
}

}  // namespace quillmoor::server
