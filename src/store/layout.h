// A project's saved layout: its tabs, their split trees and the panes in
// them, kept in one file per project, "layout-<16 hex digits>.json" in the
// state directory, named by a hash of the normalised project root.
//
// These records are the file's form only. The live tree with node ids and
// geometry is layout::Node; the workspace converts between the two and applies
// the reading rules the file leaves to it (a weight not above 0 reads as 1, a
// "dir" other than "v" reads as side by side, and so on).
//
//   auto st = store::Load(root);      // read for use: an unreadable file is noted
//   if (st && *st) { ... }            // none: no file, set aside, or another root's
//   store::Save(root, state);         // unchanged content is not written again
//
// Peek reads without noting, for looking up saved tabs and panes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::store {

// The format version Save writes. Version 1 (builds that knew only one agent)
// is migrated on reading; 0 or below is impossible and above 2 is newer.
inline constexpr int kLayoutVersion = 2;

// A pane of a saved tree.
struct Pane {
  std::string ID;    // also the conversation id handed to the agent at start
  std::string Kind;  // "shell" or "agent"
  std::string Cwd;
  std::string Name;
  std::string Agent;
  std::string Model;
  std::string Routed;           // the routing rule that chose the model
  std::string RoutedFrom;       // the model asked for before the rule applied
  std::string RoutedFromAgent;  // the agent asked for, when the rule changed it
  std::string Task;
  std::string BatonID;
  std::string Role;
  std::string Root;          // set only when it differs from the file's root
  std::string Conversation;  // set only when it differs from ID
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string Parent;
  bool Locked = false;
  bool Recording = false;
  std::string Transport;           // "structured" for a structured pane
  // A structured pane's protocol session and the adapter it belongs to.
  std::string AgentSession;
  std::string AgentSessionAdapter;
  std::optional<bool> AutoReview;  // absent in files from before it was kept per pane

  bool operator==(const Pane&) const = default;
};

// A node of a saved tree: a leaf when Pane is present, else a split.
struct Node {
  std::optional<::quillmoor::store::Pane> Pane;
  std::string Dir;  // "h" side by side, "v" stacked
  double Weight = 0;
  std::vector<Node> Children;

  bool operator==(const Node&) const = default;
};

struct Tab {
  std::string Title;
  std::string Focus;  // id of the focused pane
  std::optional<Node> Root;
  bool Named = false;  // the title was given by hand
  std::string Auto;    // the automatic title a hand-named tab carried

  bool operator==(const Tab&) const = default;
};

struct State {
  int64_t Version = 0;
  std::vector<Tab> Tabs;
  int64_t Active = 0;  // index in Tabs of the tab on show
  std::string Root;    // the normalised project root
  bool HandNames = false;

  bool operator==(const State&) const = default;
};

// The saved layout of root, read for use. An unreadable file gives
// "read layout: ..." and is moved aside before the next Save rather than
// written over. None (with no error) when there is nothing usable.
base::Result<std::optional<State>> Load(std::string_view root);
// As Load, without noting a failed read.
base::Result<std::optional<State>> Peek(std::string_view root);
// Writes the layout of root; sets state.Version to 2 and state.Root to the
// normalised root first.
base::Status Save(std::string_view root, State& state);

// --- Internal, exposed for tests ------------------------------------------

// FNV-1a 64 of s as 16 lower-case hex digits.
std::string hashString(std::string_view s);
// The hash naming root's file (of the normalised root).
std::string hashRoot(std::string_view root);
// The full path of root's layout file.
base::Result<std::string> layoutPath(std::string_view root);
// Brings a version 1 layout to version 2 in memory. False when the version
// is not one this build can use.
bool migrate(State& st);
// The file's bytes for st, exactly as Save writes them.
base::Result<std::string> encodeLayout(const State& st);
// The record in bytes; none when they do not decode.
std::optional<State> decodeLayout(std::string_view bytes);

}  // namespace quillmoor::store
