// JSON carried as text: agents.json keeps its agent, role and routing entries
// exactly as the user wrote them (member order, number forms, escapes and
// members the program does not know), so a rewrite by the program changes
// only what it meant to change. These helpers tell the kind of such text,
// compact and re-indent it token for token, and write string keys and values
// without HTML escaping.
//
// Every function here expects text that has already been checked to be valid
// JSON (base::Parse); they do not check it again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"

namespace quillmoor::agent {

// Type errors are the table decoder's.
using base::ValueError;

// The members and items of such text are split by base::ScanMembers and
// base::ScanItems.

// The kind word of a value's text, by its first byte.
std::string_view rawKind(std::string_view raw);
// The value of the text is JSON null.
bool rawIsNull(std::string_view raw);
// Where a type error about the value raw, found at [begin, end), is reported:
// past the opening bracket of an object or array, past the end of any other.
size_t mismatchOffset(std::string_view raw, size_t begin, size_t end);

// The text without insignificant white space; strings and numbers as written.
std::string compactRaw(std::string_view raw);
// Compact text laid out with one member or item a line, indent per level,
// ": " after names; empty objects and arrays stay "{}" and "[]".
std::string indentRaw(std::string_view compact, std::string_view indent = "  ");

// s as a JSON string, with < > & left as they are.
std::string quoteJSON(std::string_view s);
// An object of the given members, compact, names in ascending byte order; for
// a name given twice the later value wins. Values are compacted raw texts.
std::string marshalRawMap(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace quillmoor::agent
