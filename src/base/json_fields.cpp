/*
 * Fills caller-owned variables from the members of a JSON object. ReadFields walks the object's
 * members, matches each to an entry of the field table and calls that entry's reader, which writes
 * through a reference it captured, so the variables must outlive the readers. The first reader to
 * fail ends the walk, and DecodeFields turns that failure into an Error. Nothing is rolled back:
 * fields set before the failing member keep their new values.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::base {

std::string JSONKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

std::string JoinFieldPath(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

std::optional<ValueError> ReadFields(const Json& obj, const std::string& path,
                                     const std::vector<JsonField>& fields,
                                     std::set<std::string>* given) {
  if (!obj.is_object()) return ValueError{path, JSONKind(obj), 0};
  for (const auto& [key, value] : obj.items()) {
    const JsonField* field = nullptr;
    for (const JsonField& f : fields) {
      if (f.Name == key) {
        field = &f;
        break;
      }
    }
    // Folded matching waits until the whole table has failed to match exactly, so a table holding
    // both "a" and "A" still gives each member its own field.
    if (field == nullptr) {
      for (const JsonField& f : fields) {
        if (utf8::EqualFold(f.Name, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    // The path takes the table's spelling, not the object's: under "top", a bad "SIZE" is reported
    // as "top.size".
    if (auto err = field->Read(value, JoinFieldPath(path, field->Name))) return err;
    if (given != nullptr) {
      // Two spellings can reach one field, so a later null must undo an earlier insert:
      // {"size":1,"Size":null} leaves "size" out of the set.
      if (value.is_null()) {
        given->erase(std::string(field->Name));
      } else {
        given->insert(std::string(field->Name));
      }
    }
  }
  return std::nullopt;
}

Status DecodeFields(const Json& obj, const std::vector<JsonField>& fields) {
  if (!obj.is_object()) return Ok();
  auto bad = ReadFields(obj, "", fields);
  if (!bad) return Ok();
  return Unexpected(
      Error::Wrap(fmt::format("{} cannot be {}", Quote(bad->Path), bad->Kind), kErrJSONType));
}

FieldReader StringField(std::string& out) {
  return [&out](const Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return ValueError{path, JSONKind(v), 0};
    out = v.get<std::string>();
    return std::nullopt;
  };
}

FieldReader BoolField(bool& out) {
  return [&out](const Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) return ValueError{path, JSONKind(v), 0};
    out = v.get<bool>();
    return std::nullopt;
  };
}

FieldReader IntField(int64_t& out) {
  return [&out](const Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) return std::nullopt;
    // is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked below; otherwise 18446744073709551615 would be stored as -1.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return std::nullopt;
    }
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        return ValueError{path, "number " + std::to_string(u), 0};
      }
      out = static_cast<int64_t>(u);
      return std::nullopt;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // The upper bound is exclusive because 2^63 is exact as a double but one past INT64_MAX,
      // while -2^63 fits. Casting outside this range is undefined. 4.0 passes and gives 4; 1.5
      // fails the trunc test.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
        return std::nullopt;
      }
      return ValueError{path, "number " + MarshalCompact(v), 0};
    }
    return ValueError{path, JSONKind(v), 0};
  };
}

FieldReader DoubleField(double& out) {
  return [&out](const Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) return ValueError{path, JSONKind(v), 0};
    // Integers are converted too, so one beyond 2^53 may be rounded.
    out = v.get<double>();
    return std::nullopt;
  };
}

FieldReader StringsField(std::vector<std::string>& out) {
  return [&out](const Json& v, const std::string& path) -> std::optional<ValueError> {
    if (v.is_null()) {
      out.clear();
      return std::nullopt;
    }
    if (!v.is_array()) return ValueError{path, JSONKind(v), 0};
    // Items gather in a local list, so a bad item leaves out untouched.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const Json& item : v) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        // The path names the list, without the item's index, while the kind is the item's own.
        return ValueError{path, JSONKind(item), 0};
      }
    }
    out = std::move(items);
    return std::nullopt;
  };
}

}  // namespace quillmoor::base
