// A reader of the TOML that Codex's config.toml is written in, into nested
// maps, for the check of which company a Codex agent sends to. It is lenient
// where the check needs nothing (numbers, dates and times are kept as their
// raw text and their form is not examined; a table header may be written
// twice) and refuses any syntax it does not know, naming the line:
//
//   auto root = parseTOML(text);
//   if (!root) ...;  // base::Is(root.error(), kErrNotTOML) holds
//   if (const tomlValue* v = tomlFind(*root, "model_provider"); v && v->isString()) ...
//
// A general TOML library would not do: it would refuse files this reader
// accepts (a table opened twice, a version written 1.2.3) and so turn a
// readable configuration into an unknown provider, and it would not keep a
// number's text as written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillmoor::workspace {

// Every failure of parseTOML wraps this ("not TOML that can be read").
extern const base::Error kErrNotTOML;

// The exact text of a number, date, time, inf or nan as written. Never equal
// to a string of the same text.
struct tomlRaw {
  std::string text;
  bool operator==(const tomlRaw&) const = default;
};

struct tomlValue;
using tomlTable = std::map<std::string, tomlValue, std::less<>>;
using tomlList = std::vector<tomlValue>;

struct tomlValue {
  std::variant<std::string, bool, tomlRaw, tomlList, tomlTable> v;

  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isTable() const { return std::holds_alternative<tomlTable>(v); }
  bool isList() const { return std::holds_alternative<tomlList>(v); }
  const std::string& str() const { return std::get<std::string>(v); }
  const tomlTable& table() const { return std::get<tomlTable>(v); }
  bool operator==(const tomlValue&) const = default;
};

// The document's root table; the error reads "line N: what: not TOML that can
// be read", or "not valid UTF-8: not TOML that can be read".
base::Result<tomlTable> parseTOML(std::string_view text);

// The member of a table, or null.
const tomlValue* tomlFind(const tomlTable& t, std::string_view key);

}  // namespace quillmoor::workspace
