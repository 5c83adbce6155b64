// The line-level routines every reader of Claude Code's store shares: byte
// sources over part of a file, the pooled line reader with its 8 MiB line
// cap, the newline-counting reader, the cleaning of prompts into one summary
// line, the folder name Claude Code gives a working directory, and the reading
// of a conversation's last replies. Internal to the package (and its tests).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json_fwd.h"
#include "base/regular_file.h"
#include "session/transcript/transcript.h"

namespace quillmoor::session::transcript {

// The longest line a reader takes; longer ones are passed over.
inline constexpr size_t kMaxLine = 8 * 1024 * 1024;

// Something bytes are read from, as read(2) answers: the count, 0 at the end,
// -1 on an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t Read(char* buf, size_t n) = 0;
};

// The bytes of an open file from its current position, at most limit of them
// (negative: to the end), read only until the deadline. A failed read, the
// deadline's included, ends the source and is remembered.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, int64_t limit = -1, base::Deadline deadline = {})
      : fd_(fd), left_(limit), deadline_(deadline) {}
  ssize_t Read(char* buf, size_t n) override;
  bool failed() const { return failed_; }

 private:
  int fd_;
  int64_t left_;
  base::Deadline deadline_;
  bool failed_ = false;
};

// How long one reading of a stored conversation may take: a listing's look
// at one file, or one refresh of a view. A reading cut short by it goes on
// from where it stopped the next time.
inline constexpr std::chrono::seconds kReadTime{20};

// The bytes of a string (tests, and texts already in memory).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  ssize_t Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Passes bytes through unchanged, counting newlines, keeping the last byte,
// and finding the last occurrence of a pattern even when a read splits it.
class CountingReader final : public ByteSource {
 public:
  explicit CountingReader(ByteSource& src, std::string_view mark = {}) : src_(src), mark_(mark) {}
  ssize_t Read(char* buf, size_t n) override;

  int64_t newlines() const { return newlines_; }
  char last() const { return last_; }
  int64_t read() const { return read_; }
  // Where the last occurrence of the pattern starts, counted from this
  // reader's first byte; -1 when none was seen.
  int64_t markAt() const { return mark_at_; }

 private:
  void findMark(std::string_view data);

  ByteSource& src_;
  std::string mark_;
  int64_t newlines_ = 0;
  char last_ = '\n';
  int64_t mark_at_ = -1;
  int64_t read_ = 0;
  char carry_[32] = {};
  size_t carried_ = 0;
};

// Reads a source to its end in 256 KiB pieces (pooled buffers).
void drain(ByteSource& src);

// The pooled line reader. A line longer than kMaxLine is read to its newline
// and thrown away; the reader then answers an empty line. Release returns it
// to the pool (the destructor of the handle does).
class TranscriptReader {
 public:
  // The next line with its newline (a last line may lack one); false at the
  // end. The view holds until the next call.
  bool next(std::string_view* line);

 private:
  friend struct TranscriptReaderRelease;
  friend std::unique_ptr<TranscriptReader, struct TranscriptReaderRelease> newTranscriptReader(
      ByteSource& src);
  bool fill();

  ByteSource* src_ = nullptr;
  std::vector<char> br_;  // the buffer of the buffered reader
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::string buf_;  // the line being assembled
};

struct TranscriptReaderRelease {
  void operator()(TranscriptReader* r) const;  // release: back into the pool
};
using PooledReader = std::unique_ptr<TranscriptReader, TranscriptReaderRelease>;
PooledReader newTranscriptReader(ByteSource& src);

// ---- Prompts and folders ----

// Texts Claude Code puts into a conversation itself, not a person's prompt.
bool isSyntheticPrompt(std::string_view text);
// The text cleaned into one summary line of at most 160 code points (then
// "…"); empty for a blank or synthetic text.
std::string firstPrompt(std::string_view text);
// The first non-empty cleaned text of a message's content (a string, or a
// list of blocks with type and text).
std::string contentText(const base::Json* content);
// The folder name Claude Code gives a working directory.
std::string projectSlug(std::string_view path);
// Both name the same directory after lexical cleaning, byte for byte.
bool sameDir(std::string_view a, std::string_view b);
// The conversation id of a file name: "<id>.jsonl" with a non-empty id
// without "."; empty otherwise.
std::string transcriptID(std::string_view name);
// The first working directory recorded in the file's first 60 lines; "".
std::string transcriptCwd(const std::string& path);

// ---- One conversation's file and replies ----

// The file of a conversation anywhere under <home>/projects: a non-empty copy
// before an empty one, then the newest, then the first in name order. "" for
// an id holding a path separator, or none found.
std::string claudePath(const std::string& home, const std::string& id);
std::vector<std::string> claudeReplies(const std::string& home, const std::string& id, int n);

// Lines of the last 4 MiB of a file, each without its newline (and a
// carriage return before it); a line over kMaxLine ends the scan.
class TailLines {
 public:
  // Fails when the file cannot be opened.
  static base::Result<std::unique_ptr<TailLines>> Open(const std::string& path);
  bool Scan(std::string_view* line);

 private:
  explicit TailLines(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
  int64_t left_ = 0;  // bytes still to read: the file ends where it did at the open
  base::Deadline deadline_{kReadTime};
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false, stopped_ = false;
};
base::Result<std::unique_ptr<TailLines>> tailLines(const std::string& path);

// The replies of one reading: finished ones oldest first, and the texts of
// the turn in progress.
class Turns {
 public:
  void say(std::string text);
  void end();
  // Ends the turn in progress and returns the last n replies, newest first.
  std::vector<std::string> newest(int n);

 private:
  std::vector<std::string> done_;
  std::vector<std::string> open_;
};

// What an assistant message said in words (tool calls and reasoning add
// nothing).
std::string saidText(const base::Json* content);
// Whether a user message's content is a real prompt.
bool isPromptContent(const base::Json* content);

// ---- The conversation views ----

// The text cut to n characters (code points), then "…"; unchanged when it
// has no more.
std::string ellipsize(std::string_view text, size_t n);
// The text up to its first newline.
std::string_view firstLine(std::string_view text);
// What follows the last "/" or "\\" once trailing ones are removed.
std::string baseName(std::string_view path);
// The text trimmed, without the system-reminder blocks Claude Code puts at
// its start or end (one in the middle stays).
std::string stripSystemReminders(std::string_view text);

// One content block of a stored message, as the views and the follower read
// it. The raw members point into the decoded line and live as long as it.
struct RawBlock {
  std::string type, text, thinking, id, name, toolUseID;
  const base::Json* input = nullptr;    // a tool call's arguments
  const base::Json* content = nullptr;  // a tool result's output
  bool isError = false;
  std::string sourceType, mediaType, data;  // an image's source
};
// The blocks of a message's content: an array whose items are objects (or
// null) with members of the right types; false for anything else. With
// images, an image's source must decode too.
bool decodeBlocks(const base::Json* content, std::vector<RawBlock>* out, bool images);
// A tool result's output as text: a string as it is; the texts of the "text"
// blocks of an array, joined with "\n" (with empty ones when keep_empty);
// "" for anything else.
std::string toolResultText(const base::Json* content, bool keep_empty);

// The lines of a growing file, fed one read at a time: an unfinished last
// line waits in the carry for the rest of it; a line that grows past
// kMaxLine is dropped as it streams past, never held whole.
class LineCarry {
 public:
  // Calls line(text) for every line completed by data (text without its
  // newline) and skipped() for every line dropped for its length. line
  // returns false to stop right after that line. Returns the bytes of data
  // taken: all of it, or up to and including the stopping line's newline.
  template <class OnLine, class OnSkip>
  size_t feed(std::string_view data, OnLine&& line, OnSkip&& skipped) {
    size_t at = 0;
    while (at < data.size()) {
      const size_t nl = data.find('\n', at);
      if (nl == std::string_view::npos) break;
      std::string_view piece = data.substr(at, nl - at);
      at = nl + 1;
      if (discarding_) {
        discarding_ = false;
        skipped();
      } else if (carry_.size() + piece.size() > kMaxLine) {
        carry_.clear();
        skipped();
      } else if (carry_.empty()) {
        if (!line(piece)) return at;
      } else {
        carry_.append(piece);
        std::string whole = std::move(carry_);
        carry_.clear();
        if (!line(std::string_view(whole))) return at;
      }
    }
    if (!discarding_ && at < data.size()) {
      carry_.append(data.substr(at));
      if (carry_.size() > kMaxLine) {
        carry_.clear();
        discarding_ = true;
      }
    }
    return data.size();
  }
  // The start of a line still waiting for its newline.
  const std::string& carried() const { return carry_; }
  std::string takeCarried() {
    std::string out = std::move(carry_);
    carry_.clear();
    return out;
  }
  void clear() {
    carry_.clear();
    discarding_ = false;
  }

 private:
  std::string carry_;
  bool discarding_ = false;  // the line being read grew past the cap
};

// ---- The chat agent's transcripts ----

// <state directory>/chats; the state directory's error when it cannot be had.
base::Result<std::string> chatsDir();
// A line's time as the views show it: a string as written; a number as an
// RFC 3339 time in UTC, milliseconds when above 100,000,000,000, else whole
// seconds; "" for anything else or nothing.
std::string chatTimestamp(const base::Json* ts);
// What a chat tool call did, in words, from the tool's name and its call
// line (the name and the call's main argument).
std::string chatToolLabel(const std::string& tool, const std::string& call);

// Reads what was appended to the file after offset, in 256 KiB reads, and
// hands each line it completes to line (without its newline and trailing
// carriage returns; blank lines left out); offset moves past every byte read.
// False when the file cannot be opened.
bool readAppended(const std::string& path, int64_t& offset, LineCarry& lines,
                  const std::function<void(std::string_view)>& line);

// The live view and the follower of a conversation under a Claude Code home
// (the readers make them from an agent's home; tests from a fixture's).
std::unique_ptr<Stream> newClaudeStream(const std::string& home, const std::string& id);
std::unique_ptr<Follower> followClaude(const std::string& home, const std::string& id);

}  // namespace quillmoor::session::transcript
