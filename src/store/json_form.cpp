/*
 * Turns parsed JSON values into typed fields for the store's files. The decode functions do the
 * work and answer with a bool; the field overloads wrap them as readers, which decodeObject hands
 * to base::ReadFields in a table of names. A refused value leaves its own target unchanged, but
 * targets read earlier from the same object may already be set, so a record whose decoding failed
 * is only partly filled.
 */
#include "store/json_form.h"

#include <limits>

#include "base/utf8.h"

namespace quillmoor::store::form {

bool decodeObject(const Json& obj, const std::vector<base::JsonField>& fields) {
  if (obj.is_null()) return true;
  return !base::ReadFields(obj, "", fields).has_value();
}

// An empty optional means the value was accepted; a refusal becomes an error holding the path and
// the JSON kind found.
base::FieldReader fieldWith(std::function<bool(const Json& v)> decode) {
  return [decode = std::move(decode)](const Json& v,
                                      const std::string& path) -> std::optional<base::ValueError> {
    if (decode(v)) return std::nullopt;
    return base::ValueError{path, base::JSONKind(v), 0};
  };
}

// The reader keeps a reference to out, so the target must stay alive and in place until the table
// has been read.
base::FieldReader field(std::string& out) {
  return fieldWith([&out](const Json& v) { return decodeString(v, out); });
}
base::FieldReader field(bool& out) {
  return fieldWith([&out](const Json& v) { return decodeBool(v, out); });
}
base::FieldReader field(int64_t& out) {
  return fieldWith([&out](const Json& v) { return decodeInt(v, out); });
}
base::FieldReader field(int& out) {
  return fieldWith([&out](const Json& v) { return decodeInt(v, out); });
}
base::FieldReader field(base::Time& out) {
  return fieldWith([&out](const Json& v) { return decodeTime(v, out); });
}
base::FieldReader field(std::vector<std::string>& out) {
  return fieldWith([&out](const Json& v) { return decodeStrings(v, out); });
}

bool decodeString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decodeBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decodeInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  // Tested first because is_number_integer is true for unsigned values as well:
  // 9223372036854775808, one above the int64_t maximum, must be refused rather than wrap to a
  // negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

bool decodeInt(const Json& v, int& out) {
  // Starts from out so that null, which leaves wide alone, writes the old value back.
  int64_t wide = out;
  if (!decodeInt(v, wide)) return false;
  // The files were written by a program whose integers are 64 bits wide;
  // a value beyond our int cannot be a meaningful setting.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(wide);
  return true;
}

bool decodeTime(const Json& v, base::Time& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

bool decodeStrings(const Json& v, std::vector<std::string>& out) {
  // Null empties the list, whereas the scalar decoders keep the old value.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    // Fresh for each element, so a null element becomes an empty string.
    std::string s;
    if (!decodeString(e, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

Json encodeTime(const base::Time& t) { return Json(base::FormatRFC3339(t)); }

Json encodeStrings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace quillmoor::store::form
