// Password flags of command lines and tools: an invocation of a known program
// is split into shell words, and a per-program rule says which option value,
// positional word or piped input is the secret.
#include <array>

#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

// Limits, in bytes, on the search for a closing quote and on how far pipedSecret looks back from a
// program's name.
constexpr size_t kQuoteReach = 4096;
// Words past the 200th of one invocation are not read, so a flag standing after them yields no
// span.
constexpr size_t kMaxWords = 200;

// Compiled at the first call and shared afterwards. The capture group holds the program with its
// subcommand, whose words may stand any run of blanks apart, so a new subcommand added here also
// needs its one-blank spelling in toolFlags or dbFlags.
const re2::RE2& programs() {
  static const auto re = compileRe(
      R"re(\b(mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mariadb|mariadb-dump|sshpass|redis-cli|curl|htpasswd|docker[ \t]+login|podman[ \t]+login|helm[ \t]+registry[ \t]+login|vault[ \t]+login|az[ \t]+login|doctl|unzip|zip|zipcloak|gpg2?|7z[arz]?|aws[ \t]+configure[ \t]+set|https?|xhs?)\b)re");
  return *re;
}

// Brings a matched name to the spelling the rules compare with: "docker \t login" becomes "docker
// login". A blank is written only once a further byte follows, so blanks at either end vanish.
std::string foldBlanks(std::string_view name) {
  std::string out;
  bool blank = false;
  for (char c : name) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Tells a program name that starts a command or argument from one inside a longer word, as in
// "my.curl.example". The "/" is not in the set, so a name after a path does not count as a
// beginning.
bool beginsWord(std::string_view text, size_t at) {
  if (at == 0) return true;
  return std::string_view(" \t\r\n\"'&(;`|").find(text[at - 1]) != std::string_view::npos;
}

std::string_view wordText(std::string_view text, const word& w) {
  return text.substr(w.a, w.b - w.a);
}

// Matches whole words only; a ";" glued to the end of a word is handled by commandWords.
bool separator(std::string_view w) {
  return w == "&" || w == ";" || w == "|" || w == "&&" || w == ";;" || w == "||";
}

// Rules 2 to 4 of the flag-value rule; quotes already handled.
bool valueOK(std::string_view v) { return !v.empty() && !markPrefixed(v) && !placeholderAt(v); }

// The flag-value rule on text[a, b): strips one pair of quotes and tests.
std::optional<range> flagValue(std::string_view text, size_t a, size_t b) {
  // The range returned excludes the stripped quotes, so a mark written over it leaves them
  // standing. An empty pair of quotes is refused by valueOK.
  std::string_view v = text.substr(a, b - a);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    ++a;
    --b;
    v = text.substr(a, b - a);
  }
  if (!valueOK(v)) return std::nullopt;
  return range{a, b};
}

// Quotes stripped from an attached value when it is at least 2 bytes, its
// first byte a quote equal to the word's last byte.
range attached(std::string_view text, size_t a, size_t b) {
  if (b - a >= 2 && (text[a] == '"' || text[a] == '\'') && text[b - 1] == text[a])
    return range{a + 1, b - 1};
  return range{a, b};
}

// Whether the word after ws[i] can be its value: an option or a redirection there means the flag
// was given none.
bool nextUsable(std::string_view text, const std::vector<word>& ws, size_t i) {
  if (i + 1 >= ws.size()) return false;
  std::string_view n = wordText(text, ws[i + 1]);
  return !n.starts_with("-") && !redirect(n);
}

// The value of the first of the flags found among the words, in the order
// the flags are listed.
std::optional<range> flagOf(std::string_view text, const std::vector<word>& ws,
                            std::initializer_list<std::string_view> flags) {
  for (std::string_view flag : flags) {
    for (size_t i = 0; i < ws.size(); ++i) {
      std::string_view w = wordText(text, ws[i]);
      if (w == flag && nextUsable(text, ws, i)) {
        // The first flag with a usable value settles the search even when flagValue refuses that
        // value; no later word or flag is tried. As the flags form the outer loop,
        // "--access-token=a -t b" for doctl gives b.
        if (auto r = flagValue(text, ws[i + 1].a, ws[i + 1].b)) return r;
        return std::nullopt;
      }
      // The extra byte in the size test demands something after the "=", so "--passphrase=" alone
      // is passed over and the search goes on.
      if (w.size() > flag.size() + 1 && w.starts_with(flag) && w[flag.size()] == '=') {
        if (auto r = flagValue(text, ws[i].a + flag.size() + 1, ws[i].b)) return r;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

void push(std::vector<span>& out, std::optional<range> r, std::string_view k) {
  if (r && r->start < r->end) out.push_back(span{r->start, r->end, k});
}

}  // namespace

// Here-strings count too, since "<<<" begins with "<"; toolFlags therefore looks for them by
// itself.
bool redirect(std::string_view w) {
  return w.starts_with("<") || w.starts_with(">") || w.starts_with("2>") || w.starts_with("&>");
}

// Returns the offset just past the closing quote, body being the first byte after the opening one.
// When no quote closes within kQuoteReach, the result is the end of the line body stands on, so a
// stray apostrophe swallows the rest of its line and not the commands below.
size_t closeQuote(std::string_view text, size_t body, char quote, bool escapes) {
  const size_t limit = std::min(text.size(), body + kQuoteReach);
  for (size_t i = body; i < limit; ++i) {
    if (escapes && text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      continue;
    }
    if (text[i] == quote) return i + 1;
  }
  size_t nl = text.find('\n', body);
  return nl == std::string_view::npos ? text.size() : nl;
}

// Quoted pieces, escapes and marks are stepped over as units and may be glued together, so -p"a
// b"c is one word. The result is the offset of the white space that ends the word, or the text's
// length.
size_t shellWordEnd(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return i;
    if (c == '\'') {
      // A backslash is an ordinary byte between plain single quotes, but an escape in the $'...'
      // and double-quoted forms below.
      i = closeQuote(text, i + 1, '\'', false);
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      i = closeQuote(text, i + 2, '\'', true);
    } else if (c == '"') {
      i = closeQuote(text, i + 1, '"', true);
    } else if (c == '\\' && i + 1 < text.size()) {
      i += 2;
    } else if (c == '[' && text.size() - i > 10 &&
               text.substr(i, kMarkPrefix.size()) == kMarkPrefix) {
      // A mark from an earlier pass holds blanks; jumping to its "]" keeps it one word, so the
      // positions of the words after it do not shift. Without a "]" the bracket is an ordinary
      // byte.
      size_t close = text.find(']', i);
      i = close == std::string_view::npos ? i + 1 : close + 1;
    } else {
      ++i;
    }
  }
  return std::min(i, text.size());
}

// Reads the words of one command from start, usually the end of the program's name, up to a line
// break, a separator, limit or kMaxWords. The limit bounds where a word may begin, not where it
// ends, so the last word can reach past it.
std::vector<word> commandWords(std::string_view text, size_t start, size_t limit) {
  std::vector<word> out;
  size_t i = start;
  while (i < limit && i < text.size() && out.size() < kMaxWords) {
    // A backslash before LF or CRLF continues the command on the next line and is skipped like a
    // blank.
    while (i < text.size()) {
      if (text[i] == ' ' || text[i] == '\t') {
        ++i;
      } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        i += 2;
      } else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == '\r' &&
                 text[i + 2] == '\n') {
        i += 3;
      } else {
        break;
      }
    }
    if (i >= text.size() || text[i] == '\r' || text[i] == '\n') break;
    // Skipping blanks may have carried i past the limit.
    if (i >= limit) break;
    size_t e = shellWordEnd(text, i);
    std::string_view w = text.substr(i, e - i);
    if (separator(w)) break;
    out.push_back(word{i, e});
    i = e;
    // The word keeps its ";" but ends the command: in "ssh a; ls -p two" nothing after "a;"
    // belongs to the first program.
    if (w.ends_with(';')) break;
  }
  return out;
}

// The first ":" that is not part of a mark, since the mark prefix holds a colon of its own that
// would split "user:password" in the wrong place.
size_t colonOutsideMarks(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[' && s.substr(i, kMarkPrefix.size()) == kMarkPrefix) {
      size_t close = s.find(']', i);
      if (close != std::string_view::npos) i = close;
      continue;
    }
    if (s[i] == ':') return i;
  }
  return std::string_view::npos;
}

// Finds the argument that an echo or printf pipes into the program at progStart. In "echo
// hunter2secret | docker login", progStart is 21, the text before the pipe ends at 18, and the
// last word, [5, 18), is the result.
std::optional<range> pipedSecret(std::string_view text, size_t progStart) {
  const size_t windowStart = progStart > kQuoteReach ? progStart - kQuoteReach : 0;
  std::string_view window = text.substr(windowStart, progStart - windowStart);
  size_t nl = window.rfind('\n');
  size_t lineStart = nl == std::string_view::npos ? windowStart : windowStart + nl + 1;
  std::string_view line = trimRight(text.substr(lineStart, progStart - lineStart), " \t");
  // After "||" the program runs when the one before it fails and receives none of its output.
  if (!line.ends_with('|') || line.ends_with("||")) return std::nullopt;
  line.remove_suffix(1);
  line = trimRight(line, " \t");
  const size_t pipeAt = lineStart + line.size();
  // Only the command right before the pipe matters, so the line is cut after its last "&", "(",
  // ";" or "|".
  size_t cmdStart = lastOf(line, "&(;|");
  cmdStart = cmdStart == std::string_view::npos ? lineStart : lineStart + cmdStart + 1;
  auto ws = commandWords(text, cmdStart, pipeAt);
  while (!ws.empty() && ws.back().b > pipeAt) ws.pop_back();
  if (ws.empty()) return std::nullopt;
  std::string_view first = wordText(text, ws[0]);
  // The echo needs an argument, and printf one beyond its format, or else the last word would be
  // the command or the format itself.
  if (!((first == "echo" && ws.size() >= 2) || (first == "printf" && ws.size() >= 3)))
    return std::nullopt;
  const word& last = ws.back();
  std::string_view v = wordText(text, last);
  // An option, variable or command substitution is no literal secret. This looks at the unstripped
  // word; a quoted one is judged by valueOK once its quotes are off.
  if (v.starts_with("-") || v.starts_with("$") || v.starts_with("`")) return std::nullopt;
  range r = attachedQuotes(text, last.a, last.b);
  if (!valueOK(text.substr(r.start, r.end - r.start))) return std::nullopt;
  return r;
}

range attachedQuotes(std::string_view text, size_t a, size_t b) { return attached(text, a, b); }

// Finds the password by position. Positional words run file, user, password, and -n drops the
// file: "-b .htpasswd alice Pa55word" takes index 2, "-nb alice Pa55word" index 1. Without b among
// the short options no password stands on the command line.
std::vector<span> htpasswdSpans(std::string_view text, const std::vector<word>& ws) {
  bool batch = false, noFile = false;
  std::vector<word> pos;
  for (const word& w : ws) {
    std::string_view t = wordText(text, w);
    if (t.starts_with("--")) continue;
    // Short options may be clustered, as in "-nb". A longer word, or one with a digit or
    // underscore, counts as positional although it begins with "-".
    if (t.starts_with("-") && t.size() >= 2 && t.size() <= 5 &&
        firstOf(t.substr(1), "0123456789_") == std::string_view::npos) {
      batch |= has(t, "b");
      noFile |= has(t, "n");
      continue;
    }
    if (!redirect(t)) pos.push_back(w);
  }
  if (!batch) return {};
  const size_t n = noFile ? 1 : 2;
  if (n >= pos.size() || pos[n].a == pos[n].b) return {};
  return {span{pos[n].a, pos[n].b, kind::kDBPassword}};
}

// Sets handled to true when the program's rule is complete here. Otherwise dbFlags goes on with
// its own rules and keeps any spans already returned, as the login programs need.
std::vector<span> toolFlags(std::string_view text, const std::vector<word>& ws,
                            std::string_view prog, size_t progStart, bool& handled) {
  std::vector<span> out;
  handled = true;
  const auto k = kind::kSecretFlag;
  if (prog == "7z" || prog == "7za" || prog == "7zr" || prog == "7zz") {
    for (const word& w : ws) {
      std::string_view t = wordText(text, w);
      // A bare "-p" carries no value for 7z: in "7z a -p out.7z" the next word is the archive.
      if (t.size() > 2 && t.starts_with("-p")) {
        range r = attached(text, w.a + 2, w.b);
        if (valueOK(text.substr(r.start, r.end - r.start))) push(out, r, k);
      }
    }
  } else if (prog == "gpg" || prog == "gpg2") {
    push(out, flagOf(text, ws, {"--passphrase"}), k);
  } else if (prog == "doctl") {
    push(out, flagOf(text, ws, {"-t", "--access-token"}), k);
  } else if (prog == "zip" || prog == "unzip" || prog == "zipcloak") {
    for (size_t i = 0; i < ws.size(); ++i) {
      std::string_view t = wordText(text, ws[i]);
      if (t == "-P" && nextUsable(text, ws, i)) {
        push(out, flagValue(text, ws[i + 1].a, ws[i + 1].b), k);
      } else if (t.size() > 2 && t.starts_with("-P")) {
        if (valueOK(t.substr(2))) out.push_back(span{ws[i].a + 2, ws[i].b, k});
      }
    }
  } else if (prog == "az login") {
    push(out, flagOf(text, ws, {"-p", "--password"}), k);
  } else if (prog == "vault login") {
    for (const word& w : ws) {
      std::string_view t = wordText(text, w);
      // The first word left after options, key=value pairs and redirections is the token; the
      // search ends there even if flagValue refuses it.
      if (t.starts_with("-") || has(t, "=") || redirect(t)) continue;
      push(out, flagValue(text, w.a, w.b), k);
      break;
    }
  } else if (prog == "aws configure set") {
    std::vector<word> pos;
    for (size_t i = 0; i < ws.size(); ++i) {
      std::string_view t = wordText(text, ws[i]);
      if (t.starts_with("-")) continue;
      if (i > 0) {
        std::string_view prev = wordText(text, ws[i - 1]);
        // A word after a long option without "=" is that option's value, so "--profile dev" cannot
        // shift the name and value expected at positions 0 and 1.
        if (prev.starts_with("--") && !has(prev, "=")) continue;
      }
      pos.push_back(ws[i]);
    }
    if (pos.size() >= 2) {
      std::string first = lowerASCII(wordText(text, pos[0]));
      if (first == "aws_secret_access_key" || first == "secret_access_key" ||
          first == "aws_session_token" || first == "session_token")
        push(out, flagValue(text, pos[1].a, pos[1].b), k);
    }
  } else if (prog == "http" || prog == "https" || prog == "xh" || prog == "xhs") {
    for (std::string_view flag : {"-a", "--auth"}) {
      std::optional<range> raw;
      for (size_t i = 0; i < ws.size() && !raw; ++i) {
        std::string_view t = wordText(text, ws[i]);
        if (t == flag && nextUsable(text, ws, i)) {
          raw = range{ws[i + 1].a, ws[i + 1].b};
        } else if (t.size() > flag.size() + 1 && t.starts_with(flag) && t[flag.size()] == '=') {
          raw = range{ws[i].a + flag.size() + 1, ws[i].b};
        }
      }
      // The second spelling is tried only when the first is absent.
      if (!raw) continue;
      range v = attached(text, raw->start, raw->end);
      std::string_view s = text.substr(v.start, v.end - v.start);
      size_t colon = colonOutsideMarks(s);
      if (colon != std::string_view::npos) {
        // With a colon the password is what follows it: "alice:Secr3t" gives "Secr3t". Without
        // one, the whole value counts only if it reads as a secret, so a lone user name stays.
        std::string_view after = s.substr(colon + 1);
        if (valueOK(after)) out.push_back(span{v.start + colon + 1, v.end, k});
      } else if (secretWord(s) && valueOK(s)) {
        out.push_back(span{v.start, v.end, k});
      }
      break;
    }
  } else if (prog == "docker login" || prog == "podman login" || prog == "helm registry login") {
    // Left unhandled so that dbFlags also reads a password given by -p to docker login.
    handled = false;
    bool stdinFlag = false;
    for (const word& w : ws) stdinFlag |= wordText(text, w) == "--password-stdin";
    // A here-string or a pipe holds the password only when the program was told to read it from
    // standard input.
    if (stdinFlag) {
      for (size_t i = 0; i < ws.size(); ++i) {
        std::string_view t = wordText(text, ws[i]);
        if (t == "<<<" && i + 1 < ws.size()) {
          push(out, flagValue(text, ws[i + 1].a, ws[i + 1].b), k);
        } else if (t.size() > 3 && t.starts_with("<<<")) {
          range r = attached(text, ws[i].a + 3, ws[i].b);
          if (valueOK(text.substr(r.start, r.end - r.start))) push(out, r, k);
        }
      }
      push(out, pipedSecret(text, progStart), k);
    }
  } else {
    handled = false;
  }
  return out;
}

std::vector<span> dbFlags(std::string_view text, const std::vector<word>& ws, std::string_view prog,
                          size_t progStart) {
  bool handled = false;
  std::vector<span> out = toolFlags(text, ws, prog, progStart, handled);
  if (handled) return out;
  if (prog == "htpasswd") return htpasswdSpans(text, ws);
  const auto k = kind::kDBPassword;
  const bool db = prog.starts_with("mysql") || prog.starts_with("mariadb");
  const bool sshLike = prog == "sshpass" || prog == "docker login";
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string_view t = wordText(text, ws[i]);
    // An attached value is taken whole, quotes included: "-p'q1'" yields "'q1'".
    if ((db || sshLike) && t.size() > 2 && t.starts_with("-p")) {
      out.push_back(span{ws[i].a + 2, ws[i].b, k});
    } else if (db && t == "-p" && nextUsable(text, ws, i)) {
      // For these clients a separate "-p" asks for a prompt and the next word is normally the
      // database, so it counts only when it looks like a secret: "Passw0rdX" does, "mydatabase"
      // does not.
      if (secretWord(wordText(text, ws[i + 1]))) out.push_back(span{ws[i + 1].a, ws[i + 1].b, k});
    } else if (sshLike && t == "-p" && nextUsable(text, ws, i)) {
      out.push_back(span{ws[i + 1].a, ws[i + 1].b, k});
    } else if (prog == "redis-cli" && t == "-a" && nextUsable(text, ws, i)) {
      out.push_back(span{ws[i + 1].a, ws[i + 1].b, k});
    } else if (prog == "curl" && (t == "-u" || t == "--user") && i + 1 < ws.size()) {
      std::string_view v = wordText(text, ws[i + 1]);
      size_t colon = colonOutsideMarks(v);
      if (colon == std::string_view::npos || colon + 1 >= v.size()) continue;
      size_t a = ws[i + 1].a + colon + 1, b = ws[i + 1].b;
      // Quotes around the whole "user:password" leave a closing quote at the password's end; it is
      // dropped unless nothing would remain.
      if ((v[0] == '"' || v[0] == '\'') && v.back() == v[0] && b - 1 > a) --b;
      out.push_back(span{a, b, k});
    }
  }
  return out;
}

// Collects the program names first, so that each command can be bounded by a later one, then reads
// the words after each name. Two names can share words, as in "mysql --host=mysql.x -pX", so spans
// may repeat.
std::vector<span> dbSpans(std::string_view text, const Hints* hints) {
  struct Hit {
    size_t start, end;
    std::string name;
  };
  std::vector<Hit> hits;
  eachMatchIn(programs(), text, Hints::windows(text, hints, Hints::kProgram), [&](const Groups& g) {
    hits.push_back(Hit{offsetIn(text, g[0]), endIn(text, g[0]), foldBlanks(g[1])});
  });
  // The next match that begins a shell word, for each match.
  std::vector<size_t> nextWordHit(hits.size() + 1, hits.size());
  // Filled from the back, so each entry takes one step; hits.size() stands for no such match. The
  // last, extra entry lets j + 1 be read for the last match.
  for (size_t j = hits.size(); j-- > 0;) {
    nextWordHit[j] =
        j + 1 < hits.size() && beginsWord(text, hits[j + 1].start) ? j + 1 : nextWordHit[j + 1];
  }
  std::vector<span> out;
  // Counted in words: 1000 bytes of text allow 5500. While it lasts, only a name that begins a
  // shell word bounds the command before it, so in "mysql --host=my.curl.example -pX" the "-pX"
  // still belongs to mysql. Once it is spent, any next name does, which keeps dense text from
  // being reread for every match.
  long long budget = static_cast<long long>(text.size() / 2) + 5000;
  // Words of a text made of glued program names can run to its end for
  // every match; past this many bytes read, the rest of the matches are left.
  const size_t readCap = 16 * text.size() + 65536;
  size_t read = 0;
  for (size_t h = 0; h < hits.size() && read <= readCap; ++h) {
    size_t limit = text.size();
    if (budget >= 0) {
      if (nextWordHit[h] < hits.size()) limit = hits[nextWordHit[h]].start;
    } else if (h + 1 < hits.size()) {
      limit = hits[h + 1].start;
    }
    auto ws = commandWords(text, hits[h].end, limit);
    // Counts up to the end of the last word, which may lie beyond limit.
    if (!ws.empty()) read += ws.back().b - hits[h].end;
    auto spans = dbFlags(text, ws, hits[h].name, hits[h].start);
    out.insert(out.end(), spans.begin(), spans.end());
    budget -= static_cast<long long>(ws.size());
  }
  return out;
}

}  // namespace quillmoor::scrub
