// The chat session's one way to the terminal. The model's answer streams in
// as pieces of Markdown-like text and comes out shaped: wrapped paragraphs,
// headings without their hashes, list items whose wrapped lines align after
// the marker, bold and code spans, fenced code blocks unwrapped, table rows
// as they come. Notices are whole lines in a colour, prompts go without a
// line end, and blank lines never pile up.
//
//   chat::Printer out([](std::string_view s) { WriteAll(1, s); }, 80, chat::ColourWanted());
//   out.text("## Plan\nFirst **read** the `main.c` file");  // any pieces, as they come
//   out.endMessage();
//   out.line(chat::Style::kDim, "(interrupted; /retry carries on)");
//
// Everything a model or a tool sent is made safe first (Visible): no escape
// sequence, control character or direction override reaches the terminal.
// The printer writes forward only and flushes after every operation, so the
// user sees the answer as it arrives. It belongs to one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::chat {

enum class Style { kPlain, kDim, kBold, kRed, kBlue, kCyan };

class Printer {
 public:
  using Output = std::function<void(std::string_view)>;
  // A width below 20 becomes 80.
  Printer(Output out, int width, bool colour);
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // A piece of streaming answer text.
  void text(std::string_view piece);
  // Ends an answer: what is gathered is written and the line state reset.
  void endMessage();
  // A whole line (or lines) in a style; a started line is ended first.
  void line(Style style, std::string_view text);
  // Text without a line end (a prompt).
  void bare(Style style, std::string_view text);
  // One empty line, unless nothing is above or the line above is empty.
  void blankLine();

  // Reasoning, and the user's text when the history is drawn, are dim.
  void setDim(bool on) { dim_ = on; }
  bool dim() const { return dim_; }
  void setWidth(int w) { width_ = w < 20 ? 80 : w; }
  int width() const { return width_; }

 private:
  void codeRune(char32_t r);
  // Ends the word being gathered and writes it.
  void flushWord();
  void endLine();
  void newline();
  // Ends a started line before a whole line or a prompt.
  void endStarted();
  void write(std::string_view s);
  void writeStyled(std::string_view prefix, std::string_view s);
  void flush();

  Output out_;
  std::string pending_;  // the start of a character a piece ended inside
  std::string buf_;      // written to out_ when full and after every operation
  int width_;
  bool colour_;
  int col_ = 0;
  bool started_ = false;
  std::string word_;
  bool space_ = false;
  bool any_ = false;
  bool blank_ = false;
  bool heading_ = false;
  bool bold_ = false;
  bool mono_ = false;
  bool dim_ = false;
  bool code_ = false;
  std::string code_buf_;
  bool swallow_ = false;
  int lead_ = 0;
  int hang_ = 0;
  bool raw_ = false;
};

// The columns a character takes: 0 for joiners, variation selectors and
// combining marks, 2 for wide East Asian characters and emoji, else 1.
int runeWidth(char32_t r);
// The display width of a text (valid UTF-8 assumed; made safe first).
int displayWidth(std::string_view s);

// text made safe for a terminal: the escape character becomes "␛", other
// control characters, direction overrides and isolates, invisible format
// characters (the emoji joiners kept) and bytes that are not UTF-8 become
// U+FFFD. Text that needs none of this comes back unchanged.
std::string Visible(std::string_view text);

// text's words filling lines of at most width columns, each line beginning
// with text's own indentation; a word wider than that gets a line of its own.
std::vector<std::string> wrapNotice(std::string_view text, int width);

// "*", "+", "-", "•", or digits followed by one "." or ")".
bool isListMarker(std::string_view word);

// The output width: QUILLMOOR_COLUMNS when a whole number of at least 20,
// else the terminal's columns when above 19, else COLUMNS when at least 20,
// else 80. terminal_columns is what the terminal reports (0 when unknown).
int resolveWidth(int terminal_columns);
// The column count the terminal on standard output reports, 0 when none.
int terminalWidth();
// Colour is off with NO_COLOR set and not empty, or TERM "dumb"; otherwise on
// exactly when standard output is a terminal.
bool ColourWanted();

}  // namespace quillmoor::chat
