// How the store's files are decoded: leniently, as the files have always been
// read. A member matches a field whose name is the same, or failing that the
// same apart from letter case (the table decoder of base/json_fields.h);
// unknown members are skipped; null leaves a field as it is; a value of the
// wrong type anywhere makes the whole file undecodable. Only the store's file code includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace quillmoor::store::form {

using base::Json;

// Decodes obj with the table decoder (base::ReadFields): false when obj is
// not an object (null counts as an empty object) or a field's reader refuses
// its value.
bool decodeObject(const Json& obj, const std::vector<base::JsonField>& fields);

// A reader for the table that decodes with decode(value, out) below; a value
// it refuses stops the decoding.
base::FieldReader field(std::string& out);
base::FieldReader field(bool& out);
base::FieldReader field(int64_t& out);
base::FieldReader field(int& out);
base::FieldReader field(base::Time& out);
base::FieldReader field(std::vector<std::string>& out);
// A reader for the table from any decoder of one value.
base::FieldReader fieldWith(std::function<bool(const Json& v)> decode);

bool decodeString(const Json& v, std::string& out);
bool decodeBool(const Json& v, bool& out);
bool decodeInt(const Json& v, int64_t& out);
bool decodeInt(const Json& v, int& out);
bool decodeTime(const Json& v, base::Time& out);
bool decodeStrings(const Json& v, std::vector<std::string>& out);

// A JSON object decoded member by member into a map (entries are added to
// what out holds already, as a later duplicate replaces an earlier one).
template <class T, class F>
bool decodeMap(const Json& v, std::map<std::string, T>& out, F&& decodeValue) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    T& slot = out[key];
    if (!decodeValue(value, slot)) return false;
  }
  return true;
}

Json encodeTime(const base::Time& t);
Json encodeStrings(const std::vector<std::string>& v);

}  // namespace quillmoor::store::form
