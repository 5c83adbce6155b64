// Claude Code's conversation store: the folder of a working directory, the
// cleaning of prompts into one line, and the listing of a directory's
// conversations with its per-process caches.

#include "session/transcript/claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/errorlog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {

namespace {

constexpr std::string_view kSyntheticPrefixes[] = {
    "<command-name>",
    "<command-message>",
    "<local-command",
    "<system-reminder>",
    "<user-prompt-submit-hook>",
    "Caveat:",
    "<task-notification>",
    "[Cross-session idle notice]",
    "Another Claude session sent a message:",
    "[SYSTEM NOTIFICATION - NOT USER INPUT]",
    "This session is being continued from a previous conversation",
};

constexpr size_t kSummaryRunes = 160;
constexpr size_t kSlugUnits = 200;
constexpr int kHeadLines = 200;
constexpr int kCwdLines = 60;
constexpr size_t kMaxCachedFolders = 64;
constexpr int kProbeFiles = 5;
constexpr unsigned kListingThreads = 8;
constexpr std::string_view kNoPrompt = "(no prompt recorded)";
// A title the user set is found by this byte pattern, without decoding lines.
constexpr std::string_view kCustomTitleMark = R"("type":"custom-title")";

// One line decoded as an object; none for anything else.
std::optional<base::Json> decodeLine(std::string_view line) {
  auto v = base::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// ---- What a listing learned about one file ----

struct TranscriptFacts {
  Time modTime{};
  int64_t size = 0;
  std::string summary;
  std::string cwd;
  std::string title;
  std::string customTitle;
  bool prompted = false;
  bool headRead = false;
  int64_t newlines = 0;
  bool partial = false;

  int64_t entries() const { return newlines + (partial ? 1 : 0); }
  bool settled() const { return headRead || (prompted && !title.empty()); }
};

using FactsMap = std::map<std::string, TranscriptFacts>;

class FactsCache {
 public:
  uint64_t newListing() {
    std::lock_guard lock(mu_);
    return ++listings_;
  }
  std::shared_ptr<const FactsMap> cachedFacts(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return nullptr;
    return it->second.files;
  }
  void rememberFacts(const std::string& folder, FactsMap files, uint64_t listing) {
    std::lock_guard lock(mu_);
    if (!folders_.contains(folder)) {
      // Folders that the listing in progress stored stay: it may still need them.
      while (folders_.size() >= kMaxCachedFolders) {
        auto victim = folders_.end();
        for (auto it = folders_.begin(); it != folders_.end(); ++it) {
          if (it->second.listing == listing) continue;
          if (victim == folders_.end() || it->second.used < victim->second.used) victim = it;
        }
        if (victim == folders_.end()) break;
        folders_.erase(victim);
      }
    }
    auto& f = folders_[folder];
    f.used = ++uses_;
    f.listing = listing;
    f.files = std::make_shared<const FactsMap>(std::move(files));
  }

 private:
  struct Folder {
    uint64_t used = 0;
    uint64_t listing = 0;
    std::shared_ptr<const FactsMap> files;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Folder> folders_;
  uint64_t listings_ = 0;
  uint64_t uses_ = 0;
};

FactsCache& factsCache() {
  static FactsCache cache;
  return cache;
}

struct FolderProbe {
  int64_t transcripts = 0;
  std::vector<std::string> cwds;
};

class ProbeCache {
 public:
  std::optional<std::vector<std::string>> get(const std::string& folder, int64_t count) {
    std::lock_guard lock(mu_);
    auto it = probes_.find(folder);
    if (it == probes_.end() || it->second.transcripts != count) return std::nullopt;
    return it->second.cwds;
  }
  void put(const std::string& folder, FolderProbe p) {
    std::lock_guard lock(mu_);
    probes_[folder] = std::move(p);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, FolderProbe> probes_;
};

ProbeCache& probeCache() {
  static ProbeCache cache;
  return cache;
}

// ---- Reading one file ----

struct Head {
  std::string summary, title, cwd;
  bool complete = false;
};

// The opening prompt, the generated title and the working directory, from
// at most the first 200 lines; lines that cannot add anything are not decoded.
Head openingPrompt(ByteSource& src) {
  Head h;
  auto r = newTranscriptReader(src);
  int lines = 0;
  auto all = [&] { return !h.summary.empty() && !h.title.empty() && !h.cwd.empty(); };
  std::string_view line;
  while (lines < kHeadLines && !all() && r->next(&line)) {
    ++lines;
    if (line.find(R"("ai-title")") == std::string_view::npos && !h.summary.empty() &&
        !h.cwd.empty()) {
      continue;
    }
    auto v = decodeLine(line);
    if (!v) continue;
    std::string type, cwd, ai_title, custom_title;
    if (!base::GetString(*v, "type", type) || !base::GetString(*v, "cwd", cwd) ||
        !base::GetString(*v, "aiTitle", ai_title) ||
        !base::GetString(*v, "customTitle", custom_title)) {
      continue;
    }
    const base::Json* msg = base::Find(*v, "message");
    std::string role;
    if (msg != nullptr && !msg->is_null()) {
      if (!msg->is_object() || !base::GetString(*msg, "role", role)) continue;
    }
    if (h.cwd.empty()) h.cwd = cwd;
    if (type == "ai-title") {
      if (h.title.empty()) h.title = firstPrompt(ai_title);
    } else if (h.summary.empty() && type == "user" && role == "user") {
      h.summary = contentText(base::Find(*msg, "content"));
    }
  }
  h.complete = all() || lines >= kHeadLines;
  return h;
}

// The title on the line that holds the pattern at pos.
std::string customTitleAt(int fd, int64_t pos) {
  const int64_t from = pos >= 64 ? pos - 64 : 0;
  std::string data(8192, '\0');
  ssize_t got;
  do {
    got = ::pread(fd, data.data(), data.size(), from);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || got < pos - from) return "";
  data.resize(static_cast<size_t>(got));
  const size_t rel = static_cast<size_t>(pos - from);
  size_t start = 0;
  if (rel > 0) {
    if (size_t nl = data.rfind('\n', rel - 1); nl != std::string::npos) start = nl + 1;
  }
  size_t end = data.find('\n', start);
  if (end == std::string::npos) end = data.size();
  auto v = decodeLine(std::string_view(data).substr(start, end - start));
  if (!v) return "";
  std::string type, title;
  if (!base::GetString(*v, "type", type) || !base::GetString(*v, "customTitle", title)) return "";
  if (type != "custom-title") return "";
  return firstPrompt(title);
}

// What the file holds now, from the cached facts where they still hold.
// False when the file could not be opened or positioned.
std::pair<TranscriptFacts, bool> describeTranscript(const std::string& path, const struct stat& st,
                                                    const TranscriptFacts* cached) {
  TranscriptFacts f;
  f.size = st.st_size;
  f.modTime = base::ModTime(st);
  if (cached != nullptr && cached->size == f.size && cached->modTime == f.modTime) {
    return {*cached, true};
  }
  const TranscriptFacts bare = f;
  // A pipe or a device put in the file's place since the folder was read is
  // refused here, unopened or unread.
  auto file = base::OpenRegular(path);
  if (!file) return {bare, false};
  const base::UniqueFd& fd = file->fd;
  int64_t start = 0;
  if (cached != nullptr && cached->settled() && cached->size > 0 && f.size > cached->size) {
    if (::lseek(fd.get(), cached->size, SEEK_SET) != cached->size) return {bare, false};
    start = cached->size;
    f.summary = cached->summary;
    f.cwd = cached->cwd;
    f.title = cached->title;
    f.customTitle = cached->customTitle;
    f.prompted = cached->prompted;
    f.headRead = cached->headRead;
    f.newlines = cached->newlines;
  }
  // Bytes appended while we read are left for the next listing.
  FdSource src(fd.get(), f.size - start, base::Deadline(kReadTime));
  CountingReader counted(src, kCustomTitleMark);
  if (start == 0) {
    Head h = openingPrompt(counted);
    f.summary = h.summary;
    f.title = h.title;
    f.cwd = h.cwd;
    f.headRead = h.complete;
    f.prompted = !h.summary.empty();
    if (f.summary.empty()) f.summary = f.title;
  }
  drain(counted);
  if (src.failed()) {
    if (counted.read() == 0) return {bare, false};
    // Cut short (by the deadline, on a file of gigabytes): what was read
    // stands for that much of the file, and the next listing goes on from
    // there instead of starting over.
    f.size = start + counted.read();
  }
  f.newlines += counted.newlines();
  f.partial = counted.read() > 0 && counted.last() != '\n';
  if (counted.markAt() >= 0) {
    std::string t = customTitleAt(fd.get(), start + counted.markAt());
    if (!t.empty()) f.customTitle = t;
  }
  return {f, true};
}

// ---- Listing one folder ----

using KeepTest = std::function<bool(const std::string& recorded_cwd)>;

std::vector<Conversation> conversationsIn(const std::string& folder,
                                          const std::vector<std::string>& names,
                                          const std::string& dir, uint64_t listing,
                                          const KeepTest& keep) {
  struct Candidate {
    std::string name, id, path;
    struct stat st {};
    TranscriptFacts facts;
    bool ok = false;
  };
  std::vector<Candidate> cands;
  for (const auto& name : names) {
    std::string id = transcriptID(name);
    if (id.empty()) continue;
    std::string path = base::JoinPath(folder, name);
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode) || st->st_size == 0) continue;
    // A pipe or a device under a conversation's name (a link to one too)
    // holds no conversation that could be resumed: it is not listed.
    if (auto target = base::Stat(path); !target || !S_ISREG(target->st_mode)) continue;
    cands.push_back({.name = name, .id = id, .path = path, .st = *st, .facts = {}, .ok = false});
  }
  auto cached = factsCache().cachedFacts(folder);
  auto describe = [&](Candidate& c) {
    const TranscriptFacts* before = nullptr;
    if (cached) {
      auto it = cached->find(c.name);
      if (it != cached->end()) before = &it->second;
    }
    // The workers are threads of their own, so nothing may escape them: a
    // file whose reading failed this way is listed undescribed, as one that
    // could not be opened.
    try {
      std::tie(c.facts, c.ok) = describeTranscript(c.path, c.st, before);
    } catch (...) {
      base::LogPanic("describing a stored conversation", base::CurrentExceptionText());
      c.facts = TranscriptFacts{};
      c.ok = false;
    }
  };
  if (cands.size() == 1) {
    describe(cands[0]);
  } else if (!cands.empty()) {
    // Files of many megabytes are read side by side; each result has its own
    // slot, so the workers share nothing but the next index.
    std::atomic<size_t> next{0};
    const unsigned workers = std::min<size_t>(kListingThreads, cands.size());
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        for (size_t k = next++; k < cands.size(); k = next++) describe(cands[k]);
      });
    }
  }
  FactsMap fresh;
  for (const auto& c : cands) {
    if (c.ok) fresh[c.name] = c.facts;
  }
  factsCache().rememberFacts(folder, std::move(fresh), listing);

  std::vector<Conversation> out;
  for (const auto& c : cands) {
    if (!keep(c.facts.cwd)) continue;
    Conversation conv;
    conv.ID = c.id;
    conv.Cwd = dir;
    conv.Modified = base::ModTime(c.st);
    conv.Size = c.st.st_size;
    conv.Summary = c.facts.summary;
    conv.Title = c.facts.title;
    conv.Messages = c.facts.entries();
    if (!c.facts.customTitle.empty()) conv.Summary = conv.Title = c.facts.customTitle;
    if (conv.Summary.empty()) conv.Summary = kNoPrompt;
    out.push_back(std::move(conv));
  }
  return out;
}

// Whether a conversation found in a folder belongs to the directory: only a
// different directory with the same folder name excludes it.
bool ours(const std::string& folder, const std::string& cwd, const std::string& dir) {
  return cwd.empty() || sameDir(cwd, dir) || projectSlug(cwd) != base::BaseName(folder);
}

bool isDirEntry(const std::string& path) {
  auto st = base::Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

// The working directories recorded in up to five conversations of a folder,
// probed again only when its number of conversation files changes.
std::vector<std::string> folderRecords(const std::string& folder) {
  auto names = base::ReadDirNames(folder);
  if (!names) return {};
  std::vector<std::string> files;
  for (const auto& n : *names) {
    if (!transcriptID(n).empty() && !isDirEntry(base::JoinPath(folder, n))) files.push_back(n);
  }
  const auto count = static_cast<int64_t>(files.size());
  if (auto hit = probeCache().get(folder, count)) return *hit;
  FolderProbe p{.transcripts = count, .cwds = {}};
  int probed = 0;
  for (const auto& n : files) {
    if (probed++ == kProbeFiles) break;
    std::string cwd = transcriptCwd(base::JoinPath(folder, n));
    if (!cwd.empty()) p.cwds.push_back(cwd);
  }
  auto cwds = p.cwds;
  probeCache().put(folder, std::move(p));
  return cwds;
}

// A folder of any name in which Claude Code recorded the directory.
base::Result<std::optional<std::string>> findProjectDir(const std::string& projects,
                                                        const std::string& dir) {
  auto names = base::ReadDirNames(projects);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::optional<std::string>();
    return base::Unexpected(base::Errorf("read {}: {}", projects, names.error()));
  }
  for (const auto& n : *names) {
    std::string folder = base::JoinPath(projects, n);
    if (!isDirEntry(folder)) continue;
    for (const auto& cwd : folderRecords(folder)) {
      if (sameDir(cwd, dir)) return std::optional<std::string>(folder);
    }
  }
  return std::optional<std::string>();
}

// Conversations with the same id reduced to the newest copy, where the id
// first appeared.
std::vector<Conversation> newestOfEach(std::vector<Conversation> in) {
  std::vector<Conversation> out;
  std::unordered_map<std::string, size_t> at;
  for (auto& c : in) {
    auto [it, added] = at.emplace(c.ID, out.size());
    if (added) {
      out.push_back(std::move(c));
    } else if (c.Modified > out[it->second].Modified) {
      out[it->second] = std::move(c);
    }
  }
  return out;
}

// Conversations that read alike are told apart by their titles.
void nameTheAlike(std::vector<Conversation>& list) {
  std::unordered_map<std::string, int> seen;
  for (const auto& c : list) ++seen[c.Summary];
  for (auto& c : list) {
    if (seen[c.Summary] > 1 && !c.Title.empty()) c.Summary = c.Title;
  }
}

}  // namespace

// ---- Prompts and folders ----

bool isSyntheticPrompt(std::string_view text) {
  std::string t = base::TrimSpace(text);
  for (auto p : kSyntheticPrefixes) {
    if (base::HasPrefix(t, p)) return true;
  }
  return false;
}

std::string firstPrompt(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || isSyntheticPrompt(t)) return "";
  std::string out;
  out.reserve(t.size());
  bool space = false;
  size_t runes = 0;
  for (size_t i = 0; i < t.size();) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(std::string_view(t).substr(i), &n);
    if (base::utf8::IsSpace(r)) {
      space = true;
    } else {
      if (space) {
        if (runes == kSummaryRunes) return out + "…";
        out += ' ';
        ++runes;
        space = false;
      }
      if (runes == kSummaryRunes) return out + "…";
      out.append(t, i, n);
      ++runes;
    }
    i += n;
  }
  return out;
}

std::string contentText(const base::Json* content) {
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return firstPrompt(content->get_ref<const std::string&>());
  if (!content->is_array()) return "";
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    std::string type, text;
    if (!base::GetString(block, "type", type) || !base::GetString(block, "text", text)) continue;
    if (type != "text") continue;
    std::string clean = firstPrompt(text);
    if (!clean.empty()) return clean;
  }
  return "";
}

std::string projectSlug(std::string_view path) {
  std::vector<char16_t> units;
  units.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(path.substr(i), &n);
    i += n;
    if (r > 0xFFFF) {
      r -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(r));
    }
  }
  std::string out;
  out.reserve(units.size());
  uint32_t h = 0;
  for (char16_t u : units) {
    const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    out += keep ? static_cast<char>(u) : '-';
    h = h * 31 + u;  // wraps as the 32-bit arithmetic it mirrors
  }
  if (units.size() <= kSlugUnits) return out;
  out.resize(kSlugUnits);
  int64_t v = static_cast<int32_t>(h);
  if (v < 0) v = -v;
  std::string digits;
  do {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  } while (v > 0);
  std::reverse(digits.begin(), digits.end());
  return out + "-" + digits;
}

bool sameDir(std::string_view a, std::string_view b) {
  return base::CleanPath(a) == base::CleanPath(b);
}

std::string transcriptID(std::string_view name) {
  constexpr std::string_view kExt = ".jsonl";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return "";
  std::string_view stem = name.substr(0, name.size() - kExt.size());
  if (stem.find('.') != std::string_view::npos) return "";
  return std::string(stem);
}

std::string transcriptCwd(const std::string& path) {
  auto file = base::OpenRegular(path);
  if (!file) return "";
  FdSource src(file->fd.get(), file->size(), base::Deadline(kReadTime));
  auto r = newTranscriptReader(src);
  std::string_view line;
  for (int i = 0; i < kCwdLines && r->next(&line); ++i) {
    auto v = decodeLine(line);
    if (!v) continue;
    std::string cwd;
    if (base::GetString(*v, "cwd", cwd) && !cwd.empty()) return cwd;
  }
  return "";
}

// ---- The listing ----

base::Result<std::vector<Conversation>> claudeConversations(const std::string& home,
                                                            const std::string& dir_in) {
  const std::string dir = base::CleanPath(dir_in);
  if (home.empty()) return std::vector<Conversation>{};
  const std::string projects = base::JoinPath(home, "projects");
  const uint64_t listing = factsCache().newListing();
  const std::string slug = projectSlug(dir);
  const std::string main = base::JoinPath(projects, slug);

  std::vector<Conversation> out;
  base::Error main_err;
  if (auto names = base::ReadDirNames(main)) {
    out = conversationsIn(main, *names, dir, listing,
                          [&](const std::string& cwd) { return ours(main, cwd, dir); });
  } else {
    main_err = names.error();
    factsCache().rememberFacts(main, {}, listing);
  }

  // Folders whose names were cut and hashed, or made for a longer path with
  // this one as its start, hold only what recorded this very directory.
  if (auto names = base::ReadDirNames(projects)) {
    for (const auto& n : *names) {
      if (!base::HasPrefix(n, slug + "-")) continue;
      std::string folder = base::JoinPath(projects, n);
      if (!isDirEntry(folder)) continue;
      auto entries = base::ReadDirNames(folder);
      if (!entries) continue;
      auto more = conversationsIn(folder, *entries, dir, listing, [&](const std::string& cwd) {
        return !cwd.empty() && sameDir(cwd, dir);
      });
      std::move(more.begin(), more.end(), std::back_inserter(out));
    }
  }

  if (out.empty()) {
    auto found = findProjectDir(projects, dir);
    if (!found) return base::Unexpected(found.error());
    if (!*found) {
      if (!main_err.ok() && !base::IsNotExist(main_err)) {
        return base::Unexpected(base::Errorf("read conversations in {}: {}", main, main_err));
      }
      return std::vector<Conversation>{};
    }
    const std::string& folder = **found;
    auto names = base::ReadDirNames(folder);
    if (!names) {
      return base::Unexpected(base::Errorf("read conversations in {}: {}", folder, names.error()));
    }
    out = conversationsIn(folder, *names, dir, listing,
                          [&](const std::string& cwd) { return ours(folder, cwd, dir); });
  }

  out = newestOfEach(std::move(out));
  nameTheAlike(out);
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    if (a.Modified != b.Modified) return a.Modified > b.Modified;
    return a.ID < b.ID;
  });
  return out;
}

base::Result<std::vector<Conversation>> Claude::Conversations(const agent::Spec& spec,
                                                              const std::string& folder) const {
  auto list = claudeConversations(ClaudeHomeFor(spec), folder);
  if (!list) return list;
  for (auto& c : *list) c.Agent = spec.ID;
  return list;
}

}  // namespace quillmoor::session::transcript
