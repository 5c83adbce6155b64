#include "store/json_form.h"

#include <limits>

#include "base/utf8.h"

namespace quillmoor::store::form {

int matchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (base::utf8::EqualFold(n, key)) return i;
    ++i;
  }
  return -1;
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
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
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
