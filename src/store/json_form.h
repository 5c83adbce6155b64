// How the store's files are decoded: leniently, as the files have always been
// read. A member matches a field whose name is the same, or failing that the
// same apart from letter case; unknown members are skipped; null leaves a
// field as it is; a value of the wrong type anywhere makes the whole file
// undecodable. Only the store's file code includes this.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace quillmoor::store::form {

using base::Json;

// Calls fn(index of the field, value) for each member of obj that matches one
// of names, in the order the members appear. False when obj is not an object
// (null counts as an empty object) or when fn returns false.
template <class F>
bool decodeFields(const Json& obj, std::initializer_list<std::string_view> names, F&& fn);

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

// The index among names of the field key matches, or -1.
int matchField(std::string_view key, std::initializer_list<std::string_view> names);

template <class F>
bool decodeFields(const Json& obj, std::initializer_list<std::string_view> names, F&& fn) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  for (const auto& [key, value] : obj.items()) {
    int i = matchField(key, names);
    if (i < 0) continue;
    if (!fn(i, value)) return false;
  }
  return true;
}

}  // namespace quillmoor::store::form
