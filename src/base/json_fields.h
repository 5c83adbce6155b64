// The project's one decoder of JSON objects into records: a table of named
// fields, each with its reader. Each member of the object sets the field it
// names (exact name first, else the first field whose name matches regardless
// of letter case); members no field takes are ignored; a name given twice
// takes its last value; the readers below leave a string, number or boolean
// as it was on null and empty a list. The first value of the wrong type stops
// the reading with its dotted path.
//
//   std::string name;
//   int64_t size = 0;
//   auto err = base::ReadFields(obj, "", {{"name", base::StringField(name)},
//                                        {"size", base::IntField(size)}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace quillmoor::base {

// A value read into a field of the wrong type: where it is (member names
// from the top, joined by dots), the reader's word for what was found there
// ("string", "number", "bool", "array", "object"), and the offset just past
// where reading stopped, for a line and column (0 when not known).
struct ValueError {
  std::string Path;
  std::string Kind;
  size_t Offset = 0;
};

using FieldReader =
    std::function<std::optional<ValueError>(const Json& value, const std::string& path)>;

struct JsonField {
  std::string_view Name;  // the field's JSON name
  FieldReader Read;       // called for every value of the member, null included
};

// The reader's word for the kind of v ("string", "number", "bool", "array",
// "object", "null").
std::string JSONKind(const Json& v);
// path + "." + name, or name at the top.
std::string JoinFieldPath(const std::string& path, std::string_view name);

// Reads obj (which must be an object, else a ValueError at path) member by
// member into fields. given, when not null, ends up holding the names of the
// fields whose last value was not null.
std::optional<ValueError> ReadFields(const Json& obj, const std::string& path,
                                     const std::vector<JsonField>& fields,
                                     std::set<std::string>* given = nullptr);

// ReadFields for decoders that answer an Error: the first value of the wrong
// type gives "\"<path>\" cannot be <kind>" (identity kErrJSONType). A value
// that is not an object has no members, so nothing is read from it.
Status DecodeFields(const Json& obj, const std::vector<JsonField>& fields);

// Field readers for the common types.
FieldReader StringField(std::string& out);
FieldReader BoolField(bool& out);
// Integers, and floats with an integral value, within 64 bits.
FieldReader IntField(int64_t& out);
// Any number.
FieldReader DoubleField(double& out);
// A list of strings; a null item reads as an empty string.
FieldReader StringsField(std::vector<std::string>& out);

}  // namespace quillmoor::base
