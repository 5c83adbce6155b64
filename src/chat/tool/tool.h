// The chat agent's seven local tools (read_file, write_file, edit_file,
// list_dir, glob, grep, run_command), confined to the pane's working
// directory. Every file they touch is opened beneath the working directory by
// the kernel (openat2 with RESOLVE_BENEATH, else a walk that follows no link),
// so a link swapped in during a call cannot lead outside; files are replaced
// through a temporary file and a rename; programs run without a shell, in a
// session of their own that is ended whole, with no API key in their
// environment.
//
// The chat command makes one set per session and hands the tools to the chat
// session as chat::Tool values:
//
//   opts.Tools = chat::tool::ChatTools(opts.Cwd, hidden_key_vars, stderr);
//
// or, to keep the set itself:
//
//   auto set = chat::tool::New(cwd);
//   if (!set) ...;                          // "no working directory for the tools", ...
//   set->Hide({"MY_KEY"});                  // once, before the first call
//   for (auto& t : set->Tools()) t->Run(stop, R"({"path":"README.md"})");
//
// A set belongs to one session, which runs one call at a time.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/tool.h"

namespace quillmoor::chat::tool {

// One parameter of a tool, as JSON schema.
struct Property {
  std::string Type{};         // "string", "integer" or "boolean"
  std::string Description{};  // left out when empty
  std::shared_ptr<Property> Items{};
  std::vector<std::string> Enum{};
};

struct Params {
  std::string Type = "object";
  std::map<std::string, Property> Properties{};  // written in byte order of the names
  std::vector<std::string> Required{};
};

// What the model is told about a tool.
struct Schema {
  std::string Name{};
  std::string Description{};
  tool::Params Params{};
};

// One tool. args is always the model's argument object as raw JSON text
// (empty counts as an object with nothing in it).
class Tool {
 public:
  virtual ~Tool() = default;
  // The question for the user before this call runs; empty: it runs without
  // asking (also when the arguments are bad: Run then fails and does nothing).
  virtual std::string Approval(std::string_view args) = 0;
  virtual Schema Describe() = 0;
  virtual std::string Name() = 0;
  // The text the model reads, or an error whose text it reads. stop is
  // requested when the user interrupts the turn.
  virtual base::Result<std::string> Run(std::stop_token stop, std::string_view args) = 0;
};

// Had by write_file, edit_file and run_command: the key under which an
// "always" answer covers this call; empty when "always" is not offered.
class Prefixer {
 public:
  virtual ~Prefixer() = default;
  virtual std::string Prefix(std::string_view args) = 0;
};

class Root;

class Set {
 public:
  // The tools in their fixed order: read_file, write_file, edit_file,
  // list_dir, glob, grep, run_command.
  std::vector<std::shared_ptr<Tool>> Tools() const { return tools_; }
  // Withholds these environment variables from every program run_command
  // starts (on top of the API key variables it always withholds).
  void Hide(std::span<const std::string> names);
  const Root& root() const { return *root_; }

 private:
  friend base::Result<Set> New(std::string_view dir);
  std::shared_ptr<const Root> root_;
  std::vector<std::shared_ptr<Tool>> tools_;
  class RunCommand* run_ = nullptr;  // owned by tools_
};

// The set for the working directory dir; fails when dir is empty, missing or
// not a directory.
base::Result<Set> New(std::string_view dir);

// The parameters as compact JSON: members type, properties, required; the
// properties in byte order, each with type, description, items, enum; empty
// optional members left out.
std::string ParamsJSON(const Params& p);

// The set's tools as the chat session sees them, in order; "always" keys
// come from Prefix. When no set can be made for dir the reason is printed on
// errout ("quillmoor chat: no tools in this pane: ...") and there are none.
// hide: the variables run_command withholds (those holding the agent's key).
std::vector<std::shared_ptr<chat::Tool>> ChatTools(std::string_view dir,
                                                   std::span<const std::string> hide,
                                                   std::FILE* errout);

}  // namespace quillmoor::chat::tool
