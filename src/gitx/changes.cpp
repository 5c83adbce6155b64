/*
 * Lists the changed paths of a checkout with labels and line counts, and renders the diff of a
 * single path. The list joins two git runs made side by side: the status gives the entries, a
 * numstat diff gives counts for tracked files, and untracked files are then read and counted on
 * the pool. A single diff comes from git unless the path is untracked, in which case the file
 * itself is rendered as an addition. The diff and status commands run under a hold from ReadIndex
 * that must be ended on each way out. Tasks write into locals of the function that started them,
 * so their group is waited for before those locals are read or go away.
 */
#include "gitx/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "gitx/index.h"
#include "gitx/run.h"
#include "gitx/status.h"
#include "gitx/workers.h"

namespace quillmoor::gitx {

namespace {

// How many leading bytes are searched for a NUL to call a file binary, the same test git makes.
// CountLines and newFileDiff share it so that they agree.
constexpr size_t kSniff = 8000;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kUntrackedWorkers = 16;

// Without the prefix git would read a name such as *.txt as a pattern and answer for other files
// too.
std::string literal(const std::string& p) { return ":(literal)" + p; }

// StatusLabel must ask this before it looks at single letters: DD and AA hold the letters of a
// plain deletion or addition but are conflicts.
bool isUnmerged(std::string_view code) {
  for (std::string_view c : {"DD", "AU", "UD", "UA", "DU", "AA", "UU"}) {
    if (code == c) return true;
  }
  return false;
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// The path a record is listed under, or none.
std::optional<std::string> shown(const StatusRecord& r) {
  // Added or copied in the index and then deleted on disk: the path is neither in HEAD nor in the
  // working tree, so there is nothing to list.
  if (r.code == "AD" || r.code == "CD") return std::nullopt;
  // The rename's new name is gone from disk, so what is left of the change is the loss of the old
  // name.
  if (r.code == "RD" && !r.from.empty()) return r.from;
  return r.path;
}

// Gives an empty map on failure instead of an error, so a list without counts can still be shown.
std::map<std::string, LineCount> lineCounts(const Ctx& ctx, const std::string& dir) {
  auto end = ReadIndex(ctx, dir);
  if (!end) return {};
  // Ends the hold on each return below, after the last git command that needs it.
  struct Leave {
    EndHold& e;
    ~Leave() { e(); }
  } leave{*end};
  // HEAD names no commit on an unborn branch, so this diff fails there. The fallback adds the
  // staged changes to the unstaged ones: two lines staged and one more on disk give 3.
  auto head = Numstat(ctx, dir, {"HEAD"});
  if (head) return *head;
  // A diff that failed because it was cancelled must not start two more.
  if (ctx.stop.stop_requested()) return {};
  std::map<std::string, LineCount> sum;
  for (const auto& args : {std::vector<std::string>{"--cached"}, std::vector<std::string>{}}) {
    auto part = Numstat(ctx, dir, args);
    if (!part) continue;
    for (const auto& [p, c] : *part) {
      sum[p].added += c.added;
      sum[p].removed += c.removed;
    }
  }
  return sum;
}

// The limit applies to untracked entries alone, so their positions are gathered first. Each task
// writes only its own element, and list must not grow or shrink while they run.
void countUntracked(const Submitter& pool, const std::string& dir, std::vector<FileChange>& list,
                    size_t limit) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < list.size() && positions.size() < limit; ++i) {
    if (list[i].Untracked) positions.push_back(i);
  }
  TaskGroup::ForEach(pool, positions.size(), kUntrackedWorkers, [&](size_t k) {
    // One buffer per thread, kept between files, so CountLines allocates it only on a thread's
    // first file.
    thread_local std::string buffer;
    FileChange& f = list[positions[k]];
    f.Added = CountLines(base::JoinPath(dir, f.Path), buffer);
  });
}

// The options pin the output against user configuration: colours, external diff tools or other
// prefixes would change the text that Diff searches and shows. Only the pool is taken from the
// caller, so a stop request does not reach this command.
base::Result<std::string> gitDiff(const Submitter& pool, const std::string& dir,
                                  std::vector<std::string> args) {
  std::vector<std::string> all = {
      "diff",           "--no-color",      "--no-ext-diff",   "--no-textconv",
      "--find-renames", "--src-prefix=a/", "--dst-prefix=b/", "--submodule=log"};
  all.insert(all.end(), args.begin(), args.end());
  auto end = ReadIndex({.workers = pool}, dir);
  if (!end) return base::Unexpected(end.error());
  int64_t total = 0;
  std::string head;
  auto r = RetryIndex(Ctx{}, [&]() -> base::Result<bool> {
    // Made anew for each attempt, so output of a failed attempt cannot mix with that of the next.
    HeadWriter w(kDiffCap + 1);
    RunResult rr = RunToEnv(
        {.limit = kQueryLimit, .dir = dir, .extra_env = LocaleEnv(), .out = &w, .args = all});
    if (!rr.ok()) return base::Unexpected(rr.err);
    head = w.String();
    total = w.Total();
    return true;
  });
  (*end)();
  if (!r) return base::Unexpected(r.error());
  return TruncateDiff(std::move(head), total);
}

// No exclude rules are passed, so ignored files count as untracked too. If git fails the answer is
// false and Diff stays with git's own output.
bool untracked(const std::string& dir, const std::string& path) {
  auto out = RunCapture({}, kQueryLimit, dir, {"ls-files", "--others", "--", literal(path)});
  return out && !base::TrimSpace(*out).empty();
}

// Asks for the status of the whole tree, since git can pair a rename only when it sees both names.
// Leaving out untracked files spares a walk through the directories.
std::string renameSource(const std::string& dir, const std::string& path) {
  auto out =
      RunCapture({}, kQueryLimit, dir, {"status", "--porcelain", "--untracked-files=no", "-z"});
  if (!out) return "";
  for (const StatusRecord& r : StatusRecords(*out)) {
    if (r.path == path && contains(r.code, 'R')) return r.from;
  }
  return "";
}

// At most limit bytes of the file and its size.
base::Result<std::pair<std::string, int64_t>> readCapped(const std::string& path, size_t limit) {
  // An agent may leave anything in the checkout: a pipe there is refused,
  // never waited on.
  auto file = base::OpenRegular(path);
  if (!file) return base::Unexpected(file.error());
  const base::UniqueFd& fd = file->fd;
  const struct stat& st = file->st;
  std::string data;
  data.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), data.data() + got, limit - got);
    // A signal may interrupt the read before any byte arrives; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::Sys("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // The size dates from the opening, and may exceed the bytes returned; newFileDiff takes the
  // difference as the part left out.
  return std::pair<std::string, int64_t>(std::move(data), st.st_size);
}

// The text of an untracked path as a whole-file addition; none when git's
// own output should be shown instead.
base::Result<std::optional<std::string>> newFileDiff(const std::string& path,
                                                     const std::string& full,
                                                     const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return fmt::format(
        "--- /dev/null\n+++ b/{}\nA separate git repository, not tracked by this one. Committing "
        "records only which commit it is on, none of its files.\n",
        path);
  }
  // Git stores a link as its target text, so that is shown, without following the link.
  if (S_ISLNK(st.st_mode)) {
    auto target = base::Readlink(full);
    if (!target) return base::Unexpected(target.error());
    return RenderAsAddition(path, *target, 0);
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto read = readCapped(full, kDiffCap + 1);
  if (!read) return base::Unexpected(read.error());
  auto& [bytes, size] = *read;
  if (std::string_view(bytes).substr(0, kSniff).find('\0') != std::string_view::npos) {
    return fmt::format("--- /dev/null\n+++ b/{}\nBinary file ({} bytes)\n", path, size);
  }
  std::string kept = std::move(bytes);
  // The file goes on past what was read, so the last line may be cut and is dropped. For 500,000
  // bytes in lines of 20, 409,601 are read, 409,600 kept, and 90,400 passed on as omitted.
  if (static_cast<int64_t>(kept.size()) < size) {
    auto nl = kept.rfind('\n');
    if (nl != std::string::npos) kept.resize(nl + 1);
  }
  return RenderAsAddition(path, kept, size - static_cast<int64_t>(kept.size()));
}

}  // namespace

// A record is two code letters, a space and the path. A rename or copy puts its origin in the next
// field, which is consumed here, or it would be read as a record of its own.
std::vector<StatusRecord> StatusRecords(std::string_view out) {
  std::vector<StatusRecord> recs;
  auto fields = SplitNul(out);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    // Too short for a code, a space and a path; this also keeps substr(3) within range.
    if (f.size() <= 3) continue;
    StatusRecord r{.code = f.substr(0, 2), .path = f.substr(3), .from = ""};
    if ((contains(r.code, 'R') || contains(r.code, 'C')) && i + 1 < fields.size())
      r.from = fields[++i];
    recs.push_back(std::move(r));
  }
  return recs;
}

// The order decides for mixed codes: RD is deleted before it is renamed, RM is renamed, AM is
// added.
std::string StatusLabel(std::string_view code) {
  if (code == "??") return "new";
  if (isUnmerged(code)) return "conflict";
  if (contains(code, 'D')) return "deleted";
  if (contains(code, 'R')) return "renamed";
  if (contains(code, 'A') || contains(code, 'C')) return "added";
  if (contains(code, 'U')) return "conflict";
  return "modified";
}

std::vector<FileChange> ParseStatus(std::string_view out) {
  std::vector<FileChange> list;
  for (const StatusRecord& r : StatusRecords(out)) {
    auto path = shown(r);
    if (!path) continue;
    FileChange f;
    f.Path = *path;
    f.Status = r.code;
    f.Label = StatusLabel(r.code);
    // The first letter speaks for the index and the second for the working tree, so a file with MM
    // is both staged and unstaged. StatusRecords guarantees that both letters exist.
    f.Staged = r.code[0] != ' ' && r.code[0] != '?';
    f.Unstaged = r.code[1] != ' ' && r.code[1] != '?';
    f.Untracked = r.code == "??";
    list.push_back(std::move(f));
  }
  return list;
}

// Reads fields of the form added, tab, removed, tab, path, and keys the counts by the new name,
// which is how Changes looks them up.
base::Result<std::map<std::string, LineCount>> Numstat(const Ctx& ctx, const std::string& dir,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> all = {"diff",          "--numstat",     "-z",
                                  "--no-ext-diff", "--no-textconv", "--find-renames"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = RetryIndex(ctx, [&] { return RunIndex(ctx, dir, all); });
  if (!out) return base::Unexpected(out.error());
  std::map<std::string, LineCount> counts;
  auto fields = SplitNul(*out);
  // Git prints a dash instead of numbers for binary files; what does not parse counts as 0.
  auto num = [](const std::string& s) {
    int64_t n = 0;
    return base::ParseInt(s, &n) ? n : 0;
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    auto t1 = f.find('\t');
    if (t1 == std::string::npos) continue;
    auto t2 = f.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    LineCount c{num(f.substr(0, t1)), num(f.substr(t1 + 1, t2 - t1 - 1))};
    std::string path = f.substr(t2 + 1);
    if (path.empty()) {  // a rename: origin, then the new name
      if (i + 2 >= fields.size()) break;
      path = fields[i + 2];
      i += 2;
    }
    counts[path] = c;
  }
  return counts;
}

// Counts a last line without a line feed too: "a\nb\nc" has two line feeds and gives 3. Binary and
// unopenable files give 0, and a read error ends the count with what was seen so far.
int64_t CountLines(const std::string& path, std::string& buffer) {
  auto fd = base::OpenRegular(path, base::FinalLink::kRefuse);
  if (!fd) return 0;
  if (buffer.size() != kReadBuffer) buffer.resize(kReadBuffer);
  int64_t lines = 0;
  bool first = true, any = false;
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(fd->fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (first) {
      first = false;
      if (chunk.substr(0, kSniff).find('\0') != std::string_view::npos) return 0;
    }
    any = true;
    lines += std::count(chunk.begin(), chunk.end(), '\n');
    last = chunk.back();
  }
  if (any && last != '\n') ++lines;
  return lines;
}

// The text may be just the beginning of the diff, while total is the full length. The cut falls
// after the last line feed within the cap; a single longer line is cut at the cap and closed with
// a line feed that is not counted as kept.
std::string TruncateDiff(std::string text, int64_t total) {
  if (total <= static_cast<int64_t>(kDiffCap)) return text;
  std::string_view head = std::string_view(text).substr(0, kDiffCap);
  auto nl = head.rfind('\n');
  std::string out;
  int64_t kept;
  if (nl == std::string_view::npos) {
    out = std::string(head) + "\n";
    kept = static_cast<int64_t>(head.size());
  } else {
    out = std::string(head.substr(0, nl + 1));
    kept = static_cast<int64_t>(nl + 1);
  }
  out += fmt::format("… truncated, {} more bytes\n", total - kept);
  return out;
}

// The text is what was read of the file and omitted the number of bytes after it. The hunk header
// counts the lines of text before any cut, and empty text gives a hunk of 0 lines.
std::string RenderAsAddition(const std::string& path, std::string_view text, int64_t omitted) {
  bool ends_nl = !text.empty() && text.back() == '\n';
  // Without its final line feed the text splits into exactly its lines; "a\n" would otherwise
  // yield an empty second one.
  std::string_view body = ends_nl ? text.substr(0, text.size() - 1) : text;
  std::vector<std::string_view> lines;
  if (!text.empty()) {
    size_t pos = 0;
    for (;;) {
      auto nl = body.find('\n', pos);
      if (nl == std::string_view::npos) {
        lines.push_back(body.substr(pos));
        break;
      }
      lines.push_back(body.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  std::string out = "--- /dev/null\n+++ b/" + path + "\n";
  out += fmt::format("@@ -0,0 +1,{} @@\n", lines.size());
  size_t offset = 0;  // where the next line starts in text
  for (size_t i = 0; i < lines.size(); ++i) {
    out += "+";
    out += lines[i];
    out += "\n";
    offset += lines[i].size() + 1;
    if (i + 1 == lines.size() && !ends_nl) out += "\\ No newline at end of file\n";
    // Checked after a whole line, so the result can pass the cap by that line and the note. With
    // 20-byte lines in big.txt it stops after 19,503 lines, since the header and added plus signs
    // count as well.
    if (out.size() > kDiffCap) {
      // With nothing omitted the whole file is at hand and its remaining lines can be counted;
      // otherwise the rest is known only in bytes.
      if (omitted < 1) {
        out += fmt::format("… truncated, {} more lines\n", lines.size() - (i + 1));
      } else {
        int64_t rest = omitted + static_cast<int64_t>(text.size()) - static_cast<int64_t>(offset);
        if (rest > 0) out += fmt::format("… truncated, {} more bytes\n", rest);
      }
      return out;
    }
  }
  if (omitted > 0) out += fmt::format("… truncated, {} more bytes\n", omitted);
  return out;
}

// Judges the text alone, so a deleted file passes as well. "a/../b" cleans to "b" and is accepted,
// "a/../../x" cleans to "../x" and is refused.
bool InsideTree(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  std::string clean = base::CleanPath(path);
  return clean != ".." && !base::HasPrefix(clean, "../");
}

base::Result<std::vector<FileChange>> Changes(const Ctx& ctx, const std::string& dir,
                                              size_t limit) {
  std::stop_source cancel;
  std::map<std::string, LineCount> counts;
  TaskGroup counting(ctx.workers);
  counting.Go([&] {
    counts = lineCounts(Ctx{.stop = cancel.get_token(), .workers = ctx.workers}, dir);
  });
  auto end = ReadIndex({.workers = ctx.workers}, dir);
  if (!end) {
    // The task refers to cancel, counts and dir, so it is stopped and waited for before they go
    // away.
    cancel.request_stop();
    counting.Wait();
    return base::Unexpected(end.error());
  }
  auto out = RetryIndex(Ctx{}, [&] {
    return RunIndex({}, dir, {"status", "--porcelain", "--untracked-files=all", "-z"});
  });
  (*end)();
  bool drop = false;
  // Each field ends in a NUL, so this counts fields, and a rename counts twice.
  if (out && static_cast<size_t>(std::count(out->begin(), out->end(), '\0')) > limit) {
    cancel.request_stop();  // too long a list for counts
    drop = true;
  }
  counting.Wait();
  if (!out) return base::Unexpected(out.error());
  std::vector<FileChange> list = ParseStatus(*out);
  if (!drop) {
    for (FileChange& f : list) {
      auto it = counts.find(f.Path);
      if (it != counts.end()) {
        f.Added = it->second.added;
        f.Removed = it->second.removed;
      }
    }
  }
  // The numstat diff does not cover untracked files, so their counts come from the files
  // themselves.
  countUntracked(ctx.workers, dir, list, limit);
  return list;
}

base::Result<std::string> Diff(const Ctx& ctx, const std::string& dir, const std::string& path) {
  if (!InsideTree(path))
    return base::Unexpected(GitError("not a path inside the working tree: " + path));
  const std::string full = base::JoinPath(dir, path);
  auto st = base::Lstat(full);
  // Git lists an untracked nested repository with a trailing slash. A directory named without one
  // is left to git's diff, and a path missing on disk cannot be untracked.
  bool probe = st && (!S_ISDIR(st->st_mode) || base::HasSuffix(path, "/"));
  bool is_untracked = false;
  TaskGroup g(ctx.workers);
  // Asked alongside the diff to save time; is_untracked may be read only after the wait.
  if (probe) g.Go([&] { is_untracked = untracked(dir, path); });
  auto out = gitDiff(ctx.workers, dir, {"HEAD", "--", literal(path)});
  g.Wait();
  if (is_untracked) {
    auto nf = newFileDiff(path, full, *st);
    if (!nf) return base::Unexpected(nf.error());
    if (*nf) return **nf;
  }
  std::string base_arg = "HEAD";
  // On an unborn branch there is no HEAD to compare with, so the index is shown. If that fails
  // too, the first error is the one reported.
  if (!out) {
    auto cached = gitDiff(ctx.workers, dir, {"--cached", "--", literal(path)});
    if (!cached) return base::Unexpected(out.error());
    out = std::move(cached);
    base_arg = "--cached";
  }
  std::string text = std::move(*out);
  // Limited to one path, git shows a rename's new name as a new file. Content lines start with a
  // plus, minus or space, so a match at a line start is a header. Asking again with both names
  // shows the rename; if that fails, the first text stays.
  if (base::HasPrefix(text, "new file mode ") ||
      text.find("\nnew file mode ") != std::string::npos) {
    std::string from = renameSource(dir, path);
    if (!from.empty()) {
      if (auto pair = gitDiff(ctx.workers, dir, {base_arg, "--", literal(path), literal(from)}))
        text = std::move(*pair);
    }
  }
  std::string trimmed = base::TrimSpace(text);
  // An empty diff or a bare submodule log would hide uncommitted work inside a submodule, so that
  // case gets an explanation instead.
  if (trimmed.empty() || base::HasPrefix(trimmed, "Submodule ")) {
    if (!submoduleWork(dir, {path}).empty()) {
      return fmt::format(
          "{} is a submodule with work inside it that is not committed there yet. That work "
          "belongs "
          "to the submodule's own repository: commit it there, and this one can then record the "
          "submodule's new commit.\n",
          path);
    }
  }
  return text;
}

}  // namespace quillmoor::gitx
