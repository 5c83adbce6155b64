// An agent record in its JSON form: reading an agents.json entry over an agent entry, and
// writing an agent entry out under the same keys.
//
// Reading follows the file's rules: a key present sets its field, an absent
// key leaves it; an object ("api", "acp", "caps", "patterns", "wake") is read
// key by key into the value already there; a list given replaces the whole
// list and null removes it; null for a string, boolean or object changes
// nothing, and null for "wake" removes the rule.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/raw_json.h"
#include "agent/spec.h"
#include "base/json_fwd.h"

namespace quillmoor::agent {

// Reads the JSON object entry over the record out. given, when not null,
// receives the JSON names of the top-level fields whose value in the entry was
// not null. On a value of the wrong type the record may be partly changed: read
// into a copy.
std::optional<ValueError> readSpec(const base::Json& entry, Spec& out,
                                   std::set<std::string>* given = nullptr);

// The record's JSON object: keys in field order, every key but "id" and "name"
// left out when empty (an object whose members are all empty included); a
// model's "id" is always written; the wake rule's source is not written.
base::Json specJson(const Spec& record);

// The JSON names of the agent record's fields and of the "api" record's fields, lower-cased.
const std::set<std::string>& specFieldNames();
const std::set<std::string>& apiFieldNames();

}  // namespace quillmoor::agent
