/*
 * Carries out the `helpers` subcommand. runHelpers fills a helperCLI with the streams, the store,
 * the installer and two callbacks, and runHelpersWith picks the handler for the first word. list,
 * install and uninstall work on the store and the installer in this process, while start, stop and
 * open look up the running instance and send it a request over HTTP. Handlers print their own
 * results; kErrAlreadyReported tells Finish to add nothing, kErrUsageShown makes it end with 0,
 * and other errors are left for Finish to print.
 */
#include "cmd/helpers_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/join.h"
#include "helpers/extract.h"
#include "helpers/logs.h"
#include "helpers/run.h"
#include "httpclient/http_client.h"
#include "store/instance.h"

namespace quillmoor::cmd {

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  quillmoor helpers list [-check]\n"
    "  quillmoor helpers install [-version=<version>] [-yes] <helper>\n"
    "  quillmoor helpers start|stop|open <helper>\n"
    "  quillmoor helpers uninstall [-purge-data] [-yes] <helper>\n"
    "\n"
    "A helper app is a small program Quillmoor downloads, checks against its release\n"
    "key and the SHA-256 in the signed manifest, installs under its own folder, and\n"
    "runs for you. It is not part of Quillmoor and runs with your access.\n"
    "\n"
    "list, install and uninstall work without Quillmoor running. start, stop and open\n"
    "are done by the running Quillmoor, which supervises the helper, so it has to be\n"
    "open. open shows the helper's page in your browser.\n"
    "\n"
    "install shows what it is going to download and asks first; -yes skips the\n"
    "question. A release that is not signed is refused, and so is one whose\n"
    "signature is wrong; nothing overrides either. tarn requires every release to be\n"
    "signed.\n"
    "\n"
    "uninstall keeps the helper's data folder and says where it is; -purge-data\n"
    "deletes it too.\n";

void say(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string ids() {
  std::vector<std::string> v;
  for (const auto& e : helpers::Catalogue()) v.push_back(e.ID);
  return base::Join(v, ", ");
}

// Returns a copy of the entry. An unknown id is refused here, before the store, the installer or
// the instance is asked about it, and the message lists the ids that exist.
base::Result<helpers::Entry> entryFor(const std::string& id) {
  for (const auto& e : helpers::Catalogue()) {
    if (e.ID == id) return e;
  }
  return base::Unexpected(base::Errorf("{} is not a helper Quillmoor knows; the helpers are: {}",
                                       base::Quote(id), ids()));
}

// Makes an error fit a table cell: line breaks become blanks so the row stays on one line, and a
// 130-byte text becomes its first 100 bytes plus three dots.
std::string shortError(const base::Error& e) {
  std::string s = e.Text();
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (s.size() > 100) s = s.substr(0, 100) + "...";
  return s;
}

// Parses args with fs; the positional words, or the error to end with.
base::Result<std::vector<std::string>> parse(helperCLI& c, base::FlagSet& fs,
                                             const std::vector<std::string>& args,
                                             const std::string& word, size_t want,
                                             const std::vector<std::string>& flags = {}) {
  // The flag set writes its own complaints and the usage to c.errOut, which is why a failed parse
  // can be passed on as already reported.
  fs.SetOutput(c.errOut);
  fs.SetUsage([&c] { say(c.errOut, kUsage); });
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Unexpected(kErrUsageShown);
    return base::Unexpected(kErrAlreadyReported);
  }
  std::vector<std::string> rest = fs.Args();
  if (rest.size() == want) return rest;
  if (rest.size() > want) {
    // The first word too many. In `install tarn yes` one word is wanted, so this is `yes`, which
    // is in flags and brings the hint -yes.
    const std::string& extra = rest[want];
    std::string text =
        fmt::format("quillmoor helpers {}: unexpected {}\n", word, base::Quote(extra));
    if (std::find(flags.begin(), flags.end(), extra) != flags.end())
      text += fmt::format("Did you mean -{}?\n", extra);
    say(c.errOut, text);
  } else {
    say(c.errOut, fmt::format("quillmoor helpers {}: which helper? One of: {}\n", word, ids()));
  }
  say(c.errOut, "\n");
  say(c.errOut, kUsage);
  return base::Unexpected(kErrAlreadyReported);
}

// Answers true without asking when -yes was given. Without a terminal the outcome is an error, not
// a no, so that a script ends with a failure instead of quietly doing nothing.
base::Result<bool> confirm(helperCLI& c, const std::string& question, bool yes) {
  if (yes) return true;
  if (!c.interactive) {
    return base::Unexpected(
        base::Error::New("this is not an interactive terminal; pass -yes to go on without asking"));
  }
  say(c.out, question + " [y/N] ");
  std::string line;
  // Reads up to the newline or the end of input. At the end, what was typed so far still counts:
  // nothing typed is a no, and `y` without a newline is a yes. Only a read failure is an error.
  for (;;) {
    const int ch = std::fgetc(c.in);
    if (ch == EOF) {
      if (std::ferror(c.in)) return base::Unexpected(base::Error::Sys("read", errno));
      break;
    }
    line.push_back(static_cast<char>(ch));
    if (ch == '\n') break;
  }
  const std::string a = base::ToLowerASCII(base::TrimSpace(line));
  return a == "y" || a == "yes";
}

// Cells separated by tabs, each column padded to its widest cell plus 2.
void writeTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
  // A row's last cell is neither measured nor padded, so a long note does not widen anything.
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], base::utf8::RuneCount(r[i]));
    }
  }
  std::string text;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      text += r[i];
      // Widths are counted in code points. With 9 as the widest cell, `tarn` gets 9 + 2 - 4 = 7
      // blanks. The cell was measured above, so the unsigned difference is at least 2.
      if (i + 1 < r.size()) text += std::string(width[i] + 2 - base::utf8::RuneCount(r[i]), ' ');
    }
    text += "\n";
  }
  say(out, text);
}

base::Status list(helperCLI& c, const std::vector<std::string>& args) {
  base::FlagSet fs("quillmoor helpers list");
  bool check = false;
  fs.Bool(&check, "check", false, "also ask each helper's source for a newer version");
  auto rest = parse(c, fs, args, "list", 0, {"check"});
  if (!rest) return base::Unexpected(rest.error());
  // One deadline of 120 seconds for the whole loop, so a slow answer for one helper leaves less
  // time for those after it.
  helpers::Ctx ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120)};
  std::vector<std::vector<std::string>> rows = {{"HELPER", "INSTALLED", "STATUS", "NOTES"}};
  for (const auto& e : helpers::Catalogue()) {
    std::string installed = "-", status = "not installed", notes;
    if (auto [info, ok] = c.store->Info(e.ID); ok) {
      installed = info.version;
      auto [pid, running] = c.store->RunningPID(e.ID);
      status = running ? fmt::format("running (process {})", pid) : "stopped";
      if (check) {
        auto v = c.installer->CheckUpdate(ctx, e.ID);
        // A failed check becomes a note on this row, and the other helpers are still listed. An
        // empty version, or one that UpdateAvailable does not accept, leaves the note blank.
        if (!v) {
          notes = "could not check: " + shortError(v.error());
        } else if (!v->empty() && helpers::UpdateAvailable(*v, info.version, e)) {
          notes = "Update available " + *v;
        }
      }
    } else if (check) {
      auto v = c.installer->CheckUpdate(ctx, e.ID);
      notes = v ? "Available " + *v : "could not check: " + shortError(v.error());
    }
    rows.push_back({e.ID, installed, status, notes});
  }
  writeTable(c.out, rows);
  return base::Ok();
}

// Adds what the error means for the user, chosen by its type or sentinel. The signature, checksum
// and archive messages keep the original text in front, the not-available and running ones replace
// it, and an error of another kind passes through unchanged.
base::Error explainInstall(const base::Error& err, const helpers::Entry& e) {
  if (base::As<helpers::SignatureError>(err) != nullptr) {
    return base::Errorf(
        "{}\nNothing was installed, and this cannot be overridden: a signature that is there and "
        "wrong means the release is not what it claims to be",
        err);
  }
  if (base::As<helpers::SignedRequiredError>(err) != nullptr) {
    return base::Errorf("{}\nNothing was installed, and nothing overrides this", err);
  }
  if (base::As<helpers::ChecksumError>(err) != nullptr ||
      base::As<helpers::ArchiveError>(err) != nullptr) {
    return base::Errorf("{}\nNothing was installed.", err);
  }
  if (base::Is(err, helpers::kErrNotAvailable)) {
    return base::Errorf("{} has no build for this platform (linux/amd64)", e.Name);
  }
  if (base::Is(err, helpers::kErrRunning)) {
    return base::Errorf("{} is running; stop it first with: quillmoor helpers stop {}", e.Name,
                        e.ID);
  }
  return err;
}

// Looks up a plan, shows it, asks, and installs that same plan rather than looking it up again
// after the answer. Both the lookup and the installation can fail, and both errors go through
// explainInstall.
base::Status install(helperCLI& c, const std::vector<std::string>& args) {
  base::FlagSet fs("quillmoor helpers install");
  std::string version;
  bool yes = false;
  fs.String(&version, "version", "", "install that version instead, forward or back");
  fs.Bool(&yes, "yes", false, "do not ask");
  auto rest = parse(c, fs, args, "install", 1, {"version", "yes"});
  if (!rest) return base::Unexpected(rest.error());
  auto e = entryFor((*rest)[0]);
  if (!e) return base::Unexpected(e.error());
  // Takes off one leading v, so `v1.2.0` and `1.2.0` name the same version.
  if (base::HasPrefix(version, "v")) version = version.substr(1);
  // Set once for lookup and installation, so the time spent at the question counts against the 30
  // minutes as well.
  helpers::Ctx ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30)};
  say(c.out, fmt::format("Looking up {}...\n", e->Name));
  auto plan = c.installer->PlanVersion(ctx, e->ID, version, !version.empty());
  if (!plan) return base::Unexpected(explainInstall(plan.error(), *e));
  std::string text = "\n";
  if (plan->Repair) {
    text += fmt::format("Repair {} {}\n", e->Name, plan->Version);
    text +=
        "  The installed copy no longer matches what was installed. It is replaced by a\n"
        "  checked copy of the same version.\n";
  } else {
    text += fmt::format("Install {} {}\n", e->Name, plan->Version);
  }
  text += fmt::format("  {}\n", e->Summary);
  text += fmt::format("  From:       {}\n", plan->URL);
  text +=
      "  Signature:  manifest.json is signed with Quillmoor's release key; the archive\n"
      "              is checked against it when it is downloaded\n";
  text += fmt::format("  SHA-256:    {}\n", plan->SHA256);
  text += "  It may:\n";
  for (const auto& a : e->Allows) text += fmt::format("    - {}\n", a);
  text +=
      "  This describes what it does by design. Any program running as you can read and\n"
      "  write a helper's files and reach it on this computer, and any account on this\n"
      "  computer can reach it with no sign-in. It is not sandboxed.\n";
  if (!plan->Installed.empty()) text += fmt::format("  Replaces:   {}\n", plan->Installed);
  text += "\n";
  say(c.out, text);
  auto ok = confirm(c, fmt::format("Install {} {}?", e->Name, plan->Version), yes);
  if (!ok) return base::Unexpected(ok.error());
  if (!*ok) {
    say(c.out, "Not installed.\n");
    return base::Ok();
  }
  say(c.out, fmt::format("Downloading {}...\n", plan->Archive));
  auto info = c.installer->InstallPlan(ctx, *plan);
  if (!info) return base::Unexpected(explainInstall(info.error(), *e));
  say(c.out, fmt::format("Installed {} {}.\nStart it with: quillmoor helpers start {}\n", e->Name,
                         info->version, e->ID));
  return base::Ok();
}

base::Status uninstall(helperCLI& c, const std::vector<std::string>& args) {
  base::FlagSet fs("quillmoor helpers uninstall");
  bool purge = false, yes = false;
  fs.Bool(&purge, "purge-data", false,
          "also delete the helper's data folder and its record of the newest version installed");
  fs.Bool(&yes, "yes", false, "do not ask");
  auto rest = parse(c, fs, args, "uninstall", 1, {"purge-data", "yes"});
  if (!rest) return base::Unexpected(rest.error());
  auto e = entryFor((*rest)[0]);
  if (!e) return base::Unexpected(e.error());
  if (auto [pid, running] = c.store->RunningPID(e->ID); running) {
    return base::Unexpected(
        base::Errorf("{} is running (process {}); stop it first with: quillmoor helpers stop {}",
                     e->Name, pid, e->ID));
  }
  const bool installed = c.store->Current(e->ID).second;
  // A helper that is gone can still have leftovers. After a plain uninstall that kept the data
  // folder, `uninstall -purge-data` goes on from here; without the flag, or with neither data nor
  // trust record left, there is nothing to remove.
  if (!installed && (!purge || (!c.store->HasData(e->ID) && !c.store->HasTrustRecord(e->ID)))) {
    say(c.out, fmt::format("{} is not installed.\n", e->Name));
    return base::Ok();
  }
  const std::string data = c.store->DataDir(e->ID);
  const std::string q =
      purge ? fmt::format(
                  "Remove {} and DELETE its data folder {}, and its record of the newest "
                  "version installed?",
                  e->Name, data)
            : fmt::format("Remove {}?", e->Name);
  auto ok = confirm(c, q, yes);
  if (!ok) return base::Unexpected(ok.error());
  if (!*ok) {
    say(c.out, "Not removed.\n");
    return base::Ok();
  }
  if (auto st = c.store->Uninstall(e->ID, purge); !st) return st;
  say(c.out, fmt::format("Removed {}.\n", e->Name));
  // Data is looked for after the removal, so the hint to delete it too appears only when there
  // still is some.
  if (purge) {
    say(c.out, "Its data folder was deleted.\n");
  } else if (c.store->HasData(e->ID)) {
    say(c.out, fmt::format("Its data is kept in {}\nDelete it too with: quillmoor helpers "
                           "uninstall -purge-data {}\n",
                           data, e->ID));
  }
  return base::Ok();
}

base::Status control(helperCLI& c, const std::string& word, const std::vector<std::string>& args) {
  base::FlagSet fs("quillmoor helpers " + word);
  auto rest = parse(c, fs, args, word, 1);
  if (!rest) return base::Unexpected(rest.error());
  auto e = entryFor((*rest)[0]);
  if (!e) return base::Unexpected(e.error());
  auto inst = c.findInstance();
  if (!inst) return base::Unexpected(inst.error());
  // An empty URL is findInstance's way of saying that nothing runs, as opposed to an error while
  // looking.
  if (inst->first.empty()) {
    return base::Unexpected(base::Errorf(
        "Quillmoor is not running. The running Quillmoor is what starts and watches {}, so open it "
        "first, then run this again",
        e->Name));
  }
  // Said before the request, which for start may wait up to 105 seconds.
  if (word == "start") say(c.out, fmt::format("Starting {}...\n", e->Name));
  auto st = c.request(inst->first, inst->second, word, e->ID);
  if (!st) return base::Unexpected(st.error());
  if (word == "open") {
    say(c.out, fmt::format("Opened {} in your browser.\n", st->URL));
    return base::Ok();
  }
  if (word == "stop") {
    say(c.out, fmt::format("{} is {}.\n", e->Name, st->State));
    return base::Ok();
  }
  // Only start gets this far. The request can succeed and the helper still not run, so the state
  // decides: kRunning is success, while another state prints the error and the log lines and ends
  // with 1.
  if (st->State == helpers::kRunning) {
    std::string text = fmt::format("{} is running at {}\nOpen it with: quillmoor helpers open {}\n",
                                   e->Name, st->URL, e->ID);
    if (st->Owner == "unverified") {
      text +=
          "Port owner not verified: this platform cannot confirm which process holds the port.\n";
    }
    say(c.out, text);
    return base::Ok();
  }
  std::string text = fmt::format("{} is {}.\n", e->Name, st->State);
  if (!st->Err.empty()) text += "  " + helpers::Printable(st->Err) + "\n";
  for (const auto& l : st->Log) text += "  | " + helpers::Printable(l) + "\n";
  say(c.out, text);
  return base::Unexpected(kErrAlreadyReported);
}

// Covers the token as it stands and in both escaped forms. Going on at + 3 steps over the three
// dots just written, so a token made of dots is not found in them again in the same pass. An empty
// form has to be skipped because find would match it at every position.
std::string maskToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (const std::string& form : {token, base::QueryEscape(token), base::PathEscape(token)}) {
    if (form.empty()) continue;
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "...");
    }
  }
  return text;
}

}  // namespace

base::Result<helpers::Status> HelperRequest(const std::string& base, const std::string& token,
                                            const std::string& action, const std::string& id) {
  // The action becomes part of the URL's path, so only the three known words get through.
  if (action != "start" && action != "stop" && action != "open") {
    return base::Unexpected(base::Errorf("unknown helper action {}", base::Quote(action)));
  }
  std::string root = base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  httpclient::Request req;
  req.method = "POST";
  // Both values are escaped, or an `&` or `=` in them would be read as part of the query's
  // structure.
  req.url = root + "/helpers/" + action + "?id=" + base::QueryEscape(id) +
            "&t=" + base::QueryEscape(token);
  req.deadline = std::chrono::steady_clock::now() +
                 (action == "start" ? std::chrono::seconds(105) : std::chrono::seconds(30));
  req.max_body = 64 * 1024;
  auto resp = httpclient::Do(req);
  // The token is in the URL, which an error text may quote, so the text is masked before it goes
  // up to be printed.
  if (!resp) return base::Unexpected(base::Error::New(maskToken(resp.error().Text(), token)));
  if (resp->status != 200) {
    std::string body(base::TrimSpace(resp->body));
    if (body.empty())
      body = fmt::format("{} {}", resp->status, httpclient::StatusText(resp->status));
    return base::Unexpected(base::Error::New(maskToken(body, token)));
  }
  auto j = base::Parse(resp->body);
  if (!j || !j->is_object()) {
    base::Error cause = j ? base::Error::New("not a JSON object") : j.error();
    return base::Unexpected(base::Errorf("unreadable answer from the instance: {}", cause));
  }
  helpers::Status s;
  int64_t port = 0, restarts = 0;
  base::GetString(*j, "id", s.ID);
  base::GetString(*j, "state", s.State);
  base::GetInt(*j, "port", port);
  base::GetString(*j, "url", s.URL);
  base::GetInt(*j, "pid", s.PID);
  base::GetString(*j, "error", s.Err);
  base::GetInt(*j, "restarts", restarts);
  base::GetString(*j, "owner", s.Owner);
  // A log that is missing or not an array adds nothing to s.Log, and entries that are not strings
  // are dropped.
  if (const base::Json* log = base::Find(*j, "log"); log != nullptr && log->is_array()) {
    for (const auto& l : *log) {
      if (l.is_string()) s.Log.push_back(l.get<std::string>());
    }
  }
  s.Port = static_cast<int>(port);
  s.Restarts = static_cast<int>(restarts);
  return s;
}

base::Status runHelpersWith(helperCLI& c, const std::vector<std::string>& args) {
  if (args.empty()) {
    say(c.errOut, kUsage);
    return base::Unexpected(kErrAlreadyReported);
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "help" || word == "-h" || word == "-help" || word == "--help") {
    say(c.out, kUsage);
    return base::Ok();
  }
  if (word == "list") return list(c, rest);
  if (word == "install") return install(c, rest);
  if (word == "uninstall") return uninstall(c, rest);
  // word goes on as the request's action, so this list has to match the one in HelperRequest.
  if (word == "start" || word == "stop" || word == "open") return control(c, word, rest);
  say(c.errOut, fmt::format("quillmoor helpers: unknown command {}\n\n", base::Quote(word)));
  say(c.errOut, kUsage);
  return base::Unexpected(kErrAlreadyReported);
}

base::Status runHelpers(const std::vector<std::string>& args, std::FILE* out) {
  // Handled before the dispatch and left out of the usage. It needs exactly one word after it;
  // with another count it falls through and is answered as an unknown command.
  if (args.size() == 2 && args[0] == "ctrl-break") {
    int64_t pid = 0;
    if (!base::ParseInt(args[1], &pid)) {
      return base::Unexpected(
          base::Errorf("ctrl-break: {} is not a process id", base::Quote(args[1])));
    }
    auto s = helpers::DefaultStore();
    if (!s) return base::Unexpected(s.error());
    return helpers::CtrlBreakHelper(**s, pid);
  }
  auto s = helpers::DefaultStore();
  if (!s) return base::Unexpected(s.error());
  struct stat st {};
  helperCLI c;
  c.out = out;
  // Interactive means that standard input is a character device. With a pipe or a regular file
  // confirm refuses to ask, and -yes is needed.
  c.interactive = ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
  // c only borrows: s keeps the store and the local installer lives until the return, so c must
  // not outlive this call.
  c.store = s->get();
  helpers::Installer installer(helpers::InstallerOptions{.store = s->get()});
  c.installer = &installer;
  // Three outcomes: an error, an empty pair when nothing runs, and otherwise the URL and token.
  // control tells the last two apart by the URL.
  c.findInstance = []() -> base::Result<std::pair<std::string, std::string>> {
    auto rec = RunningInstance(DefaultJoinOps());
    if (!rec) return base::Unexpected(rec.error());
    if (!rec->has_value()) return std::pair<std::string, std::string>{};
    return std::pair<std::string, std::string>{(*rec)->URL, (*rec)->Token};
  };
  c.request = HelperRequest;
  return runHelpersWith(c, args);
}

int RunHelpers(const std::vector<std::string>& args) {
  return Finish("helpers", runHelpers(args, stdout));
}

}  // namespace quillmoor::cmd
