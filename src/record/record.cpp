/*
 * Writes conversations to disk as JSON Lines transcripts, and lists, compares and prunes those
 * files. The first event of a conversation opens a session and writes a start line; later events
 * are withheld, redacted, scrubbed, clipped and appended under the manager's mutex until Finish
 * adds the closing line. That closing line is what marks a file as finished. Where a finished
 * transcript has the same name, the new one grows in a temporary file and replaces it by rename,
 * provided no earlier line got lost. Open sessions live in one map keyed by conversation, and
 * helpers ending in Locked expect that mutex to be held.
 */
#include "record/record.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "record/redact.h"
#include "session/transcript/transcript.h"

namespace quillmoor::record {

namespace tr = session::transcript;
using SysTime = std::chrono::system_clock::time_point;

const base::Error kErrClosed = base::NewSentinel("the transcripts are closed");
// Write returns this for the event that hits the cap and for later events of that session.
const base::Error kErrFull = base::NewSentinel("the transcript is full");
// Finish returns this after deleting the new file, when the new file lacks lines that the earlier
// one has.
const base::Error kErrKeptEarlier = base::NewSentinel(std::string(kKeptEarlierText));

namespace {

constexpr int kVersion = 2;
constexpr size_t kTextClip = 32768;
constexpr size_t kFieldClip = 8192;
constexpr size_t kIDMax = 256;
constexpr std::string_view kWithheld = "[withheld: a secret file]";
// What reading one transcript file on disk may take: a finished one is read
// whole to compare it with a new one.
constexpr std::chrono::seconds kRecordReadTime{30};
constexpr int64_t kFinishedReadMax = int64_t{256} << 20;

// A new line type must be added here too. loadFinished gives up on a file with an unlisted type,
// and supersedes then lets an earlier file of that kind be replaced and turns a new one down.
const char* const kTypes[] = {"recording_started", "recording_stopped",  "recording_truncated",
                              "user_prompt",       "assistant_message",  "tool_call",
                              "tool_result",       "conversation_title", "conversation_compacted"};

bool knownType(std::string_view t) {
  for (const char* k : kTypes)
    if (t == k) return true;
  return false;
}

// A transcript that ended at its size cap counts as finished just as one that was stopped does.
bool closingType(std::string_view t) {
  return t == "recording_stopped" || t == "recording_truncated";
}

// The pattern is not anchored, so callers decide where a note may stand: receivedLen wants it at
// the very end of the text, while sanitise accepts it anywhere in an encoded input.
const RE2& clipNoteRE() {
  static const RE2 re("…\\[clipped (\\d+) bytes\\]");
  return re;
}

// Rebuilds every object of v with its keys in sorted order.
base::Json sortedKeys(const base::Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    base::Json out = base::Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

// Used for writing lines and also for comparing values in sanitise, so both sides of a comparison
// are encoded by the same rules.
std::string encodeLine(const base::Json& line) {
  base::MarshalOptions o;
  o.indent = "";
  o.escape_html = true;
  return base::Marshal(line, o);
}

// A missing member and one that is not a string both give "", so callers cannot tell them from an
// empty string.
std::string strOf(const base::Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The line of one event, before the manager's own fields are filled in.
base::Json entryOf(const tr::ExportEvent& ev) {
  base::Json l = base::Json::object();
  l["v"] = kVersion;
  // Placeholder values: writeLocked overwrites seq, session, project, agent and conversation. An
  // empty model is dropped later by ordered, unless the event is a message or tool call that sets
  // it below.
  l["seq"] = 0;
  l["time"] = stamp(ev.Time);
  l["session"] = "";
  l["project"] = "";
  l["agent"] = "";
  l["model"] = "";
  l["conversation"] = "";
  l["gitBranch"] = ev.GitBranch;
  l["cwd"] = ev.Cwd;
  l["agentVersion"] = ev.AgentVersion;
  const char* type = "user_prompt";
  switch (ev.Kind) {
    case tr::ExportKind::ExportPrompt:
      type = "user_prompt";
      break;
    case tr::ExportKind::ExportAssistant:
      type = "assistant_message";
      break;
    case tr::ExportKind::ExportToolCall:
      type = "tool_call";
      break;
    case tr::ExportKind::ExportToolResult:
      type = "tool_result";
      break;
    case tr::ExportKind::ExportTitle:
      type = "conversation_title";
      break;
    case tr::ExportKind::ExportCompaction:
      type = "conversation_compacted";
      break;
  }
  l["type"] = type;
  std::string_view t = type;
  if (t == "user_prompt" || t == "assistant_message") l["text"] = ev.Text;
  if (t == "assistant_message" || t == "tool_call") {
    l["model"] = ev.Model;
    if (ev.Usage) {
      // Just the counts that are present are copied, so an unknown count stays distinct from a
      // count of zero. ordered keeps usage even when this object ends up empty.
      base::Json u = base::Json::object();
      if (ev.Usage->InputTokens) u["inputTokens"] = *ev.Usage->InputTokens;
      if (ev.Usage->OutputTokens) u["outputTokens"] = *ev.Usage->OutputTokens;
      if (ev.Usage->CacheCreationInputTokens)
        u["cacheCreationInputTokens"] = *ev.Usage->CacheCreationInputTokens;
      if (ev.Usage->CacheReadInputTokens)
        u["cacheReadInputTokens"] = *ev.Usage->CacheReadInputTokens;
      l["usage"] = u;
    }
    l["stopReason"] = ev.StopReason;
  }
  if (t == "conversation_title") l["title"] = ev.Text;
  if (t == "conversation_compacted") {
    l["trigger"] = ev.Trigger;
    l["tokensBefore"] = ev.TokensBefore;
    l["tokensAfter"] = ev.TokensAfter;
  }
  if (t == "tool_call" || t == "tool_result") {
    l["tool"] = ev.Tool;
    l["toolUseId"] = ev.ToolUseID;
  }
  if (t == "tool_call" && !ev.Input.empty()) {
    // Input that does not parse as JSON is stored as one JSON string rather than lost.
    auto parsed = base::Parse(ev.Input);
    l["input"] = parsed ? *parsed : base::Json(ev.Input);
  }
  if (t == "tool_result") {
    l["output"] = ev.Output;
    l["isError"] = ev.IsError;
    l["interrupted"] = ev.Interrupted;
  }
  return l;
}

// The key order of the line format; members missing or empty where the
// format leaves them out are dropped here.
base::Json ordered(const base::Json& l) {
  // This list is also a filter: a member of the line that is not named here is silently left out
  // of the file, so a new field needs an entry at the place where it should appear.
  static const char* const kOrder[] = {
      "v",           "seq",          "time",       "session", "project",      "agent",
      "model",       "conversation", "gitBranch",  "cwd",     "agentVersion", "type",
      "text",        "usage",        "stopReason", "title",   "trigger",      "tokensBefore",
      "tokensAfter", "tool",         "toolUseId",  "input",   "output",       "isError",
      "interrupted", "redacted",     "clipped"};
  base::Json out = base::Json::object();
  for (const char* k : kOrder) {
    auto it = l.find(k);
    if (it == l.end()) continue;
    std::string_view key = k;
    // These keys are written even when zero, false or empty, since there the value itself says
    // something: a tool result shows isError false. For other keys absence stands for the empty
    // value, so redacted false or tokensBefore 0 is not written.
    bool always = key == "v" || key == "seq" || key == "time" || key == "session" ||
                  key == "type" || key == "usage" || key == "input" || key == "isError" ||
                  key == "interrupted";
    if (!always) {
      if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
      if (it->is_number_integer() && it->get<int64_t>() == 0) continue;
      if (it->is_boolean() && !it->get<bool>()) continue;
      if (it->is_object() && it->empty()) continue;
    }
    // Sorting the keys makes equal inputs encode to the same bytes whatever order their members
    // arrived in.
    out[k] = key == "input" ? sortedKeys(*it) : *it;
  }
  return out;
}

// The length a field had before any clipping, upstream clips included; the
// second answer says whether it arrived with a clip note at its end.
std::pair<int64_t, bool> receivedLen(const std::string& s) {
  re2::StringPiece in(s), m, num;
  // The outer group captures the whole note and the inner one its digits. A text with 100 bytes
  // before a final "…[clipped 50 bytes]" gives start 100 and n 50, so 150 is reported as the
  // length before clipping. A number that ParseInt rejects falls through to the plain size.
  if (RE2::PartialMatch(in, "(" + clipNoteRE().pattern() + ")", &m, &num)) {
    size_t start = static_cast<size_t>(m.data() - s.data());
    if (start + m.size() == s.size()) {
      int64_t n = 0;
      if (base::ParseInt(std::string(num), &n)) return {static_cast<int64_t>(start) + n, true};
    }
  }
  return {static_cast<int64_t>(s.size()), false};
}

// Every string of a value passed through the scrubber, keys left as they are.
void scrubStrings(base::Json& v, const TextScrub& scrub) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // scrub returns its result before v is assigned, so the reference s is still valid while scrub
    // reads it.
    if (!s.empty()) v = scrub(s);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) scrubStrings(e, scrub);
  }
}

// Redacts, scrubs (when a scrubber is given) and clips the line's texts and
// input, noting what changed.
void sanitise(base::Json& l, const TextScrub& scrub) {
  std::string type = strOf(l, "type");
  size_t textLimit =
      (type == "user_prompt" || type == "assistant_message") ? kTextClip : kFieldClip;
  // Starts from the flag Write may already have set for withheld texts, so a later pass that
  // changes nothing does not clear it.
  bool redacted = l.value("redacted", false);
  std::map<std::string, int64_t> clipped;
  struct Field {
    const char* key;
    size_t limit;
  };
  // Keys the line does not have are skipped below, so one table serves the different line types.
  // Output gets the smaller limit because textLimit is larger just for prompts and assistant
  // messages.
  const Field fields[] = {{"text", textLimit},
                          {"title", kFieldClip},
                          {"cwd", kFieldClip},
                          {"gitBranch", kFieldClip},
                          {"output", textLimit}};
  for (const Field& f : fields) {
    auto it = l.find(f.key);
    if (it == l.end() || !it->is_string()) continue;
    const std::string& orig = it->get_ref<const std::string&>();
    if (orig.empty()) continue;
    // The length is taken from the text as it arrived, before redaction can make it shorter or
    // longer.
    auto [received, noted] = receivedLen(orig);
    // Redaction and scrubbing come before clipping so that they see the whole text; a secret cut
    // in two at the limit might no longer match its pattern.
    std::string red = Redact(orig);
    if (scrub) red = scrub(red);
    if (red != orig) redacted = true;
    std::string cut = Clip(red, f.limit);
    // A field that was already clipped upstream is noted even if it fits the limit here, so that
    // clipped tells the reader about both kinds of loss.
    if (cut != red || noted) clipped[f.key] = received;
    *it = std::move(cut);
  }
  if (auto it = l.find("input"); it != l.end()) {
    // The input may be nested, so changes are found by comparing encodings before and after a
    // step. The length noted under clipped is that of the encoded input before redaction, not of a
    // single string in it.
    std::string enc = encodeLine(*it);
    base::Json red = RedactValue(*it);
    if (scrub) scrubStrings(red, scrub);
    std::string redEnc = encodeLine(red);
    if (redEnc != enc) redacted = true;
    base::Json cut = ClipValue(red, kFieldClip);
    if (encodeLine(cut) != redEnc || RE2::PartialMatch(enc, clipNoteRE()))
      clipped["input"] = static_cast<int64_t>(enc.size());
    *it = std::move(cut);
  }
  if (redacted) l["redacted"] = true;
  if (!clipped.empty()) {
    base::Json c = base::Json::object();
    for (const auto& [k, v] : clipped) c[k] = v;
    l["clipped"] = c;
  }
}

bool touchesSecretFile(const base::Json& input) {
  if (!input.is_object()) return false;
  for (const char* k : {"path", "filePath", "file_path", "notebook_path"}) {
    auto it = input.find(k);
    if (it != input.end() && it->is_string() && SecretPath(it->get<std::string>())) return true;
  }
  auto it = input.find("command");
  if (it != input.end() && it->is_string()) {
    // A command is judged word by word, with quotes and semicolons taken off both ends. In `cat
    // "/app/.env";` the second word becomes /app/.env, and SecretPath matches it.
    for (std::string w : base::Fields(it->get<std::string>())) {
      size_t a = w.find_first_not_of("\"';");
      if (a == std::string::npos) continue;
      size_t b = w.find_last_not_of("\"';");
      if (SecretPath(w.substr(a, b - a + 1))) return true;
    }
  }
  return false;
}

// Expects an object, which Write checks before calling. String values directly in it are replaced
// unless they hold a path or the command; keys and values of other kinds stay, so the line still
// shows the shape of the call.
base::Json withholdInput(const base::Json& input) {
  base::Json out = base::Json::object();
  for (auto it = input.begin(); it != input.end(); ++it) {
    const std::string& k = it.key();
    bool keep = k == "path" || k == "command" || k == "filePath" || k == "file_path" ||
                k == "notebook_path";
    out[k] = (it->is_string() && !keep) ? base::Json(std::string(kWithheld)) : *it;
  }
  return out;
}

// What identifies a line when two transcripts are compared. Text and seq are left out, so a line
// still counts as the same when its text was redacted or clipped differently or its position
// moved.
struct LineKey {
  std::string type, time, toolUseId;
  bool operator==(const LineKey&) const = default;
};

// Every line of a finished version-2 file, or nothing.
std::optional<std::vector<LineKey>> loadFinished(const std::string& path) {
  auto data = base::ReadRegularFile(
      path,
      {.maxBytes = kFinishedReadMax, .within = kRecordReadTime, .link = base::FinalLink::kRefuse});
  if (!data) return std::nullopt;
  std::vector<LineKey> out;
  std::string_view rest = *data;
  bool first = true;
  std::string lastType;
  while (!rest.empty()) {
    // Without a final newline, substr(0, npos) takes the rest and the loop ends after it. An empty
    // line in the middle does not parse and makes the whole file count as not finished.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto j = base::Parse(line);
    if (!j || !j->is_object()) return std::nullopt;
    LineKey k{strOf(*j, "type"), strOf(*j, "time"), strOf(*j, "toolUseId")};
    if (!knownType(k.type)) return std::nullopt;
    // The version is checked on the first line alone; the type is checked on each line.
    if (first) {
      auto v = j->find("v");
      if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != kVersion)
        return std::nullopt;
      first = false;
    }
    lastType = k.type;
    out.push_back(std::move(k));
  }
  if (out.empty() || !closingType(lastType)) return std::nullopt;
  return out;
}

void removeSuperseded(const std::string& folder, const std::string& keep, const Meta& meta) {
  auto names = base::ReadDirNames(folder);
  if (!names) return;
  // The name holds at most eight characters of the conversation ID, so the suffix is just a cheap
  // first filter. Two conversations can share it, which is why the full ID in the first line
  // decides below.
  std::string suffix = "-" + shortConversation(meta.Conversation) + ".jsonl";
  for (const auto& name : *names) {
    if (name == keep || !base::HasSuffix(name, suffix)) continue;
    std::string p = base::JoinPath(folder, name);
    auto st = base::Lstat(p);
    if (!st || !S_ISREG(st->st_mode)) continue;
    auto first = readFirstLine(p);
    if (!first) continue;
    auto j = base::Parse(*first);
    if (!j || !j->is_object() || strOf(*j, "type") != "recording_started") continue;
    if (strOf(*j, "conversation") != meta.Conversation) continue;
    // A file without a closing line is kept, as its session may still be writing to it.
    if (!finished(p)) continue;
    (void)base::Remove(p);
  }
}

base::Status renameRetry(const std::string& from, const std::string& to, int n) {
  base::Status last;
  for (int k = 1; k <= n; ++k) {
    last = base::Rename(from, to);
    if (last) return last;
    // The pause grows by 50 ms per attempt and is left out after the last one. With n at 6 the
    // pauses add up to 50 + 100 + 150 + 200 + 250 = 750 ms.
    if (k < n) std::this_thread::sleep_for(std::chrono::milliseconds(50 * k));
  }
  return last;
}

struct ListedFile {
  std::string path, folder;
  int64_t size = 0;
  SysTime modified{};
};

std::vector<ListedFile> listFolder(const std::string& folder) {
  std::vector<ListedFile> out;
  auto names = base::ReadDirNames(folder);
  if (!names) return out;
  for (const auto& name : *names) {
    // Names made by tempName end in .new, so listing and pruning pass over transcripts still being
    // written under such a name.
    if (!base::HasSuffix(name, ".jsonl")) continue;
    std::string p = base::JoinPath(folder, name);
    auto st = base::Lstat(p);
    // Lstat looks at the entry itself, so a symbolic link is left out whatever it points to.
    if (!st || !S_ISREG(st->st_mode)) continue;
    out.push_back({p, base::BaseName(folder), static_cast<int64_t>(st->st_size), base::ModTime(*st)});
  }
  return out;
}

struct FileLock {
  std::mutex mu;
  // Counts holders and waiters together. It is guarded by gLockRegistryMu, not by mu, and the
  // entry leaves the map when it reaches zero.
  int users = 0;
};
std::mutex gLockRegistryMu;
std::map<std::string, std::shared_ptr<FileLock>>& lockRegistry() {
  // The map is deliberately left undestroyed, so a lock released while the program exits still
  // finds it.
  static auto* m = new std::map<std::string, std::shared_ptr<FileLock>>();
  return *m;
}

}  // namespace

// ---- Names ----

std::string stamp(SysTime t) { return base::FormatRFC3339(base::Time::FromSysUTC(t)); }

// Limits an ID to 256 bytes without splitting a UTF-8 character: if a three-byte character starts
// at offset 255, the result is 255 bytes long. For a longer ID, the prefix is cut back until it is
// valid as a whole, so an invalid byte within it ends the result there.
std::string cutID(std::string_view s) {
  if (s.size() <= kIDMax) return std::string(s);
  size_t n = kIDMax;
  while (n > 0 && !base::utf8::Valid(s.substr(0, n))) --n;
  return std::string(s.substr(0, n));
}

std::string tempNameFrom(const std::string& target, const std::optional<std::string>& random,
                         SysTime now) {
  std::string bytes;
  // Six bytes become twelve hex digits, the length isTemp expects. The fallback fills four bytes
  // from the clock and leaves two zero, so a low word of 0x01020304 gives "010203040000".
  if (random && random->size() == 6) {
    bytes = *random;
  } else {
    // Without randomness the time still keeps two writers of one name apart
    // unless they start within the same nanosecond count modulo 2^32.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto low = static_cast<uint32_t>(static_cast<uint64_t>(ns));
    bytes = {static_cast<char>(low >> 24),
             static_cast<char>(low >> 16),
             static_cast<char>(low >> 8),
             static_cast<char>(low),
             '\0',
             '\0'};
  }
  return target + "." + base::HexEncode(bytes) + ".new";
}

std::string tempName(const std::string& target, SysTime now) {
  return tempNameFrom(target, base::TryRandomBytes(6), now);
}

bool isTemp(std::string_view name) {
  // Has to agree with the names tempNameFrom builds, or sweepStale would not recognise leftovers.
  // The hex part is optional, so "x.jsonl.new" counts as well.
  static const RE2 re("\\.jsonl(\\.[0-9a-f]{12})?\\.new$");
  return RE2::PartialMatch(name, re);
}

// Builds a readable name plus a hash of the project's root, so projects with equal names but
// different roots get different folders. "../My App" becomes "..-My-App" and, once dashes and dots
// are trimmed from its ends, "My-App"; a name with nothing left becomes "project".
std::string Folder(std::string_view project, std::string_view projectRoot) {
  static const RE2 bad("[^A-Za-z0-9._-]+");
  std::string name(project);
  RE2::GlobalReplace(&name, bad, "-");
  size_t a = name.find_first_not_of("-.");
  name = a == std::string::npos ? "" : name.substr(a, name.find_last_not_of("-.") - a + 1);
  if (name.empty()) name = "project";
  if (name.size() > 40) name.resize(40);
  // Lowercasing first makes roots that differ just in case share a folder when the project name is
  // equal.
  std::string lower = base::utf8::ToLower(projectRoot);
  uint32_t h = 2166136261u;
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t sz = 0;
    char32_t c = base::utf8::Decode(rest, &sz);
    if (sz == 0) sz = 1;
    // The hash runs over code points rather than bytes and relies on unsigned arithmetic wrapping
    // at 32 bits. Changing any step would give existing projects a new folder and leave their
    // transcripts in the old one.
    h = (h ^ static_cast<uint32_t>(c)) * 16777619u;
    rest.remove_prefix(sz);
  }
  return fmt::format("{}-{:08x}", name, h);
}

// Keeps the first eight permitted characters and skips the others rather than replacing them:
// "a/b:c" gives "abc". The result can be empty and need not be unique.
std::string shortConversation(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (ok) out.push_back(c);
    if (out.size() == 8) break;
  }
  return out;
}

std::string SessionID(SysTime start, const Meta& meta) {
  std::time_t secs = std::chrono::system_clock::to_time_t(start);
  // to_time_t may round up; stepping back one second when it passed start gives the second in
  // which start falls. The same conversation starting in the same second therefore yields the same
  // ID, which is how openLocked comes upon an earlier transcript.
  if (start < std::chrono::system_clock::from_time_t(secs)) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf) + "-" + shortConversation(meta.Conversation);
}

bool SecretPath(std::string_view word) {
  // Takes what follows the first equals sign, then the last path component, so
  // "--key=/etc/tls/server.pem" is judged as "server.pem". The dash test comes after the first
  // step; otherwise such an option would be turned away before its value was seen.
  if (auto eq = word.find('='); eq != std::string_view::npos) word = word.substr(eq + 1);
  if (word.empty() || word.front() == '-') return false;
  if (auto slash = word.find_last_of("/\\"); slash != std::string_view::npos)
    word = word.substr(slash + 1);
  std::string b = base::utf8::ToLower(word);
  auto ends = [&](std::string_view s) { return base::HasSuffix(b, s); };
  if (b == ".env" || base::HasPrefix(b, ".env.")) return true;
  // Private key names such as id_rsa match, while their public halves ending in .pub are let
  // through here.
  if (base::HasPrefix(b, "id_") && !ends(".pub")) return true;
  for (const char* n : {".npmrc", ".netrc", "_netrc", ".pgpass", ".git-credentials"})
    if (b == n) return true;
  if (b.find("credential") != std::string::npos) return true;
  for (const char* e : {".pem", ".key", ".p12", ".pfx", ".ppk", ".keystore", ".jks"})
    if (ends(e)) return true;
  return false;
}

// Builds the path without creating anything, so listing does not leave an empty folder behind;
// EnsureRoot is the variant that creates it.
base::Result<std::string> Root(const DirGetter& dir) {
  auto d = dir();
  if (!d) return base::Unexpected(d.error());
  return base::JoinPath(*d, "recordings");
}

base::Result<std::string> EnsureRoot(const DirGetter& dir) {
  auto r = Root(dir);
  if (!r) return r;
  if (auto s = base::MkdirAll(*r, 0700); !s) return base::Unexpected(s.error());
  return r;
}

// ---- Files on disk ----

bool finished(const std::string& path) {
  // Not waiting on a pipe or a device: only a regular file counts.
  auto file = base::OpenRegular(path);
  if (!file) return false;
  const int64_t size = file->size();
  // The last line is enough, so at most the final 65536 bytes are read: a file of 70000 bytes is
  // read from offset 4464. A last line longer than this window does not parse and counts as not
  // finished.
  const int64_t from = size > 65536 ? size - 65536 : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  const base::Deadline deadline(kRecordReadTime);
  while (got < buf.size()) {
    ssize_t n = base::ReadAt(file->fd.get(), buf.data() + got, buf.size() - got,
                             from + static_cast<int64_t>(got), deadline);
    // End of file, an error and a missed deadline all end the loop; the verdict then rests on the
    // bytes read so far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  size_t nl = buf.rfind('\n');
  std::string_view last =
      nl == std::string::npos ? std::string_view(buf) : std::string_view(buf).substr(nl + 1);
  auto j = base::Parse(last);
  return j && j->is_object() && closingType(strOf(*j, "type"));
}

// Checks that the lines of the earlier transcript, apart from its closing line, occur in the new
// one in the same order. Old A, B, stop is covered by new A, X, B, C, stop but not by B, A, stop.
// An earlier file that is missing, unfinished or of another version may be replaced; a new file
// that does not load as finished may not replace a finished one.
bool supersedes(const std::string& earlier, const std::string& fresh) {
  auto old = loadFinished(earlier);
  if (!old) return true;
  auto now = loadFinished(fresh);
  if (!now) return false;
  size_t at = 0;
  for (size_t i = 0; i + 1 < old->size(); ++i) {
    bool found = false;
    while (at < now->size()) {
      // The position just moves forward, so the comparison is a single pass and one new line
      // cannot stand for two equal old ones.
      if ((*now)[at++] == (*old)[i]) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

base::Result<std::string> readFirstLine(const std::string& path) {
  auto file = base::OpenRegular(path, base::FinalLink::kRefuse);
  if (!file) return base::Unexpected(file.error());
  // A first line of more than 16384 bytes comes back cut. Its JSON then does not parse, and the
  // callers treat the file as one without a start line. An empty file gives "".
  std::string buf(16384, '\0');
  ssize_t n = base::ReadAt(file->fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return base::Unexpected(base::Error::Sys("read", path, errno));
  buf.resize(static_cast<size_t>(n));
  if (auto nl = buf.find('\n'); nl != std::string::npos) buf.resize(nl);
  return buf;
}

std::function<void()> lockFile(const std::string& path) {
  std::shared_ptr<FileLock> l;
  {
    std::lock_guard g(gLockRegistryMu);
    auto& slot = lockRegistry()[path];
    if (!slot) slot = std::make_shared<FileLock>();
    // Counted before waiting for the lock, so the current holder's release does not erase an entry
    // that someone is queued on.
    ++slot->users;
    l = slot;
  }
  // Taken after the registry mutex is released, so waiting for one path does not hold up others.
  // The returned function must be called exactly once, on the thread that took the lock; it keeps
  // the mutex alive through its shared pointer. The lock works within this process alone.
  l->mu.lock();
  return [l, path] {
    l->mu.unlock();
    std::lock_guard g(gLockRegistryMu);
    if (--l->users == 0) lockRegistry().erase(path);
  };
}

void sweepStale(const std::string& folder, const std::vector<std::string>& open, SysTime now) {
  auto names = base::ReadDirNames(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (!isTemp(name)) continue;
    std::string p = base::JoinPath(folder, name);
    if (std::find(open.begin(), open.end(), p) != open.end()) continue;
    auto st = base::Lstat(p);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // A younger temporary file may belong to a transcript that another process is still writing,
    // so just those untouched for over a day are removed.
    if (now - base::ModTime(*st) > std::chrono::hours(24)) (void)base::Remove(p);
  }
}

// Works in two passes: files over 30 days old go first, then the oldest of the rest until at most
// 100 files and 268435456 bytes remain. Both limits must hold, so with 103 small, recent,
// unprotected files the three oldest are removed. Protected files count towards the limits but
// stay, so a folder can end up above them.
void prune(const std::string& folder, const std::vector<std::string>& keep, SysTime now) {
  auto isKept = [&](const std::string& p) {
    return std::find(keep.begin(), keep.end(), p) != keep.end();
  };
  std::vector<ListedFile> rest;
  for (auto& f : listFolder(folder)) {
    if (!isKept(f.path) && now - f.modified > std::chrono::hours(24 * 30)) {
      // A file that could not be deleted still takes up space, so it falls through and is counted
      // in the second pass.
      if (base::Remove(f.path)) continue;
    }
    rest.push_back(std::move(f));
  }
  std::stable_sort(rest.begin(), rest.end(), [](const ListedFile& a, const ListedFile& b) {
    return a.modified < b.modified;
  });
  int64_t total = 0;
  for (const auto& f : rest) total += f.size;
  size_t count = rest.size();
  for (const auto& f : rest) {
    if (count <= 100 && total <= 268435456) break;
    if (isKept(f.path)) continue;
    if (base::Remove(f.path)) {
      --count;
      total -= f.size;
    }
  }
}

// ---- Listing ----

base::Json InfoJSON(const Info& info) {
  base::Json j = base::Json::object();
  j["path"] = info.Path;
  j["folder"] = info.Folder;
  j["size"] = info.Size;
  j["modified"] = base::FormatRFC3339(base::Time::FromSys(info.Modified));
  if (!info.Started.empty()) j["started"] = info.Started;
  if (!info.Project.empty()) j["project"] = info.Project;
  if (!info.Conversation.empty()) j["conversation"] = info.Conversation;
  if (!info.Agent.empty()) j["agent"] = info.Agent;
  // Zero means that no version was read from a start line.
  if (info.Version != 0) j["version"] = info.Version;
  return j;
}

base::Result<std::vector<Info>> ListContext(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline,
    const DirGetter& dir) {
  auto root = Root(dir);
  if (!root) return base::Unexpected(root.error());
  auto folders = base::ReadDirNames(*root);
  if (!folders) {
    // A recordings folder that does not exist yet is an empty list, not an error.
    if (base::IsNotExist(folders.error())) return std::vector<Info>{};
    return base::Unexpected(folders.error());
  }
  std::vector<Info> out;
  for (const auto& name : *folders) {
    std::string folder = base::JoinPath(*root, name);
    auto st = base::Lstat(folder);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // Looks one level deep, so files in a project's exports folder do not appear in the list.
    for (const auto& f : listFolder(folder)) {
      // Checked before each file is opened. Stopping or running out of time returns an error
      // rather than a partial list.
      if (stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        return base::Unexpected(base::kErrDeadline);
      Info info{f.path, f.folder, f.size, f.modified};
      // A file whose first line cannot be used is still listed, with its path, size and time; its
      // version stays 0, so Supported turns it down.
      if (auto first = readFirstLine(f.path)) {
        auto j = base::Parse(*first);
        if (j && j->is_object() && strOf(*j, "type") == "recording_started") {
          info.Started = strOf(*j, "time");
          info.Project = strOf(*j, "project");
          info.Conversation = strOf(*j, "conversation");
          info.Agent = strOf(*j, "agent");
          auto v = j->find("v");
          if (v != j->end() && v->is_number_integer()) info.Version = v->get<int64_t>();
        }
      }
      out.push_back(std::move(info));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Info& a, const Info& b) { return a.Modified > b.Modified; });
  return out;
}

base::Result<std::vector<Info>> List(const DirGetter& dir) {
  return ListContext(std::stop_token{}, std::nullopt, dir);
}

bool Supported(const Info& info) { return info.Version == kVersion && !info.Started.empty(); }

// ---- The manager ----

struct Manager::Session {
  base::UniqueFd f;
  // The file being written. It is a temporary one when final is set, and the transcript's own
  // place otherwise.
  std::string path;
  // Where Finish moves the file; empty when the transcript is written in place.
  std::string final;
  bool replaces = false;
  std::string id;
  // The number of the last event line written; the next line takes seq + 1.
  int64_t seq = 0;
  int64_t size = 0;
  // Set once the size cap is hit; from then on writeLocked writes nothing for this session.
  bool capped = false;
  // Time of the latest event, which becomes the time of the closing line.
  SysTime last{};
  LineCtx ctx;
  // Tells by tool-use ID whether a call touched a secret file, until its result arrives.
  std::map<std::string, bool> secret;
  bool lastSecret = false;
};

// The clock is used through the pointer whenever a session opens, so it must not be null and must
// outlive the manager.
Manager::Manager(DirGetter dir, base::Clock* clock) : dir_(std::move(dir)), clock_(clock) {}
Manager::~Manager() { Close(); }

// Applies from the next line on, to sessions already open as well.
void Manager::SetMaxFileBytes(int64_t n) {
  std::lock_guard g(mu_);
  max_ = n;
}

void Manager::SetScrub(TextScrub scrub) {
  std::lock_guard g(mu_);
  scrub_ = std::move(scrub);
}

// Both openLocked and Finish read these settings, so they should not change between the first
// Write of a conversation and its Finish. A target is written directly and must not exist yet.
void Manager::SetExportMode(bool on, std::string target) {
  std::lock_guard g(mu_);
  export_ = on;
  target_ = std::move(target);
}

bool Manager::Active(const std::string& conversation) {
  std::lock_guard g(mu_);
  return open_.count(conversation) > 0;
}

std::string Manager::Path(const std::string& conversation) {
  std::lock_guard g(mu_);
  auto it = open_.find(conversation);
  if (it == open_.end()) return "";
  // Gives the place where the transcript will end up, not the temporary file. Until Finish
  // succeeds, an earlier transcript may still be there.
  return it->second->final.empty() ? it->second->path : it->second->final;
}

bool Manager::replacing(const std::string& conversation) {
  std::lock_guard g(mu_);
  auto it = open_.find(conversation);
  return it != open_.end() && !it->second->final.empty() && it->second->replaces;
}

int64_t Manager::seqOf(const std::string& conversation) {
  std::lock_guard g(mu_);
  auto it = open_.find(conversation);
  return it == open_.end() ? 0 : it->second->seq;
}

// Lists both the temporary and the final path of open sessions, so prune spares an earlier
// transcript that a session is about to replace or be compared with.
std::vector<std::string> Manager::protectedLocked(const std::string& extra) {
  std::vector<std::string> keep{extra};
  for (const auto& [_, s] : open_) {
    keep.push_back(s->path);
    if (!s->final.empty()) keep.push_back(s->final);
  }
  return keep;
}

// Expects that the conversation has no open session, since the map entry is overwritten. The
// returned pointer belongs to open_ and is valid until that entry is erased.
base::Result<Manager::Session*> Manager::openLocked(const Meta& meta, SysTime start) {
  auto state = dir_();
  if (!state) return base::Unexpected(state.error());
  std::string id = SessionID(start, meta);
  std::string folder =
      base::JoinPath(base::JoinPath(*state, "recordings"), Folder(meta.Project, meta.ProjectRoot));
  if (export_) folder = base::JoinPath(folder, "exports");
  std::string file = base::JoinPath(folder, id + ".jsonl");
  std::string path, final;
  int flags = O_WRONLY | O_CREAT;
  if (!target_.empty()) {
    folder = base::DirName(target_);
    path = target_;
    // O_EXCL makes an existing file at the target an error instead of overwriting it.
    flags |= O_EXCL;
  } else if (export_ || finished(file)) {
    final = file;
    path = tempName(file, clock_->Now());
    flags |= O_TRUNC;
  } else {
    path = file;
    flags |= O_TRUNC;
  }
  base::Result<base::UniqueFd> fd = base::Unexpected(base::Error::New("not opened"));
  if (target_.empty()) {
    // The recordings folder is the instance's own: a link an agent put in it
    // (an exports folder that points into a repository, say) is refused, and
    // the file is made in the folder that was opened, whatever is renamed
    // meanwhile.
    std::string rel = "recordings/" + Folder(meta.Project, meta.ProjectRoot);
    if (export_) rel += "/exports";
    auto dir = base::MkdirBeneath(*state, rel, 0700);
    if (!dir)
      return base::Unexpected(base::Errorf("create the recordings folder: {}", dir.error()));
    const std::string name = base::BaseName(path);
    // A pipe or a device at the name is refused rather than waited on.
    int raw = ::openat(dir->get(), name.c_str(),
                       flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (raw < 0) {
      fd = base::Unexpected(base::Error::Sys("open", path, errno));
    } else {
      fd = base::UniqueFd(raw);
    }
  } else {
    if (auto s = base::MkdirAll(folder, 0700); !s)
      return base::Unexpected(base::Errorf("create the recordings folder: {}", s.error()));
    fd = base::Open(path, flags | O_NONBLOCK, 0600);
  }
  if (!fd) return base::Unexpected(base::Errorf("create the transcript: {}", fd.error()));
  // The open descriptor is checked rather than the path, so the answer is about the very file that
  // will be written.
  if (struct stat st{}; fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Errorf("create the transcript: {} is not a regular file", path));
  }
  auto s = std::make_unique<Session>();
  s->f = std::move(*fd);
  s->path = path;
  s->final = final;
  // final is also set for an export that has no predecessor, so whether something is being
  // replaced has to be recorded separately.
  s->replaces = !final.empty() && base::Lstat(final).has_value();
  s->id = id;
  Session* raw = s.get();
  // Registered before the sweep, so the list of open paths built below already includes the new
  // file.
  open_[meta.Conversation] = std::move(s);
  if (target_.empty()) {
    std::vector<std::string> mine;
    for (const auto& [_, o] : open_) mine.push_back(o->path);
    sweepStale(folder, mine, clock_->Now());
  }
  if (!export_) prune(folder, protectedLocked(path), clock_->Now());
  return raw;
}

base::Status Manager::writeLocked(const Meta& meta, base::Json line) {
  auto it = open_.find(meta.Conversation);
  // Writing to a missing or capped session succeeds without doing anything; Write checks capped
  // itself to report kErrFull.
  if (it == open_.end() || it->second->capped) return base::Ok();
  Session& s = *it->second;
  line["v"] = kVersion;
  line["seq"] = s.seq + 1;
  line["session"] = s.id;
  line["project"] = meta.Project;
  line["agent"] = meta.Agent;
  line["conversation"] = cutID(meta.Conversation);
  for (const char* k : {"tool", "toolUseId", "agentVersion", "trigger"}) {
    auto f = line.find(k);
    if (f != line.end() && f->is_string()) *f = cutID(f->get<std::string>());
  }
  std::string rawBranch = strOf(line, "gitBranch"), rawCwd = strOf(line, "cwd");
  // Sanitising works on a copy, so the closing line built at the cap can start from the raw branch
  // and folder and record their received lengths correctly.
  base::Json clean = line;
  sanitise(clean, scrub_);
  std::string enc = encodeLine(ordered(clean)) + "\n";
  // Checked before writing, so a line goes in whole or not at all. With a cap of 1000 bytes and
  // 900 used, a line of 150 is left out, while one of 100 still fits.
  if (s.size + static_cast<int64_t>(enc.size()) > max_) {
    s.capped = true;
    base::Json t = base::Json::object();
    t["v"] = kVersion;
    // Takes the number of the line that did not fit, so the sequence has no gap. This closing line
    // may itself go past the cap.
    t["seq"] = s.seq + 1;
    t["time"] = line.value("time", "");
    t["session"] = s.id;
    t["project"] = meta.Project;
    t["agent"] = meta.Agent;
    t["conversation"] = cutID(meta.Conversation);
    t["gitBranch"] = rawBranch;
    t["cwd"] = rawCwd;
    t["agentVersion"] = strOf(line, "agentVersion");
    t["type"] = "recording_truncated";
    t["text"] =
        fmt::format("the transcript reached its size cap of {} MiB and ended here", max_ / 1048576);
    sanitise(t, scrub_);
    return base::WriteAll(s.f.get(), encodeLine(ordered(t)) + "\n");
  }
  if (auto w = base::WriteAll(s.f.get(), enc); !w) return w;
  s.size += static_cast<int64_t>(enc.size());
  // Advanced after the write has succeeded, so a failed write uses up no number.
  s.seq += 1;
  return base::Ok();
}

// Deletes temporary files but leaves one written in place, without a closing line, so that
// finished answers false for it. Close passes the map's own key by reference, so conversation must
// not be read after the erase.
void Manager::dropLocked(const std::string& conversation) {
  auto it = open_.find(conversation);
  if (it == open_.end()) return;
  it->second->f.reset();
  if (!it->second->final.empty()) (void)base::Remove(it->second->path);
  open_.erase(it);
}

base::Status Manager::Write(const Meta& meta, const tr::ExportEvent& ev) {
  std::lock_guard g(mu_);
  if (closed_) return base::Unexpected(kErrClosed);
  // A session opens on its first event, whose time goes into the file name and the start line.
  if (!open_.count(meta.Conversation)) {
    auto s = openLocked(meta, ev.Time);
    if (!s) return base::Unexpected(s.error());
    base::Json start = base::Json::object();
    start["time"] = stamp(ev.Time);
    start["gitBranch"] = ev.GitBranch;
    start["cwd"] = ev.Cwd;
    start["agentVersion"] = ev.AgentVersion;
    start["type"] = "recording_started";
    start["text"] = "start of the transcript";
    if (auto w = writeLocked(meta, std::move(start)); !w) {
      // Without its start line the file would be of no use to the listing, so the session is given
      // up and the next event tries again.
      dropLocked(meta.Conversation);
      return w;
    }
  }
  Session& s = *open_.at(meta.Conversation);
  base::Json line = entryOf(ev);
  // Withholding: a call that touches a secret file keeps its paths and command
  // but loses its other texts, and its result loses its output.
  std::string type = strOf(line, "type");
  if (type == "tool_call") {
    bool secret = false;
    if (auto in = line.find("input"); in != line.end()) secret = touchesSecretFile(*in);
    // The verdict is kept because the result comes as a separate event that does not repeat the
    // path.
    if (!ev.ToolUseID.empty()) s.secret[ev.ToolUseID] = secret;
    s.lastSecret = secret;
    if (secret) {
      if (auto in = line.find("input"); in != line.end() && in->is_object())
        *in = withholdInput(*in);
      line["redacted"] = true;
    }
  } else if (type == "tool_result") {
    // A result without an ID, or with one not on record, is judged by the most recent call. A
    // matched entry is erased, so the map holds just calls still waiting for a result.
    bool secret = s.lastSecret;
    if (auto f = s.secret.find(ev.ToolUseID); !ev.ToolUseID.empty() && f != s.secret.end()) {
      secret = f->second;
      s.secret.erase(f);
    }
    // An empty output has nothing to withhold, so it is not marked as redacted.
    if (secret && !ev.Output.empty()) {
      line["output"] = std::string(kWithheld);
      line["redacted"] = true;
    }
  }
  if (auto w = writeLocked(meta, std::move(line)); !w) return w;
  s.last = ev.Time;
  s.ctx = {ev.GitBranch, ev.Cwd, ev.AgentVersion};
  if (s.capped) return base::Unexpected(kErrFull);
  return base::Ok();
}

base::Status Manager::Finish(const Meta& meta) {
  std::unique_lock lk(mu_);
  auto it = open_.find(meta.Conversation);
  if (it == open_.end()) return base::Ok();
  Session& s = *it->second;
  base::Status werr;
  // A capped session already has its closing line, recording_truncated.
  if (!s.capped) {
    base::Json stop = base::Json::object();
    // Uses the last event's time rather than the clock, so the line tells when the conversation
    // ended, not when the file was closed.
    stop["time"] = stamp(s.last);
    stop["gitBranch"] = s.ctx.GitBranch;
    stop["cwd"] = s.ctx.Cwd;
    stop["agentVersion"] = s.ctx.AgentVersion;
    stop["type"] = "recording_stopped";
    stop["text"] = "end of the transcript";
    werr = writeLocked(meta, std::move(stop));
  }
  base::Status ferr;
  // Needed before the rename: otherwise a crash could leave an earlier transcript replaced by a
  // file whose contents had not reached the disk.
  if (!s.final.empty() && werr && fsync(s.f.get()) != 0)
    ferr = base::Unexpected(base::Error::Sys("sync", s.path, errno));
  base::Status cerr;
  // Closed by hand because close can report a late write error. release gives up ownership first,
  // so the descriptor is not closed a second time.
  if (close(s.f.release()) != 0) cerr = base::Unexpected(base::Error::Sys("close", s.path, errno));
  // Copied because erasing the map entry destroys the session that s refers to.
  std::string path = s.path, final = s.final;
  const bool exporting = export_ || !target_.empty();
  const bool removeOld = !exporting;
  open_.erase(it);
  // Comparing, renaming with pauses and deleting can take a while, so they run without the
  // manager's mutex and other conversations can go on writing.
  lk.unlock();

  if (!werr || !cerr || !ferr) {
    // A recording cut short still holds what was said; an export that
    // failed is no export, wherever it was being written.
    if (!final.empty() || exporting) (void)base::Remove(path);
    base::Error e = !werr ? werr.error() : !cerr ? cerr.error() : ferr.error();
    return base::Unexpected(base::Errorf("its closing line could not be written: {}", e));
  }
  if (!final.empty()) {
    // Holds off another session in this process that is finishing to the same name, so the
    // comparison and the rename act on the same earlier file. Each return below has to release it.
    auto release = lockFile(final);
    // The new file is read back to confirm its closing line before it may replace anything. If
    // there is no earlier file, supersedes answers true.
    if (!finished(path) || !supersedes(final, path)) {
      (void)base::Remove(path);
      release();
      return base::Unexpected(kErrKeptEarlier);
    }
    if (auto r = renameRetry(path, final, 6); !r) {
      (void)base::Remove(path);
      release();
      base::Error cause = r.error().Cause().ok() ? r.error() : r.error().Cause();
      return base::Unexpected(base::Error::Wrap(
          fmt::format("the new transcript could not be moved over the earlier one ({}), which is "
                      "as it was, and was not kept",
                      cause.Text()),
          r.error()));
    }
    (void)base::FsyncDir(base::DirName(final));
    release();
  }
  // Exports are separate copies, so they do not push out other transcripts of the conversation.
  if (removeOld) {
    std::string keep = final.empty() ? path : final;
    removeSuperseded(base::DirName(keep), base::BaseName(keep), meta);
  }
  return base::Ok();
}

// Ends a session without a closing line. A file written in place stays on disk, unlike with
// Discard.
void Manager::Abandon(const Meta& meta) {
  std::lock_guard g(mu_);
  dropLocked(meta.Conversation);
}

// Deletes what this session wrote, whether in place or under a temporary name; an earlier
// transcript at the final path is left alone.
void Manager::Discard(const Meta& meta) {
  std::lock_guard g(mu_);
  auto it = open_.find(meta.Conversation);
  if (it == open_.end()) return;
  it->second->f.reset();
  (void)base::Remove(it->second->path);
  open_.erase(it);
}

// Gives up open sessions without closing lines; callers that want complete files call Finish
// first. Later writes return kErrClosed. A second call finds the map empty, so the destructor may
// follow an explicit Close.
void Manager::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  while (!open_.empty()) dropLocked(open_.begin()->first);
}

}  // namespace quillmoor::record
