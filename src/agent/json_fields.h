// Reading JSON objects into records the way agents.json is read: each member
// of the object sets the field it names (exact name first, else the first
// field whose name matches regardless of letter case), members no field
// takes are ignored, a name given twice takes its last value, null leaves a
// string, number, boolean or object field as it was and removes a list. The
// first value of the wrong type stops the reading with its dotted path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/raw_json.h"
#include "base/json_fwd.h"

namespace quillmoor::agent {

using FieldReader =
    std::function<std::optional<ValueError>(const base::Json& value, const std::string& path)>;

struct JsonField {
  std::string_view Name;  // the field's JSON name
  FieldReader Read;       // called for a non-null value... and for null (see readString etc.)
};

// The reader's word for the kind of v ("string", "number", "bool", "array",
// "object", "null").
std::string jsonKind(const base::Json& v);
// path + "." + name, or name at the top.
std::string joinPath(const std::string& path, std::string_view name);

// Reads obj (which must be an object, else a ValueError at path) member by
// member into fields. given, when not null, ends up holding the names of the
// fields whose last value was not null.
std::optional<ValueError> readFields(const base::Json& obj, const std::string& path,
                                     const std::vector<JsonField>& fields,
                                     std::set<std::string>* given = nullptr);

// Field readers for the common types.
FieldReader stringField(std::string& out);
FieldReader boolField(bool& out);
FieldReader intField(int64_t& out);
FieldReader stringsField(std::vector<std::string>& out);

}  // namespace quillmoor::agent
