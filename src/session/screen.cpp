/*
 * Turns a pane's raw output into plain lines of text and reads from them whether the program is
 * working, idle or waiting for an answer. readOutput takes what was published since its last look,
 * applies either the screen rules or the start-question rule to a short window of the newest
 * bytes, and refreshes the tail while somebody watches it. ReadScreenTail runs it first, then
 * starts or renews that watch. Locks are taken in the order screen_.mu, mu_, out_.mu, and
 * functions ending in Locked expect mu_ to be held already.
 */
#include "session/screen.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "base/utf8.h"
#include "session/escape.h"
#include "session/session.h"

namespace quillmoor::session {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kPatternWindow = 512;
constexpr int64_t kTailBytes = 8192;
constexpr size_t kTailLines = 12;
// Measured from the last ReadScreenTail to the newest output, so a silent pane does not end its
// watch.
constexpr auto kTailWatch = 30s;
constexpr auto kOwnRedrawAfterStart = 5s;
constexpr auto kOwnRedrawAfterResize = 1s;
// A bell this soon after the start counts only if there has been input.
constexpr auto kBellAfterStart = 5s;

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Removes up to n characters (whole UTF-8 sequences) from the end of out,
// never reaching before lineStart.
void removeChars(std::string& out, size_t lineStart, int64_t n) {
  for (int64_t k = 0; k < n && out.size() > lineStart; ++k) {
    size_t j = out.size() - 1;
    while (j > lineStart && isCont(static_cast<unsigned char>(out[j]))) --j;
    out.resize(j);
  }
}

// The current line cut after its first n characters, padded with spaces.
void toColumn(std::string& out, size_t lineStart, int64_t n) {
  // Each character counts as one column: for n = 4, "abcdef" becomes "abcd" and "ab" gets two
  // spaces.
  size_t i = lineStart;
  int64_t count = 0;
  while (i < out.size() && count < n) {
    ++i;
    while (i < out.size() && isCont(static_cast<unsigned char>(out[i]))) ++i;
    ++count;
  }
  out.resize(i);
  if (count < n) out.append(static_cast<size_t>(n - count), ' ');
}

}  // namespace

// Not a full terminal: out only ever grows or shrinks at its end, and lineStart marks where its
// last line begins. Cursor movements are approximated by cutting or padding that line.
std::string stripANSI(std::string_view in) {
  using Token = EscapeTokenizer::Token;
  EscapeTokenizer tok;
  std::string out;
  out.reserve(in.size());
  size_t lineStart = 0;
  // A lone carriage return is only remembered. The line goes when something is written over it, so
  // "50%\r60%" gives "60%" while "50%\r" still gives "50%".
  bool cr = false;
  char params[16];
  size_t kept = 0;   // parameter bytes remembered
  size_t total = 0;  // parameter bytes seen

  auto newline = [&] {
    out.push_back('\n');
    lineStart = out.size();
    cr = false;
  };
  // A byte of text, or a control byte (also one met inside a sequence, where
  // a terminal carries it out just the same).
  auto text = [&](size_t i) {
    const char c = in[i];
    const auto b = static_cast<unsigned char>(c);
    if (b == 8) {
      // With a carriage return pending the cursor is at the line's start, so there is nothing to
      // its left to remove.
      if (!cr) removeChars(out, lineStart, 1);
    } else if (b == 13) {
      if (i + 1 >= in.size() || in[i + 1] != '\n') cr = true;
    } else if (b == 10) {
      newline();
    } else if (b == 9 || b >= 0x20) {
      if (cr) {
        out.resize(lineStart);
        cr = false;
      }
      out.push_back(c);
    }
    // NUL, BEL and the other control bytes are dropped.
  };

  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Only in the ground state, since the same bytes inside a sequence are parameters or string
    // content. The tokenizer never sees the run, which stops before any control byte so that ESC
    // still reaches it.
    if (tok.ground() && static_cast<unsigned char>(c) >= 0x20) {
      // A run of text is written whole, just as its bytes would be one by one.
      size_t end = i + 1;
      while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x20) ++end;
      if (cr) {
        out.resize(lineStart);
        cr = false;
      }
      out.append(in.data() + i, end - i);
      i = end - 1;
      continue;
    }
    switch (tok.Next(static_cast<unsigned char>(c))) {
      case Token::kText:
      case Token::kControl:
        text(i);
        break;
      case Token::kIntroducer:
        kept = 0;
        total = 0;
        break;
      case Token::kCsiParam:
        // Bytes past the array are counted but not stored; only the first number is used.
        if (kept < sizeof params) params[kept++] = c;
        ++total;
        break;
      case Token::kCsiFinal: {
        // A missing number, or one behind a marker such as '?', counts as 1, while a written 0
        // stays 0. Of "12;40" only 12 is read. The limit of 500 keeps a huge number from
        // overflowing n or adding endless spaces.
        int64_t n = 1;
        if (kept > 0 && params[0] >= '0' && params[0] <= '9') {
          n = 0;
          for (size_t k = 0; k < kept && params[k] >= '0' && params[k] <= '9'; ++k) {
            n = std::min<int64_t>(n * 10 + (params[k] - '0'), 500);
          }
        }
        switch (c) {
          case 'A':
          case 'F':
            // Everything from the target line on is dropped, as a redraw is expected to write it
            // again. The search starts at lineStart - 2 to step over the line feed that ends the
            // line above: in "a\nb\nc" lineStart goes from 4 to 2 and "a\n" remains.
            for (int64_t k = 0; k < n && lineStart > 0; ++k) {
              size_t p = lineStart >= 2 ? out.rfind('\n', lineStart - 2) : std::string::npos;
              lineStart = p == std::string::npos ? 0 : p + 1;
            }
            out.resize(lineStart);
            cr = false;
            break;
          case 'B':
          case 'E':
          case 'H':
          case 'J':
          case 'f':
            // The target position is ignored. A new line keeps text from different places on the
            // screen from running together, and no second one is added when the line is already
            // empty.
            if (!out.empty() && out.back() != '\n') newline();
            break;
          case 'C':
            if (cr) out.resize(lineStart);
            out.append(static_cast<size_t>(n), ' ');
            cr = false;
            break;
          case 'D':
            if (!cr) removeChars(out, lineStart, std::max<int64_t>(n, 1));
            break;
          case 'G':
            // Columns count from 1, so column 5 keeps four characters; 0 and 1 both empty the
            // line.
            toColumn(out, lineStart, std::max<int64_t>(n - 1, 0));
            cr = false;
            break;
          case 'K':
            // A bare K also has n = 1, so total tells it from an explicit 1. Erasing to the line's
            // end matters only after a carriage return; otherwise the cursor is taken to be at the
            // end already.
            if (n == 2 || (cr && (total == 0 || (total == 1 && params[0] == '0')))) {
              out.resize(lineStart);
              cr = false;
            }
            break;
          default:
            break;
        }
        break;
      }
      case Token::kEscFinal:
      case Token::kString:
      case Token::kStringEnd:
      case Token::kCancel:
        break;
    }
  }
  return out;
}

// Text without a line feed comes back whole, so one very long line is not lost.
std::string_view dropPartialLine(std::string_view b) {
  size_t nl = b.find('\n');
  return nl == std::string_view::npos ? b : b.substr(nl + 1);
}

std::string_view trimPartialRunes(std::string_view b) {
  for (int k = 0; k < 3 && !b.empty() && isCont(static_cast<unsigned char>(b[0])); ++k) {
    b.remove_prefix(1);
  }
  const size_t n = b.size();
  // An unfinished sequence has at most three bytes. For "ab" followed by E2 82, back = 2 finds the
  // lead E2, which needs 3, so the result is "ab"; with AC after them the character is complete
  // and stays.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const size_t p = n - back;
    const auto lead = static_cast<unsigned char>(b[p]);
    if (isCont(lead)) continue;
    if (lead < 0x80) return b;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      // These narrower ranges rule out overlong forms, surrogates and values above U+10FFFF. Bytes
      // that could never become a character are left in place.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return b;  // not a lead byte: nothing to complete
    }
    if (back >= need) return b;
    bool valid = true;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(b[p + 1]);
      valid = second >= lo && second <= hi;
    }
    if (valid && back >= 3) valid = isCont(static_cast<unsigned char>(b[p + 2]));
    return valid ? b.substr(0, p) : b;
  }
  return b;
}

// Reads lines from the last to the first, and the first match decides; within one line waiting
// wins over idle. Lines are lowercased but patterns are not, so a pattern with capitals cannot
// match.
PatternMatch matchPatterns(std::string_view text, const std::vector<std::string>& waiting,
                           const std::vector<std::string>& idle) {
  size_t end = text.size();
  for (;;) {
    // Without the test for 0, end - 1 would wrap around and search the whole text again, so a text
    // starting with a line feed would never finish.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = base::utf8::ToLower(base::TrimSpace(text.substr(start, end - start)));
    if (!line.empty()) {
      for (const auto& w : waiting) {
        if (line.find(w) != std::string::npos) return PatternMatch::kWaiting;
      }
      for (const auto& w : idle) {
        if (line.find(w) != std::string::npos) return PatternMatch::kIdle;
      }
    }
    if (nl == std::string_view::npos) return PatternMatch::kNone;
    end = nl;
  }
}

std::string tailText(std::string_view newest, bool cut) {
  // Cut before stripping: the front may lie inside an escape sequence, whose remainder would
  // otherwise be taken for text.
  if (cut) newest = dropPartialLine(newest);
  newest = trimPartialRunes(newest);
  std::string text = stripANSI(newest);
  // Views into text, which must stay unchanged until out is built.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Blank lines at the end are already gone and do not use up the limit; those in between do. With
  // 20 lines, from is 8.
  size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// ---- The session's screen reader ----

// One look at everything published since the last: the screen rules once for
// all of it (a bell anywhere in it counts), and the watched tail refreshed
// once. The rules hold mu; the tail is read outside it.
void Session::readOutput() {
  // Held to the end, so that an older tail cannot be stored over a newer one.
  std::lock_guard sl(screen_.mu);
  bool did = false;
  bool refresh = false;
  std::string tail;
  bool cut = false;
  Time last{};
  {
    std::unique_lock lk(mu_);
    bool bell = false;
    std::optional<std::string> window;
    {
      std::lock_guard ol(out_.mu);
      if (!out_.unread) return;
      // The flags and the bytes are taken under one hold of out_.mu, so they belong to the same
      // output, and a bell counts once.
      out_.unread = false;
      bell = std::exchange(out_.bell, false);
      last = out_.last;
      if (screen_.tail_watched) {
        if (last - screen_.tail_asked > kTailWatch) {
          screen_.tail_watched = false;
          tail_watched_flag_.store(false, std::memory_order_relaxed);
        } else {
          refresh = true;
          std::tie(tail, cut) = out_.history.tail(kTailBytes);
        }
      }
      // The window is copied here because it needs both locks; the matching runs after out_.mu is
      // released.
      if (!hooks_seen_ || start_questions_) window = patternWindowLocked();
    }
    // Once hooks have been seen, the screen no longer sets the status except for a start question,
    // and a bell has no effect.
    if (!hooks_seen_) {
      did = screenRulesLocked(bell, last, window);
    } else if (start_questions_) {
      did = startQuestionLocked(last, window);
    }
  }
  if (refresh) refreshTail(tail, cut, last);
  if (did) changed();
}

void Session::refreshTail(std::string_view newest, bool cut, Time last) {
  std::string text = tailText(newest, cut);
  if (text != screen_.tail_text) {
    // Output that leaves the visible text the same, such as an identical redraw, does not move
    // tail_changed.
    screen_.tail_text = std::move(text);
    screen_.tail_changed = last;
  }
}

// Tells whether output at t may be the program merely drawing itself, at its start or after a
// resize, which must not count as work. A default resized_at_ means there was no resize.
bool Session::ownRedrawLocked(Time t) const {
  if (status_ == Status::kStarting && !saw_input_ && t - started_at_ < kOwnRedrawAfterStart) {
    return true;
  }
  return resized_at_ != Time{} && t - resized_at_ < kOwnRedrawAfterResize;
}

std::optional<std::string> Session::patternWindowLocked() const {
  if (patterns_waiting_.empty() && patterns_idle_.empty()) return std::nullopt;
  int64_t n = kPatternWindow;
  bool limited = false;
  // Bytes up to the answer are left out, so an answered question does not match again. Answered at
  // 1000 with 1200 written, the window is the last 200 bytes; with 2000 written it is the usual
  // 512.
  if (answered_at_ > 0) {
    const int64_t since = out_.written - answered_at_;
    // Needed also because tail takes 0 as a request for everything.
    if (since <= 0) return std::nullopt;
    if (since < kPatternWindow) {
      n = since;
      limited = true;
    }
  }
  auto [bytes, more] = out_.history.tail(n);
  // A line cut at the front of the window is not read; an answer-bounded window is read whole.
  if (!limited && more) return std::string(dropPartialLine(bytes));
  return std::move(bytes);
}

bool Session::screenRulesLocked(bool bell, Time last, const std::optional<std::string>& window) {
  bool changed = false;
  bool matched = false;
  if (status_ != Status::kExited && window) {
    std::optional<Status> st;
    switch (matchPatterns(stripANSI(*window), patterns_waiting_, patterns_idle_)) {
      case PatternMatch::kWaiting:
        st = Status::kWaiting;
        break;
      case PatternMatch::kIdle:
        st = Status::kIdle;
        break;
      case PatternMatch::kNone:
        break;
    }
    if (st) {
      // Set even when the status stays the same: a match also holds off the working and bell rules
      // below.
      matched = true;
      if (*st != status_) {
        status_ = *st;
        status_since_ = last;
        changed = true;
      }
    }
  }
  // Output that matches nothing does not end kWaiting; here only an idle pattern does.
  if (!matched && status_ != Status::kWaiting && status_ != Status::kExited) {
    if (status_ != Status::kWorking && !ownRedrawLocked(last)) {
      status_ = Status::kWorking;
      status_since_ = last;
      changed = true;
    }
    startQuietSettleLocked();
  }
  // After the working rule, so that a bell wins over the output that carried it.
  if (bell && kind_ == KindAgent && status_ != Status::kExited && !matched &&
      (saw_input_ || last - started_at_ > kBellAfterStart)) {
    if (status_ != Status::kWaiting) {
      status_ = Status::kWaiting;
      status_since_ = clock_.Now();
      changed = true;
    }
  }
  return changed;
}

// Raises kWaiting only from kIdle, and takes back only a wait it raised itself, which
// start_question_ remembers. Without a window nothing changes.
bool Session::startQuestionLocked(Time last, const std::optional<std::string>& window) {
  if (!window) return false;
  const bool asks =
      matchPatterns(stripANSI(*window), patterns_waiting_, {}) == PatternMatch::kWaiting;
  if (asks && status_ == Status::kIdle) {
    start_question_ = true;
    status_ = Status::kWaiting;
  } else if (!asks && start_question_ && status_ == Status::kWaiting) {
    start_question_ = false;
    status_ = Status::kIdle;
  } else {
    return false;
  }
  status_since_ = last;
  return true;
}

ScreenTail Session::ReadScreenTail() {
  // Must come before the lock below, since readOutput takes screen_.mu itself.
  readOutput();  // everything published so far
  std::lock_guard sl(screen_.mu);
  screen_.tail_asked = clock_.Now();
  std::string bytes;
  bool cut = false;
  Time last{};
  {
    std::lock_guard ol(out_.mu);
    std::tie(bytes, cut) = out_.history.tail(kTailBytes);
    last = out_.last;
  }
  if (!screen_.tail_watched) {
    screen_.tail_watched = true;
    tail_watched_flag_.store(true, std::memory_order_relaxed);
    // Changes were not followed while nobody watched, so the time of the newest output is used
    // instead.
    screen_.tail_changed = last;
  }
  refreshTail(bytes, cut, last);
  session::ScreenTail t;
  if (!screen_.tail_text.empty()) t.Lines = base::Split(screen_.tail_text, "\n");
  t.ChangedAt = screen_.tail_changed;
  return t;
}

WakeReading Session::ReadWakeReading() {
  session::WakeReading r;
  r.Tail = ReadScreenTail();
  if (wake_) {
    r.Version = wake_->Version;
    r.Source = wake_->Source;
  }
  // Judges the very lines returned in Tail, so verdict and tail agree. Without wake_, Version and
  // Source keep their defaults.
  auto j = agent::Judge(wake_, r.Tail.Lines);
  r.Verdict = j.Verdict;
  r.Prompt = std::move(j.PromptLine);
  return r;
}

Session::Time Session::LastUserInput() const {
  std::shared_lock lk(mu_);
  return last_user_input_;
}

Session::Time Session::LastQuillmoorInput() const {
  std::shared_lock lk(mu_);
  return last_quillmoor_input_;
}

// n counts raw bytes, escape sequences included. The bytes are copied under the lock and stripped
// after it is released.
std::string Session::RecentText(int64_t n) const {
  std::string bytes;
  bool more = false;
  {
    std::lock_guard lk(out_.mu);
    std::tie(bytes, more) = out_.history.tail(n);
  }
  // tail gives everything, whole, for n <= 0 or n at least what the ring holds.
  std::string_view b = bytes;
  if (more) b = dropPartialLine(b);
  return stripANSI(b);
}

}  // namespace quillmoor::session
