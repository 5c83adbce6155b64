// `recordings`: lists the transcripts panes have recorded, and with `export`
// writes the whole conversation an agent has stored as a transcript in the
// same line format, whether or not the pane was ever recorded. Both read only
// files (the state directory, the saved layouts, the agents' own conversation
// stores) and work with no instance running.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"
#include "record/record.h"
#include "store/layout.h"

namespace quillmoor::session::transcript {
class Exporter;
}

namespace quillmoor::cmd {

// The agents an export may read with: the catalog's listed agents in catalog
// order, and the default agent for no particular project.
struct ExportAgents {
  std::vector<agent::Spec> specs;
  std::string defaultAgent;
};

// A pane found in the saved layouts, with the root of the project that held it.
struct SavedPane {
  store::Pane pane;
  std::string root;
};

// What one run reads and does; RealRecordingsEnv gives this machine's.
struct RecordingsEnv {
  record::DirGetter dir;
  std::function<ExportAgents()> agents;
  std::function<std::optional<SavedPane>(const std::string& id)> findSavedPane;
  // The agent's reader when it can follow conversations, else null.
  std::function<const session::transcript::Exporter*(const agent::Spec&)> exporterOf;
  std::function<base::Status(const std::string& path)> reveal;
  // Where usage and complaints go.
  std::FILE* err = stderr;
};

RecordingsEnv RealRecordingsEnv();

// The first saved pane with exactly that id: the recent projects in order,
// each project's tabs in order, a node's own pane before its children.
std::optional<SavedPane> FindSavedPane(const std::string& id);

// "1023 B", "1.0 KiB", "1.0 MiB".
std::string byteSize(int64_t n);

base::Status runRecordings(const std::vector<std::string>& args, std::FILE* out,
                           const RecordingsEnv& env);
int RunRecordings(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd
