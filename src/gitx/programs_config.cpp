// The program scan's questions to git and its configuration reading: the
// repository's paths, the whole configuration list with the file and scope
// of every entry, and single configuration files, read directly when they
// are plain and by git otherwise. git runs through the runner, which turns
// hooks and the file-system monitor off for these subcommands.
#include "base/text.h"
#include "gitx/programs_scan.h"

namespace quillmoor::gitx {

// Asks git for paths and configuration and turns the answers into Paths and ConfigEntry values.
// The git calls go through Scanner::git, which collects the output in a CappedBuf and fails if
// that overflowed. listConfig has git print the entries and parseConfig cuts them up; readConfig
// handles a single file and first tries parseSimpleConfig, which saves a git process. That parser
// refuses a whole file at the first construct it does not handle, and readConfig then falls back
// to listConfig.
const base::Error kErrTooMuchOutput = base::NewSentinel("git printed more than 8 MB");

void CappedBuf::Write(std::string_view b) {
  // A chunk that would pass the cap is dropped whole, and over_ then stays set so that later,
  // smaller chunks cannot be appended after the gap.
  if (over_ || buf_.size() + b.size() > kScanOutputCap) {
    over_ = true;
    return;
  }
  buf_.append(b);
}

base::Result<std::string> Scanner::git(const std::string& dir, std::vector<std::string> args) {
  CappedBuf buf;
  RunResult r = RunToEnv({.ctx = files.ctx(),
                          .limit = kScanTimeout,
                          .dir = dir,
                          .out = &buf,
                          .args = std::move(args)});
  // Checked before the exit status, so output past the cap is reported as such even when git also
  // failed. Partial output is not returned.
  if (buf.over()) return base::Unexpected(kErrTooMuchOutput);
  if (!r.ok()) return base::Unexpected(r.err);
  return buf.String();
}

namespace {

std::vector<std::string> revParseLines(std::string out) {
  std::string norm;
  norm.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Only a CR directly before LF is dropped, so "a\r\nb\n" gives "a" and "b", while a lone CR
    // stays part of its path.
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    norm.push_back(out[i]);
  }
  while (!norm.empty() && norm.back() == '\n') norm.pop_back();
  if (norm.empty()) return {};
  return base::Split(norm, "\n");
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The rule for section and variable names: a letter first, then letters, digits and "-". A dot, a
// space or a quote fails it, which sends the file to git.
bool configName(std::string_view s) {
  if (s.empty() || !asciiLetter(s[0])) return false;
  for (char c : s) {
    if (!asciiLetter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

}  // namespace

// Asks for all three paths at once and repeats the question without --show-toplevel if that fails,
// since a bare repository has no work tree to name. In that case top stays empty, which
// submoduleGitDirs takes as having no index to read.
base::Result<Scanner::Paths> Scanner::gitPaths(const std::string& folder) {
  auto first =
      git(folder, {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  std::vector<std::string> lines;
  if (!first) {
    // Outside any repository the bare form fails the same way: a folder that
    // is no checkout costs one git, not two (the refresh reads it often).
    if (first.error().Text().find("not a git repository") != std::string::npos) {
      return base::Unexpected(first.error());
    }
    auto bare = git(folder, {"rev-parse", "--absolute-git-dir", "--git-common-dir"});
    // The first error is returned here, not that of the retry.
    if (!bare) return base::Unexpected(first.error());
    lines = revParseLines(*bare);
    if (lines.size() >= 2) lines.resize(2);
  } else {
    lines = revParseLines(*first);
    // A successful full answer needs all three lines; with fewer, the list is cleared so that the
    // size check below reports it instead of passing it off as a bare repository.
    if (lines.size() < 3) lines.clear();
  }
  if (lines.size() < 2) {
    return base::Unexpected(base::Error::New("git rev-parse gave an unexpected answer"));
  }
  Paths p;
  p.gitDir = files.Canonical(lines[0]).first;
  std::string common = lines[1];
  // git may print the common directory relative to the folder it ran in: ".git" asked from /w/a
  // becomes /w/a/.git.
  if (!base::HasPrefix(common, "/")) common = base::JoinPath(folder, common);
  p.commonDir = files.Canonical(common).first;
  if (lines.size() >= 3) p.top = files.Canonical(lines[2]).first;
  return p;
}

std::vector<ConfigEntry> parseConfig(std::string_view out, bool named_file) {
  std::vector<std::string> parts = SplitNul(out);
  std::vector<ConfigEntry> entries;
  // With --null, --show-scope and --show-origin, each entry is three NUL-ended fields: scope,
  // origin, then key and value. An incomplete group at the end is ignored.
  for (size_t i = 0; i + 3 <= parts.size(); i += 3) {
    std::string_view scope = parts[i];
    while (!scope.empty() && (scope.front() == '\n' || scope.front() == '\r')) {
      scope.remove_prefix(1);
    }
    // In a full listing, "command" marks settings given on the command line or through the
    // environment, not stored in a file. With --file git uses the same scope for the named file's
    // entries, so they must be kept there.
    if (!named_file && scope == "command") continue;
    const std::string& origin = parts[i + 1];
    if (!base::HasPrefix(origin, "file:")) continue;
    const std::string& kv = parts[i + 2];
    ConfigEntry e;
    // The key ends at the first newline and the rest is the value, which may itself hold newlines.
    // A key without a newline was written without "=" and gets an empty value.
    auto nl = kv.find('\n');
    if (nl == std::string::npos) {
      e.key = kv;
    } else {
      e.key = kv.substr(0, nl);
      e.value = kv.substr(nl + 1);
    }
    e.origin = origin.substr(5);
    e.machine = scope == "system" || scope == "global";
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Result<std::vector<ConfigEntry>> Scanner::listConfig(const std::string& folder,
                                                           const std::string& base,
                                                           const std::string& file) {
  // --includes is needed because git does not follow include directives by default when --file
  // names the file.
  std::vector<std::string> args = {"config", "--null", "--includes"};
  if (!file.empty()) {
    args.emplace_back("--file");
    args.push_back(file);
  }
  for (const char* a : {"--list", "--show-origin", "--show-scope"}) args.emplace_back(a);
  auto out = git(folder, std::move(args));
  if (!out) return base::Unexpected(out.error());
  std::vector<ConfigEntry> entries = parseConfig(*out, !file.empty());
  for (ConfigEntry& e : entries) {
    // Origins can be relative, so they are anchored at base to give each entry an absolute file.
    if (!base::HasPrefix(e.origin, "/")) e.origin = base::JoinPath(base, e.origin);
  }
  return entries;
}

base::Result<std::vector<ConfigEntry>> Scanner::readConfig(const std::string& file,
                                                           const std::string& folder) {
  auto content = files.ReadChild(file, kConfigLimit);
  if (!content) return base::Unexpected(content.error());
  // Content longer than the limit is not parsed here but left to git. An empty file parses to an
  // empty list, so no git runs for it.
  if (content->size() <= static_cast<size_t>(kConfigLimit)) {
    if (auto simple = parseSimpleConfig(*content, file)) return *simple;
  }
  return listConfig(folder, folder, file);
}

// Turns a header into a key prefix: [Remote "Origin"] gives remote.Origin, since section names
// ignore case and quoted subsections do not.
std::optional<std::string> parseSection(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  std::string_view header = line.substr(1, line.size() - 2);
  auto sp = header.find(' ');
  std::string_view name = header.substr(0, sp);
  if (!configName(name)) return std::nullopt;
  std::string section = base::ToLowerASCII(name);
  // Includes pull in other files, which only the git path follows, so they make the whole file
  // count as not simple.
  if (section == "include" || section == "includeif") return std::nullopt;
  if (sp == std::string_view::npos) return section;
  std::string rest = base::TrimSpace(header.substr(sp + 1));
  if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  std::string_view inner = std::string_view(rest).substr(1, rest.size() - 2);
  // A quote or backslash inside the subsection would need unescaping, which is left to git.
  if (inner.find_first_of("\"\\\n") != std::string_view::npos) return std::nullopt;
  return section + "." + std::string(inner);
}

// Accepts comments, blank lines, plain headers and one-line unquoted values; nullopt means "ask
// git", not "broken file". Under [core], "hooksPath = hooks" becomes core.hookspath with value
// "hooks", the lower-case key form git lists too.
std::optional<std::vector<ConfigEntry>> parseSimpleConfig(std::string_view content,
                                                          const std::string& file) {
  if (content.find('\0') != std::string_view::npos) return std::nullopt;
  if (base::HasPrefix(content, "\xEF\xBB\xBF")) return std::nullopt;
  std::vector<ConfigEntry> entries;
  std::optional<std::string> section;
  for (std::string& raw : base::Split(content, "\n")) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = parseSection(line);
      if (!section) return std::nullopt;
      continue;
    }
    if (!section) return std::nullopt;
    auto eq = line.find('=');
    std::string name = base::TrimSpace(std::string_view(line).substr(0, eq));
    if (!configName(name)) return std::nullopt;
    std::string value;
    if (eq != std::string::npos) {
      value = base::TrimSpace(std::string_view(line).substr(eq + 1));
      // Quotes, escapes, line continuations and trailing comments change what the value means, so
      // a single one of these characters hands the file to git.
      if (value.find_first_of("\"\\#;") != std::string::npos) return std::nullopt;
    }
    entries.push_back(ConfigEntry{*section + "." + base::ToLowerASCII(name), value, file, false});
  }
  return entries;
}

}  // namespace quillmoor::gitx
