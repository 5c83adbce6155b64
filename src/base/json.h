// The project's one JSON value type and the forms it is read and written in.
//
// Json is nlohmann::ordered_json: objects keep the order their keys were put
// in, so a record's keys come out in the order it writes them and unknown keys
// survive a rewrite. Marshal reproduces the files' byte form (two-space
// indent, HTML characters escaped unless asked otherwise, floats in shortest
// round-trip text). Parse reports errors with byte offsets; Find matches a key
// exactly first and otherwise regardless of letter case. ScanObject gives the
// raw text and byte span of each member of a top-level object.
//
// Include this header only where JSON is handled; it is heavy. A header that
// only names the type includes base/json_fwd.h, which holds the alias.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_instances.h"

namespace quillmoor::base {

struct MarshalOptions {
  // Indent per level; empty gives the compact form with no spaces at all.
  std::string indent = "  ";
  // Write < > & as \u003c \u003e \u0026 (U+2028 and U+2029 are always escaped).
  bool escape_html = true;
  // End the text with a newline.
  bool trailing_newline = false;
  // Write the members of every object in sorted key order (for map-like data).
  bool sort_keys = false;
};

// The text of v. Integers as integers, floats in the shortest form that reads
// back the same ("1e+21", "1e-7", "0.1", "3"), invalid UTF-8 as U+FFFD.
std::string Marshal(const Json& v, const MarshalOptions& opts = {});
// Compact form, HTML escaped, no newline (a message on a wire).
std::string MarshalCompact(const Json& v);

// Parses one JSON value; anything but white space after it is an error.
// Errors read like "invalid character 'x' looking for beginning of value at
// offset 12" and carry the offset.
Result<Json> Parse(std::string_view text);
// Parses the first value of text and returns how many bytes it used.
Result<Json> ParsePrefix(std::string_view text, size_t* used);

// The identity of every syntax error of Parse, ParsePrefix and ScanObject, and
// of every wrong-type error of the typed reads (and of a number too large to
// hold, or a top-level value that is not an object where one is scanned).
extern const Error kErrJSONSyntax;
extern const Error kErrJSONType;

// A syntax error taken apart: the reader's own description ("invalid character
// 'x' looking for beginning of value") and the offset just past the byte that
// stopped it (the length of the text when it ended too soon).
struct JSONSyntaxError {
  std::string message;
  size_t offset = 0;
};
// The syntax error inside err (through any wrapping), if there is one.
std::optional<JSONSyntaxError> AsJSONSyntaxError(const Error& err);

// The member of obj named key: exact match first, else the first member whose
// name equals key under simple case folding. nullptr when absent or when obj
// is not an object.
const Json* Find(const Json& obj, std::string_view key);
Json* Find(Json& obj, std::string_view key);

// Typed reads of one member: the table decoder of base/json_fields.h with a
// table of one field, for a decoder that needs a single member. Each returns
// false and sets *err (if not null, and only the first time) when the member
// is present but of the wrong type; a missing member (or null) leaves out
// unchanged and returns true. A record of several fields is read with
// DecodeFields or ReadFields.
bool GetString(const Json& obj, std::string_view key, std::string& out, Error* err = nullptr);
bool GetBool(const Json& obj, std::string_view key, bool& out, Error* err = nullptr);
bool GetInt(const Json& obj, std::string_view key, int64_t& out, Error* err = nullptr);
bool GetInt(const Json& obj, std::string_view key, int& out, Error* err = nullptr);
bool GetDouble(const Json& obj, std::string_view key, double& out, Error* err = nullptr);
bool GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out,
                Error* err = nullptr);

// One member of an object, or one item of an array, as written in the text.
struct RawMember {
  std::string key;         // decoded key; empty for an array item
  std::string_view raw;    // the value's exact text
  size_t key_begin = 0;    // offset of the key's opening quote
  size_t value_begin = 0;  // offset of the value's first byte
  size_t value_end = 0;    // one past the value's last byte
  bool duplicate = false;  // an earlier member has the same key
};
// The project's one scanner of raw members: the members of a top-level object
// without building values, in order, duplicates included. Errors as Parse's,
// and a kErrJSONType error when the value is not an object.
Result<std::vector<RawMember>> ScanObject(std::string_view text);
// The same for text already checked to be valid JSON (no error: anything but
// an object gives no members), and for the items of an array. base is added
// to every offset, for texts cut out of a larger one.
std::vector<RawMember> ScanMembers(std::string_view object_text, size_t base = 0);
std::vector<RawMember> ScanItems(std::string_view array_text, size_t base = 0);

}  // namespace quillmoor::base
