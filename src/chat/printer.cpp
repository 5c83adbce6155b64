/*
 * Shapes streamed text into terminal output, one character at a time. The text method holds back
 * an incomplete character, cleans the rest with Visible and treats each character by mode: skipped
 * fence line, code block, table row or ordinary words. Ordinary characters gather in word_ until a
 * blank or line end, when flushWord reads the marks, wraps and writes. Output collects in buf_ and
 * is passed on before a public writing call returns. Members such as col_, started_ and blank_
 * carry the line's state between calls, so whole lines and prompts first end the line in progress.
 */
#include "chat/printer.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::chat {

namespace {

constexpr size_t kBufferSize = 4096;

constexpr std::string_view kDim = "\33[2m";
constexpr std::string_view kBoldOn = "\33[1m";
constexpr std::string_view kRedOn = "\33[31m";
constexpr std::string_view kBlueOn = "\33[34m";
constexpr std::string_view kCyanOn = "\33[36m";
// Turns off all attributes at once, so each styled run has to write its full prefix again.
constexpr std::string_view kReset = "\33[0m";

std::string_view styleCode(Style s) {
  switch (s) {
    case Style::kDim:
      return kDim;
    case Style::kBold:
      return kBoldOn;
    case Style::kRed:
      return kRedOn;
    case Style::kBlue:
      return kBlueOn;
    case Style::kCyan:
      return kCyanOn;
    case Style::kPlain:
      break;
  }
  return "";
}

// Besides the ASCII controls this takes 0x80 to 0x9F, where some terminals read 0x9B as the start
// of an escape sequence.
bool isControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

// Characters that change how the text around them is ordered or shown
// without being seen: the direction marks, embeddings, overrides and
// isolates, and the other invisible format characters. The zero-width
// joiner and non-joiner stay, as emoji and some scripts are built with them.
bool hidden(char32_t r) {
  if (r == 0x200C || r == 0x200D) return false;
  return base::utf8::IsFormat(r);
}

// A quick look that spares plain ASCII text the decoding in Visible. A true answer means only that
// a closer look is needed.
bool needsCleaning(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;  // decided by the slow path
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
  }
  return false;
}

// Decodes the next character of valid UTF-8 text.
char32_t next(std::string_view s, size_t& i) {
  size_t n = 0;
  char32_t r = base::utf8::Decode(s.substr(i), &n);
  // Moves on by at least one byte, so a loop over the text ends even when nothing was decoded.
  i += n == 0 ? 1 : n;
  return r;
}

int intEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  int64_t n = 0;
  // Unset, unreadable, negative and very large values all become 0, which resolveWidth takes as no
  // answer because it is below 20.
  if (!base::ParseInt(base::TrimSpace(v), &n) || n < 0 || n > 100000) return 0;
  return static_cast<int>(n);
}

// How many bytes at the end of s begin a character that is not complete yet.
size_t unfinishedTail(std::string_view s) {
  // Three bytes back are enough, as a UTF-8 character has at most four. For the bytes E2 82 the
  // first step meets a continuation byte, the second finds a lead byte that needs 3 with only 2
  // there, and the result is 2.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if (c < 0x80) return 0;
    if (c >= 0xC0) {
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > back ? back : 0;
    }
  }
  return 0;
}

}  // namespace

int runeWidth(char32_t r) {
  if (r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F)) return 0;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return 0;
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  // No range in the table starts lower, so common text skips the search.
  if (r < 0x1100) return 1;
  for (const auto& [from, to] : kWide) {
    if (r >= from && r <= to) return 2;
  }
  return 1;
}

int displayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++w;
      ++i;
      continue;
    }
    w += runeWidth(next(s, i));
  }
  return w;
}

std::string Visible(std::string_view text) {
  if (!needsCleaning(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t r = base::utf8::Decode(text.substr(i), &n);
    // The decoder reports bad bytes as U+FFFD, but the text may also hold that character properly,
    // as the three bytes EF BF BD. Only the first case counts as invalid.
    const bool invalid = r == 0xFFFD && !(n == 3 && text.substr(i, 3) == "\xEF\xBF\xBD");
    if (invalid || n == 0) {
      out += "\uFFFD";
      i += n == 0 ? 1 : n;
      changed = true;
      continue;
    }
    if (r == 0x1B) {
      out += "\u241B";
      changed = true;
    } else if ((isControl(r) && r != '\t' && r != '\n' && r != '\r') || hidden(r)) {
      out += "\uFFFD";
      changed = true;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (!changed) return std::string(text);
  return out;
}

// Runs of blanks between words shrink to one. With width 10, "  alpha beta" starts as "  alpha", 7
// columns; adding a space and "beta" would make 12, so "  beta" becomes a second line.
std::vector<std::string> wrapNotice(std::string_view text, int width) {
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  const std::string indent(lead, ' ');
  std::vector<std::string> lines;
  std::string cur;
  int cur_w = 0;
  for (const auto& word : base::Fields(text)) {
    const int ww = displayWidth(word);
    if (!cur.empty() && cur_w + 1 + ww <= width) {
      cur += ' ';
      cur += word;
      cur_w += 1 + ww;
      continue;
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    cur = indent + word;
    cur_w = static_cast<int>(lead) + ww;
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

bool isListMarker(std::string_view w) {
  if (w == "*" || w == "+" || w == "-" || w == "\u2022") return true;
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  // Exactly one character must follow the digits: "12." stops at i = 2 with size 3 and passes,
  // while "12" and "1.5" do not.
  return i > 0 && i + 1 == w.size() && (w[i] == '.' || w[i] == ')');
}

// The program's own variable comes before the measured width so that a user can override the
// terminal; COLUMNS only helps when nothing usable was measured.
int resolveWidth(int terminal_columns) {
  if (int w = intEnv("QUILLMOOR_COLUMNS"); w >= 20) return w;
  if (terminal_columns > 19) return terminal_columns;
  if (int w = intEnv("COLUMNS"); w >= 20) return w;
  return 80;
}

int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool ColourWanted() {
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && *no != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

Printer::Printer(Output out, int width, bool colour)
    : out_(std::move(out)), width_(width < 20 ? 80 : width), colour_(colour) {
  buf_.reserve(kBufferSize);
}

// Passes on buf_ only: a word or code line still being gathered is lost unless endMessage ran
// first. The output function must still be usable at this point.
Printer::~Printer() { flush(); }

void Printer::write(std::string_view s) {
  // Emptying the buffer first keeps the order, also for a large text that goes straight to the
  // output below. With 4000 bytes held, 200 more would pass 4096, so the 4000 go out first.
  if (buf_.size() + s.size() > kBufferSize) flush();
  if (s.size() >= kBufferSize) {
    out_(s);
    return;
  }
  buf_.append(s);
  any_ = true;
}

void Printer::writeStyled(std::string_view prefix, std::string_view s) {
  // Leaving early avoids a bare pair of colour codes around nothing.
  if (s.empty()) return;
  if (!colour_ || prefix.empty()) {
    write(s);
  } else {
    write(prefix);
    write(s);
    write(kReset);
  }
  any_ = true;
}

void Printer::flush() {
  if (buf_.empty()) return;
  out_(buf_);
  buf_.clear();
}

void Printer::text(std::string_view piece) {
  // A piece may end inside a character; its start waits for the next piece.
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(piece);
    // The view now points into joined, which is declared at function level so that it outlives the
    // loop.
    piece = joined;
  }
  if (size_t tail = unfinishedTail(piece); tail > 0) {
    pending_.assign(piece.substr(piece.size() - tail));
    piece.remove_suffix(tail);
  }
  // Cleaning comes before the marks are read, so the only escape codes in the output are the ones
  // added here.
  const std::string safe = Visible(piece);
  const std::string_view s = safe;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t r =
        static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char32_t>(s[i++]) : next(s, i);
    const std::string_view bytes = s.substr(at, i - at);
    // The order of these checks matters: the rest of an opening fence line is dropped before code_
    // is looked at, else it would be shown as code.
    if (swallow_) {
      if (r == '\n') swallow_ = false;
      continue;
    }
    if (code_) {
      // On a line end this writes and empties code_buf_; other characters are only gathered,
      // because a closing fence can be told from code once the line is whole.
      codeRune(r);
      if (r != '\n' && r != '\r') code_buf_.append(bytes);
      continue;
    }
    if (raw_) {
      if (r == '\r') continue;
      if (r == '\n') {
        endLine();
        continue;
      }
      write(bytes);
      ++col_;
      continue;
    }
    if (r == ' ' || r == '\t') {
      if (!started_ && word_.empty() && !heading_) {
        // Blanks before the first word are counted, not written, as the word decides what the
        // indentation means. A tab counts as 4.
        lead_ += r == ' ' ? 1 : 4;
        continue;
      }
      flushWord();
      // The word just flushed may have been the "|" that starts a table row. Rows keep their
      // spacing, so this blank is written as it is.
      if (raw_) {
        write(bytes);
        ++col_;
      } else if (started_) {
        // The space is only noted, so that a wrap before the next word can drop it.
        space_ = true;
      }
      continue;
    }
    if (r == '\n') {
      endLine();
      continue;
    }
    if (r == '\r') continue;
    word_.append(bytes);
  }
  flush();
}

void Printer::codeRune(char32_t r) {
  if (r != '\n') return;  // gathered by the caller
  const std::string trimmed = base::TrimSpace(code_buf_);
  // Any line whose trimmed text begins with three backticks closes the block, and it is not shown
  // itself.
  if (trimmed.starts_with("```")) {
    code_ = false;
  } else {
    std::string prefix;
    if (dim_) prefix += kDim;
    prefix += kCyanOn;
    writeStyled(prefix, code_buf_);
    write("\n");
    blank_ = code_buf_.empty();
  }
  code_buf_.clear();
}

// Settles what a finished word means. At the start of a line it may be a heading mark, a fence or
// the start of a table row; otherwise its inline marks are taken out and the rest is wrapped and
// written.
void Printer::flushWord() {
  if (word_.empty()) return;
  std::string w = std::move(word_);
  word_.clear();
  if (!started_) {
    // One to six hashes standing alone make the line a heading and are not written. "#include"
    // holds other characters and stays an ordinary word.
    if (!heading_ && w.size() <= 6 && w.find_first_not_of('#') == std::string::npos) {
      heading_ = true;
      space_ = false;
      return;
    }
    if (w.starts_with("```")) {
      code_ = true;
      code_buf_.clear();
      lead_ = hang_ = 0;
      // A language name and anything else on the fence line is skipped up to the line end.
      swallow_ = true;
      return;
    }
    if (lead_ > 0) {
      write(std::string(static_cast<size_t>(lead_), ' '));
      col_ = lead_;
      started_ = true;
    }
    hang_ = lead_;
    // Wrapped lines align behind the marker and its space: "12." after two blanks gives 2 + 3 + 1
    // = 6.
    if (isListMarker(w)) hang_ = lead_ + static_cast<int>(base::utf8::RuneCount(w)) + 1;
    if (w.starts_with('|')) {
      raw_ = true;
      writeStyled(dim_ ? kDim : "", w);
      col_ += static_cast<int>(base::utf8::RuneCount(w));
      started_ = true;
      return;
    }
  }
  // Inline marks: "**" turns bold over, a backtick code; both run on across words.
  const bool bold_before = bold_, mono_before = mono_;
  bool bold_within = false, mono_within = false;
  std::string rest;
  rest.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '*' && i + 1 < w.size() && w[i + 1] == '*') {
      bold_ = !bold_;
      bold_within = bold_within || bold_;
      ++i;
    } else if (w[i] == '`') {
      mono_ = !mono_;
      mono_within = mono_within || mono_;
    } else {
      rest.push_back(w[i]);
    }
  }
  // A word made only of marks changes the state for later words but writes nothing and leaves a
  // waiting space in place.
  if (rest.empty()) return;
  const int ww = displayWidth(rest);
  // The added 1 is the space before the word. At width 80 a word of 5 columns fits when col_ is
  // 74, giving 80, and wraps at 75, giving 81. A word is never split.
  if (started_ && col_ + ww + 1 > width_) newline();
  if (started_ && space_) {
    write(" ");
    ++col_;
  }
  std::string prefix;
  if (dim_) prefix += kDim;
  if (heading_ || bold_before || bold_within) prefix += kBoldOn;
  if (mono_before || mono_within) prefix += kCyanOn;
  writeStyled(prefix, rest);
  col_ += ww;
  started_ = true;
  space_ = false;
}

void Printer::newline() {
  write("\n");
  col_ = 0;
  started_ = false;
  space_ = false;
  if (hang_ > 0) {
    // The hanging indent counts as the start of the line, so the next word is not taken for a
    // heading, fence or list marker.
    write(std::string(static_cast<size_t>(hang_), ' '));
    col_ = hang_;
    started_ = true;
  }
}

void Printer::endLine() {
  // Must run first: the last word may itself be a fence, which switches code_ on.
  flushWord();
  if (code_) {
    // The fence line ended: what follows is the block's first line.
    swallow_ = false;
    started_ = false;
    col_ = 0;
    space_ = false;
    heading_ = false;
    return;
  }
  lead_ = hang_ = 0;
  raw_ = false;
  if (started_) {
    write("\n");
    heading_ = bold_ = mono_ = blank_ = false;
  } else {
    // A line end with nothing on the line is a blank line. It is written once, and not at all
    // before any output, so "a", three line ends and "b" come out with one empty line between
    // them.
    if (any_ && !blank_) {
      write("\n");
      blank_ = true;
    }
    heading_ = false;
  }
  started_ = false;
  col_ = 0;
  space_ = false;
}

// Closes the current line but leaves code_, code_buf_ and pending_ alone, so a notice that arrives
// inside a fenced block does not end the block.
void Printer::endStarted() {
  flushWord();
  if (started_) {
    write("\n");
    blank_ = false;
  }
  started_ = space_ = heading_ = bold_ = mono_ = raw_ = false;
  col_ = lead_ = hang_ = 0;
}

void Printer::endMessage() {
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    text(rest + "\n");  // an unfinished character is shown as not valid
  }
  if (code_) {
    // The last code line came without a line end; supplying one writes it, or recognises it as the
    // closing fence.
    if (!code_buf_.empty()) codeRune('\n');
    code_ = false;
    code_buf_.clear();
  }
  flushWord();
  if (started_) write("\n");
  col_ = 0;
  started_ = space_ = heading_ = bold_ = mono_ = swallow_ = blank_ = raw_ = false;
  lead_ = hang_ = 0;
  flush();
}

void Printer::line(Style style, std::string_view text) {
  std::string safe = Visible(text);
  std::string t;
  t.reserve(safe.size());
  for (size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] == '\r') {
      t.push_back('\n');
      // A carriage return would let later text overwrite the line, so it becomes a line end, and a
      // following newline is skipped to avoid two.
      if (i + 1 < safe.size() && safe[i + 1] == '\n') ++i;
    } else {
      t.push_back(safe[i]);
    }
  }
  endStarted();
  const std::string_view code = styleCode(style);
  const size_t eol = t.find('\n');
  const std::string_view first = std::string_view(t).substr(0, eol);
  // Only the first line of a dim, red or bold notice is wrapped; what follows its line end is
  // written with its own breaks.
  if ((style == Style::kDim || style == Style::kRed || style == Style::kBold) &&
      displayWidth(first) > width_) {
    for (const auto& piece : wrapNotice(first, width_)) {
      writeStyled(code, piece);
      write("\n");
    }
    if (eol != std::string::npos) {
      writeStyled(code, std::string_view(t).substr(eol + 1));
      write("\n");
    }
  } else {
    writeStyled(code, t);
    write("\n");
  }
  any_ = true;
  blank_ = t.empty();
  flush();
}

// Leaves blank_ as it was. When a blank line came before the prompt, a blankLine call right after
// it therefore adds nothing.
void Printer::bare(Style style, std::string_view text) {
  endStarted();
  writeStyled(styleCode(style), Visible(text));
  flush();
}

void Printer::blankLine() {
  if (!any_ || blank_) return;
  // Ending a started line clears blank_, so the flag is set again only after the empty line is
  // written.
  endStarted();
  write("\n");
  blank_ = true;
  flush();
}

}  // namespace quillmoor::chat
