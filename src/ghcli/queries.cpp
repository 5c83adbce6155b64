// The queries built on the runner, and the records' JSON both ways.
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "ghcli/ghcli.h"

namespace quillmoor::ghcli {

namespace {

// Asks gh for pull requests, issues, checks and workflow runs as JSON, turns each answer into
// records, and turns records back into JSON. A query builds its arguments, hands them to runJSON,
// and passes the result with a read function to decodeOne or decodeList, which also take the
// arguments so that an error can name the command. Creating and commenting send the body over
// standard input instead, and a create then views the new record by the number in gh's output. The
// field lists, the read functions and the ToJSON functions share key names, so a change to one
// usually needs the others changed too.
const char* const kPRFields =
    "number,title,state,author,url,createdAt,updatedAt,isDraft,headRefName,baseRefName";
// The list set leaves out body and comments, so a pull request from ListPRs carries neither; only
// the two view queries ask for them.
const char* const kPRViewFields =
    "number,title,state,author,url,createdAt,updatedAt,isDraft,headRefName,baseRefName,body,"
    "comments";
// Each name here needs an entry in readIssue, or gh sends a value that nothing stores.
const char* const kIssueFields = "number,title,state,author,url,createdAt,updatedAt";
const char* const kIssueViewFields =
    "number,title,state,author,url,createdAt,updatedAt,body,comments";
// The bucket is what Summarize counts by, so it has to stay in this set.
const char* const kCheckFields = "name,state,bucket,link,workflow";
const char* const kRunFields =
    "databaseId,workflowName,displayTitle,status,conclusion,event,headBranch,url,createdAt,"
    "updatedAt";

// The reader keeps a reference to the actor, not a copy, so the record that holds it must outlive
// the read. The readers in this file are built and used within one ReadFields call, which meets
// that.
base::FieldReader actorField(Actor& a) {
  return [&a](const base::Json& v, const std::string& path) -> std::optional<base::ValueError> {
    // A null author is accepted and leaves the login as it was, which for a fresh record means its
    // default. Without this line null would go on to ReadFields like any other value.
    if (v.is_null()) return std::nullopt;
    return base::ReadFields(v, path, {{"login", base::StringField(a.login)}});
  };
}

// The path is the place of this comment in the whole answer, passed on so that an error points at
// the exact element.
std::optional<base::ValueError> readComment(const base::Json& v, const std::string& path,
                                            Comment& c) {
  return base::ReadFields(v, path,
                          {{"author", actorField(c.author)},
                           {"body", base::StringField(c.body)},
                           {"createdAt", base::StringField(c.createdAt)},
                           {"url", base::StringField(c.url)}});
}

// Replaces the content of the target vector rather than adding to it. Null gives an empty list,
// and any other value that is not an array is an error. When an element fails, the ones before it
// stay in the vector, but decodeOne and decodeList then drop the whole record.
base::FieldReader commentsField(std::vector<Comment>& out) {
  return [&out](const base::Json& v, const std::string& path) -> std::optional<base::ValueError> {
    out.clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return base::ValueError{path, base::JSONKind(v)};
    for (size_t i = 0; i < v.size(); ++i) {
      // A new Comment for each element, so a field that one element lacks cannot keep the value of
      // the element before it.
      Comment c;
      // With the path "comments" and i = 2 the element is called "comments.2", counted from zero.
      if (auto e = readComment(v[i], fmt::format("{}.{}", path, i), c)) return e;
      out.push_back(std::move(c));
    }
    return std::nullopt;
  };
}

// Serves both the list and the view answers, so it names the keys of the larger set; a list answer
// lacks body and comments.
std::optional<base::ValueError> readPR(const base::Json& v, const std::string& path, PR& p) {
  return base::ReadFields(v, path,
                          {{"number", base::IntField(p.number)},
                           {"title", base::StringField(p.title)},
                           {"body", base::StringField(p.body)},
                           {"state", base::StringField(p.state)},
                           {"isDraft", base::BoolField(p.isDraft)},
                           {"author", actorField(p.author)},
                           {"url", base::StringField(p.url)},
                           {"headRefName", base::StringField(p.headRefName)},
                           {"baseRefName", base::StringField(p.baseRefName)},
                           {"createdAt", base::StringField(p.createdAt)},
                           {"updatedAt", base::StringField(p.updatedAt)},
                           {"comments", commentsField(p.comments)}});
}

// Shares its key names with readPR but has no draft flag and no branch names. Like readPR it reads
// list and view answers alike.
std::optional<base::ValueError> readIssue(const base::Json& v, const std::string& path, Issue& p) {
  return base::ReadFields(v, path,
                          {{"number", base::IntField(p.number)},
                           {"title", base::StringField(p.title)},
                           {"body", base::StringField(p.body)},
                           {"state", base::StringField(p.state)},
                           {"author", actorField(p.author)},
                           {"url", base::StringField(p.url)},
                           {"createdAt", base::StringField(p.createdAt)},
                           {"updatedAt", base::StringField(p.updatedAt)},
                           {"comments", commentsField(p.comments)}});
}

std::optional<base::ValueError> readCheck(const base::Json& v, const std::string& path, Check& c) {
  return base::ReadFields(v, path,
                          {{"name", base::StringField(c.name)},
                           {"state", base::StringField(c.state)},
                           {"bucket", base::StringField(c.bucket)},
                           {"link", base::StringField(c.link)},
                           {"workflow", base::StringField(c.workflow)}});
}

// The databaseId is read as an integer, while the status, the conclusion and the times stay the
// strings gh sent, with no check of their values.
std::optional<base::ValueError> readRun(const base::Json& v, const std::string& path,
                                        WorkflowRun& r) {
  return base::ReadFields(v, path,
                          {{"databaseId", base::IntField(r.databaseId)},
                           {"workflowName", base::StringField(r.workflowName)},
                           {"displayTitle", base::StringField(r.displayTitle)},
                           {"status", base::StringField(r.status)},
                           {"conclusion", base::StringField(r.conclusion)},
                           {"event", base::StringField(r.event)},
                           {"headBranch", base::StringField(r.headBranch)},
                           {"url", base::StringField(r.url)},
                           {"createdAt", base::StringField(r.createdAt)},
                           {"updatedAt", base::StringField(r.updatedAt)}});
}

// Only the Label of the arguments goes into the text. For a view of number 12 that is "gh pr view:
// could not read its answer: " and then the reason, without the number or the field list.
base::Error answerError(const std::vector<std::string>& args, std::string why) {
  return base::Error::New(fmt::format("gh {}: could not read its answer: {}", Label(args), why));
}

// A title that arrives as a number reads as "title" in quotes, then "cannot be" and the kind that
// was found.
std::string valueErrorText(const base::ValueError& e) {
  return fmt::format("\"{}\" cannot be {}", e.Path, e.Kind);
}

// One record from an object answer.
template <class T, class Read>
base::Result<T> decodeOne(const base::Result<base::Json>& v, const std::vector<std::string>& args,
                          Read read) {
  // The runner's error goes back unchanged. CurrentPR depends on this, because it searches the
  // error's text to tell "none found" from a real failure.
  if (!v) return base::Unexpected(v.error());
  // Null is refused here too, since a view has to yield one record; decodeList takes null as an
  // empty list.
  if (!v->is_object()) return base::Unexpected(answerError(args, "not an object"));
  T t;
  // The top of the answer has an empty path, so an error path begins with the field's own name.
  if (auto e = read(*v, "", t)) return base::Unexpected(answerError(args, valueErrorText(*e)));
  return t;
}

// A list of records from an array answer.
template <class T, class Read>
base::Result<std::vector<T>> decodeList(const base::Result<base::Json>& v,
                                        const std::vector<std::string>& args, Read read) {
  if (!v) return base::Unexpected(v.error());
  std::vector<T> out;
  // A null answer counts as no records, not as a failure.
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Unexpected(answerError(args, "not a list"));
  for (size_t i = 0; i < v->size(); ++i) {
    T t;
    // The index is the start of the path, so a fault in the fourth record is reported under "3".
    // One bad record fails the whole list; no partial list is returned.
    if (auto e = read((*v)[i], std::to_string(i), t)) {
      return base::Unexpected(answerError(args, valueErrorText(*e)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// `gh <kind> list` asking for fields, with the state filter when one is given.
std::vector<std::string> listArgs(const char* kind, const char* fields, const std::string& state,
                                  int limit) {
  // For "pr", the state "open" and a limit of 0 this gives: pr list --json, the fields, --limit 30
  // --state open. The kind and "list" must come first, because Label takes the command's name from
  // the words before the first flag.
  std::vector<std::string> args = {kind,   "list",    "--json",
                                   fields, "--limit", std::to_string(LimitOrDefault(limit))};
  // With an empty state the flag is left out and gh applies its own default filter.
  if (!state.empty()) args.insert(args.end(), {"--state", state});
  return args;
}

}  // namespace

base::Result<std::vector<PR>> Runner::ListPRs(const std::string& dir, const std::string& state,
                                              int limit) const {
  // The arguments are kept in a variable because they are used twice, once to run gh and once to
  // word a decoding error.
  auto args = listArgs("pr", kPRFields, state, limit);
  return decodeList<PR>(runJSON(dir, args), args, readPR);
}

base::Result<PR> Runner::ViewPR(const std::string& dir, int64_t number) const {
  std::vector<std::string> args = {"pr", "view", std::to_string(number), "--json", kPRViewFields};
  return decodeOne<PR>(runJSON(dir, args), args, readPR);
}

// No number is passed, so gh looks for the pull request of the branch checked out in dir. There
// are three outcomes: a record, an empty optional when gh says there is none, and an error for
// everything else.
base::Result<std::optional<PR>> Runner::CurrentPR(const std::string& dir) const {
  std::vector<std::string> args = {"pr", "view", "--json", kPRViewFields};
  auto r = decodeOne<PR>(runJSON(dir, args), args, readPR);
  if (!r) {
    // The empty optional is a success, so callers must test both the result and the optional
    // inside it.
    if (IsNoneFound(r.error())) return std::optional<PR>();
    return base::Unexpected(r.error());
  }
  return std::optional<PR>(std::move(*r));
}

// Takes two gh calls: the first creates, the second reads the new record back, so that the caller
// gets the fields as gh reports them. An error can come from either call, and one from the second
// means that the pull request already exists.
base::Result<PR> Runner::CreatePR(const std::string& dir, const std::string& title,
                                  const std::string& body, const std::string& base,
                                  bool draft) const {
  // The title is the value of --title, so one that begins with "-" is never
  // read as a flag.
  std::vector<std::string> args = {"pr", "create", "--title", title, "--body-file", "-"};
  // An empty base leaves the choice of target branch to gh.
  if (!base.empty()) args.insert(args.end(), {"--base", base});
  if (draft) args.emplace_back("--draft");
  // The "-" after --body-file makes gh read the body from standard input, so a long or multi-line
  // body never has to fit on the command line.
  auto out = runWithStdin(dir, body, args);
  if (!out) return base::Unexpected(out.error());
  return ViewPR(dir, NumberFromURL(*out));
}

// The shared path for pull requests and issues; kind is the gh command word, "pr" or "issue".
base::Result<Comment> Runner::commentOn(const std::string& dir, const char* kind, int64_t number,
                                        const std::string& body) const {
  auto out = runWithStdin(dir, body, {kind, "comment", std::to_string(number), "--body-file", "-"});
  if (!out) return base::Unexpected(out.error());
  // The record is built from the text that was sent, not read back from gh. Author, time and url
  // keep their defaults, so a caller that needs them has to view the item again.
  Comment c;
  c.body = body;
  return c;
}

base::Result<Comment> Runner::CommentPR(const std::string& dir, int64_t number,
                                        const std::string& body) const {
  return commentOn(dir, "pr", number, body);
}

base::Result<std::vector<Issue>> Runner::ListIssues(const std::string& dir,
                                                    const std::string& state, int limit) const {
  auto args = listArgs("issue", kIssueFields, state, limit);
  return decodeList<Issue>(runJSON(dir, args), args, readIssue);
}

base::Result<Issue> Runner::ViewIssue(const std::string& dir, int64_t number) const {
  std::vector<std::string> args = {"issue", "view", std::to_string(number), "--json",
                                   kIssueViewFields};
  return decodeOne<Issue>(runJSON(dir, args), args, readIssue);
}

// Works as CreatePR does: the body goes over standard input, and ViewIssue then fetches the record
// by the number taken from the printed address.
base::Result<Issue> Runner::CreateIssue(const std::string& dir, const std::string& title,
                                        const std::string& body) const {
  auto out = runWithStdin(dir, body, {"issue", "create", "--title", title, "--body-file", "-"});
  if (!out) return base::Unexpected(out.error());
  return ViewIssue(dir, NumberFromURL(*out));
}

base::Result<Comment> Runner::CommentIssue(const std::string& dir, int64_t number,
                                           const std::string& body) const {
  return commentOn(dir, "issue", number, body);
}

// A pull request without checks makes gh fail with a message. That failure is turned into an empty
// list here, which Summarize reports as "none".
base::Result<std::vector<Check>> Runner::PRChecks(const std::string& dir, int64_t number) const {
  std::vector<std::string> args = {"pr", "checks", std::to_string(number), "--json", kCheckFields};
  auto r = decodeList<Check>(runJSON(dir, args), args, readCheck);
  if (!r) {
    // The text is lowered first, so the phrase searched for must be written in lower case.
    if (IsNoneFound(r.error()) ||
        base::ToLowerASCII(r.error().Text()).find("no checks reported") != std::string::npos) {
      return std::vector<Check>();
    }
  }
  // Reached with a decoded list or with an error that did not match; both go back as they are.
  return r;
}

// Does not use listArgs, because runs are filtered by branch and not by state. An empty branch
// asks for the runs of every branch.
base::Result<std::vector<WorkflowRun>> Runner::ListRuns(const std::string& dir,
                                                        const std::string& branch,
                                                        int limit) const {
  std::vector<std::string> args = {"run",      "list",    "--json",
                                   kRunFields, "--limit", std::to_string(LimitOrDefault(limit))};
  if (!branch.empty()) args.insert(args.end(), {"--branch", branch});
  return decodeList<WorkflowRun>(runJSON(dir, args), args, readRun);
}

// Returns the word trimmed and in lower case, so "PUBLIC" comes back as "public" and callers can
// compare it directly.
base::Result<std::string> Runner::Visibility(const std::string& dir, std::stop_token stop) const {
  const std::vector<std::string> args = {"repo", "view", "--json", "visibility"};
  // Calls RunCapture itself because runJSON passes an empty stop token and the query limit, while
  // this query can be stopped by its caller and has a limit of its own.
  auto r = RunCapture(std::move(stop), opts_.limits.visibility, dir, std::nullopt, args);
  if (!r) return base::Unexpected(r.error());
  auto v = base::Parse(r->out);
  if (!v)
    return base::Unexpected(base::Errorf("gh repo view: could not read its answer: {}", v.error()));
  std::string word;
  if (auto e = base::ReadFields(*v, "", {{"visibility", base::StringField(word)}})) {
    return base::Unexpected(answerError(args, valueErrorText(*e)));
  }
  // Comes after the read, so a fault found by ReadFields is reported first, and this catches any
  // non-object that the read let through.
  if (!v->is_object()) return base::Unexpected(answerError(args, "not an object"));
  return base::ToLowerASCII(base::TrimSpace(word));
}

// Buckets other than those tested here are counted nowhere, so a list made up only of such checks
// has three zero counts and the overall word "none".
Summary Summarize(const std::vector<Check>& checks) {
  Summary s;
  for (const Check& c : checks) {
    // A cancelled check counts as a failure.
    if (c.bucket == "fail" || c.bucket == "cancel") {
      ++s.failing;
    } else if (c.bucket == "pass") {
      // A check without a bucket counts as pending, so it holds back a final verdict.
      ++s.passing;
    } else if (c.bucket == "pending" || c.bucket.empty()) {
      ++s.pending;
    }
  }
  // Pending outranks failing, and failing outranks passing. Two passed, one failed and one pending
  // give "pending"; once the last one passes, the counts are 3, 1 and 0 and the word is "failing".
  s.overall = s.pending > 0   ? "pending"
              : s.failing > 0 ? "failing"
              : s.passing > 0 ? "passing"
                              : "none";
  return s;
}

// ---- The records as windows receive them ----

base::Json ToJSON(const Actor& a) { return base::Json{{"login", a.login}}; }

base::Json ToJSON(const Comment& c) {
  return base::Json{
      {"author", ToJSON(c.author)}, {"body", c.body}, {"createdAt", c.createdAt}, {"url", c.url}};
}

namespace {
base::Json commentList(const std::vector<Comment>& cs) {
  // Starts as an array, so a record without comments yields an empty list and not null.
  base::Json a = base::Json::array();
  for (const Comment& c : cs) a.push_back(ToJSON(c));
  return a;
}
}  // namespace

// Writes the same keys that readPR reads, so the result can be read back into an equal record. A
// listed pull request still gets body and comments keys, with empty values.
base::Json ToJSON(const PR& p) {
  base::Json j = base::Json::object();
  j["number"] = p.number;
  j["title"] = p.title;
  j["body"] = p.body;
  j["state"] = p.state;
  j["isDraft"] = p.isDraft;
  j["author"] = ToJSON(p.author);
  j["url"] = p.url;
  j["headRefName"] = p.headRefName;
  j["baseRefName"] = p.baseRefName;
  j["createdAt"] = p.createdAt;
  j["updatedAt"] = p.updatedAt;
  j["comments"] = commentList(p.comments);
  return j;
}

// Matches readIssue key for key, so it has no isDraft and no branch names.
base::Json ToJSON(const Issue& p) {
  base::Json j = base::Json::object();
  j["number"] = p.number;
  j["title"] = p.title;
  j["body"] = p.body;
  j["state"] = p.state;
  j["author"] = ToJSON(p.author);
  j["url"] = p.url;
  j["createdAt"] = p.createdAt;
  j["updatedAt"] = p.updatedAt;
  j["comments"] = commentList(p.comments);
  return j;
}

base::Json ToJSON(const Check& c) {
  return base::Json{{"name", c.name},
                    {"state", c.state},
                    {"bucket", c.bucket},
                    {"link", c.link},
                    {"workflow", c.workflow}};
}

// Matches readRun key for key; databaseId goes out as a number.
base::Json ToJSON(const WorkflowRun& r) {
  base::Json j = base::Json::object();
  j["databaseId"] = r.databaseId;
  j["workflowName"] = r.workflowName;
  j["displayTitle"] = r.displayTitle;
  j["status"] = r.status;
  j["conclusion"] = r.conclusion;
  j["event"] = r.event;
  j["headBranch"] = r.headBranch;
  j["url"] = r.url;
  j["createdAt"] = r.createdAt;
  j["updatedAt"] = r.updatedAt;
  return j;
}

// Goes one way only: a Summary is computed by Summarize and has no reader here.
base::Json ToJSON(const Summary& s) {
  base::Json j = base::Json::object();
  j["pending"] = s.pending;
  j["passing"] = s.passing;
  j["failing"] = s.failing;
  j["overall"] = s.overall;
  return j;
}

}  // namespace quillmoor::ghcli
