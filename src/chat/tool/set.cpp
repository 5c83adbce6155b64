// The tool set, and the adapter that shows its tools to the chat session.
#include "base/json.h"
#include "chat/tool/tools.h"

namespace quillmoor::chat::tool {

namespace {

// Calls itself for the element type, so an array of strings becomes
// {"type":"array","items":{"type":"string"}}. It ends where Items is null, so a Property must not
// contain itself. Members appear in the order they are assigned here.
base::Json propertyJSON(const Property& p) {
  base::Json j = base::Json::object();
  j["type"] = p.Type;
  if (!p.Description.empty()) j["description"] = p.Description;
  if (p.Items) j["items"] = propertyJSON(*p.Items);
  if (!p.Enum.empty()) j["enum"] = p.Enum;
  return j;
}

// One tool of the set as the chat session's Tool, with its "always" key.
class ChatTool final : public chat::Tool, public chat::AlwaysApprover {
 public:
  explicit ChatTool(std::shared_ptr<tool::Tool> t) : t_(std::move(t)) {}
  std::string Approval(std::string_view args) override { return t_->Approval(args); }
  chat::Schema Describe() override {
    tool::Schema s = t_->Describe();
    return chat::Schema{.Description = s.Description, .Params = ParamsJSON(s.Params)};
  }
  std::string Name() override { return t_->Name(); }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override {
    return t_->Run(std::move(stop), args);
  }
  std::string AlwaysKey(std::string_view args) override {
    // The wrapper offers AlwaysKey for each tool, so a tool without a Prefixer has to answer with
    // an empty key, meaning "always" is not offered.
    auto* p = dynamic_cast<Prefixer*>(t_.get());
    return p ? p->Prefix(args) : "";
  }

 private:
  std::shared_ptr<tool::Tool> t_;
};

}  // namespace

std::string ParamsJSON(const Params& p) {
  try {
    base::Json j = base::Json::object();
    j["type"] = p.Type;
    base::Json props = base::Json::object();
    // The map iterates in byte order of the names, which keeps the text the same however the
    // properties were added.
    for (const auto& [name, prop] : p.Properties) props[name] = propertyJSON(prop);
    j["properties"] = std::move(props);
    if (!p.Required.empty()) j["required"] = p.Required;
    return base::MarshalCompact(j);
  } catch (...) {
    return "";  // declared as an object without properties
  }
}

base::Result<Set> New(std::string_view dir) {
  auto root = Root::Make(dir);
  if (!root) return base::Unexpected(root.error());
  Set s;
  s.root_ = *root;
  auto run = std::make_shared<RunCommand>(*root);
  // Taken before run is moved into the list below, which leaves it null. The object stays put, so
  // the pointer holds as long as tools_ does.
  s.run_ = run.get();
  s.tools_ = {std::make_shared<ReadFile>(*root),
              std::make_shared<WriteFile>(*root),
              std::make_shared<EditFile>(*root),
              std::make_shared<ListDir>(*root),
              std::make_shared<Glob>(*root),
              std::make_shared<Grep>(*root),
              std::move(run)};
  return s;
}

void Set::Hide(std::span<const std::string> names) {
  // Names add up over repeated calls; a Set not made by New has no run_ and ignores them.
  if (run_) run_->hide(names);
}

// A failure gives an empty list rather than an error, so the caller can go on without tools; a
// null errout keeps it silent. The set itself ends with this call, and the wrappers keep its tools
// alive.
std::vector<std::shared_ptr<chat::Tool>> ChatTools(std::string_view dir,
                                                   std::span<const std::string> hide,
                                                   std::FILE* errout) {
  auto set = New(dir);
  if (!set) {
    if (errout)
      std::fprintf(errout, "quillmoor chat: no tools in this pane: %s\n",
                   set.error().Text().c_str());
    return {};
  }
  set->Hide(hide);
  std::vector<std::shared_ptr<chat::Tool>> out;
  for (auto& t : set->Tools()) out.push_back(std::make_shared<ChatTool>(t));
  return out;
}

}  // namespace quillmoor::chat::tool
