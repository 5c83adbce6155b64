// agents.json in the state directory: the user's own agents and changes to
// the built-in ones, the default agent and model for every project and for
// single projects, roles, and the routing policy.
//
// The program changes the file in only three ways (SetDefaults, SetBaseURL,
// and SetRouting in routing.h), each a read-modify-write under one
// process-wide mutex that re-reads the file first and keeps everything else
// as the user wrote it: the agent, role and routing entries are carried as
// their raw JSON text, and unknown top-level keys survive every rewrite. A
// file that cannot be read or parsed is never written over; the catalog
// falls back to the built-in agents and tells the user why, with a line and
// column.
//
// The checks below turn problems in one "agents" entry into sentences of the
// catalog's notice; catalog.h decides when each runs.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/raw_json.h"
#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::agent {

inline constexpr std::string_view kAgentsFile = "agents.json";

// The default agent and model: the file's "defaults" and each value of its
// "projects". Routing is the raw routing object kept beside them.
struct Defaults {
  std::string Agent;                   // "agent", omitted when empty
  std::string Model;                   // "model", omitted when empty
  std::optional<std::string> Routing;  // "routing" as written, omitted when absent

  bool operator==(const Defaults&) const = default;
};

// The file as a whole.
struct File {
  int64_t Version = 0;                              // written as 1 when 0
  agent::Defaults Defaults;                         // always written, as an object
  std::map<std::string, agent::Defaults> Projects;  // keyed as stored; written when non-empty
  std::vector<std::string> Agents;                  // raw entries; written when non-empty
  std::vector<std::string> Roles;                   // raw entries; written when non-empty
  std::optional<std::string> Routing;               // raw; written when present
  std::map<std::string, std::string> Extra;         // unknown top-level keys, raw

  bool operator==(const File&) const = default;
};

// Why a JSON text did not read into its record: a syntax error (see
// base::AsJSONSyntaxError), a value of the wrong type, or another failure.
struct DecodeError {
  base::Error Err;
  std::optional<ValueError> Type;
};

// The mutex every read-modify-write of agents.json holds (not a file lock).
std::mutex& agentsFileMutex();

// <state directory>/agents.json, or the state directory's error.
base::Result<std::string> ConfigPath();

// The file in dir (a missing or blank file reads as an empty file of version
// 1). ReadConfig takes the agents-file mutex; readConfig expects it held.
base::Result<File> ReadConfig(const std::string& dir);
base::Result<File> readConfig(const std::string& dir);
// Parses the bytes of a file (after any byte-order mark).
base::Result<File> parseConfig(std::string_view content);
// Writes file to dir with the atomic write; the mutex must be held.
base::Status writeConfig(const std::string& dir, const File& file);
// The bytes writeConfig writes.
base::Result<std::string> encodeConfig(const File& file);

// Sets the default agent and model for every project (project empty) or for
// one project; the stored routing object is kept.
base::Status SetDefaults(const std::string& dir, std::string_view project,
                         const agent::Defaults& defaults);
// Sets (or, with an empty address, removes) an agent's own API address.
base::Status SetBaseURL(const std::string& dir, std::string_view agent_id,
                        std::string_view address);
// Accepts an address an endpoint can have; the error's text is shown under
// the address field.
base::Status CheckBaseURL(std::string_view address);

// The error shown for a JSON problem in the file, with a line and column.
base::Error explainJSON(std::string_view content, const DecodeError& err);
// The error shown for a value of the wrong type inside one entry.
base::Error explainValue(const DecodeError& err);
base::Error explainValue(const ValueError& err);
// Line and column (from 1, columns in bytes) of the byte before offset.
std::pair<int, int> lineCol(std::string_view content, size_t offset);

// A value written compactly without escaping < > &, no trailing newline.
std::string marshalUnescaped(const nlohmann::ordered_json& value);
// The entry with its "api.baseURL" set to address (removed when empty).
base::Result<std::string> withBaseURL(std::string_view entry, std::string_view address);

// Checks of one agent entry; each returns its notice lines.
std::vector<std::string> unknownFields(std::string_view agent_id, std::string_view entry);
std::vector<std::string> checkRunner(Spec& spec);
std::vector<std::string> checkTokens(const Spec& spec);
std::vector<std::string> checkTiers(Spec& spec);

// Lexical cleaning of a project key, as both the defaults and the routing
// lookups compare them.
std::string cleanDir(std::string_view dir);

}  // namespace quillmoor::agent
