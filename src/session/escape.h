// The one terminal-escape tokenizer of the pane session.
//
// Everything in the session that reads terminal bytes goes through it: the
// output scanner (bells and private modes, ring.h), the plain-text reader
// (stripANSI, screen.h) and the input classifier (terminalReport, session.h).
// It splits a byte stream into text and the parts of escape sequences the way
// a terminal does (ECMA-48, with xterm's BEL ending an OSC string):
//
//   - ESC starts an escape sequence; bytes 0x20-0x2F after it are
//     intermediates and a byte from 0x30 up ends it. ESC [ starts a control
//     sequence (parameters 0x20-0x3F, final byte 0x40-0x7E); ESC P, ESC ],
//     ESC X, ESC ^ and ESC _ start a string (DCS, OSC, SOS, PM, APC).
//   - A string ends with ST (ESC \); an OSC string also ends with BEL. An ESC
//     inside a string that is not followed by a backslash cuts the string off
//     and begins a new escape sequence, as terminals do; BEL inside the other
//     strings is part of them.
//   - A control byte (below 0x20) inside an escape or control sequence is
//     carried out by a terminal without ending the sequence (kControl); CAN and
//     SUB abandon any sequence or string; ESC anywhere starts a new sequence.
//
// The tokenizer keeps its state between calls, so a sequence may be split over
// chunks. Each caller gives the tokens its own meaning.
#pragma once

#include <cstdint>

namespace quillmoor::session {

// The two control bytes output is scanned for first: ESC starts every
// sequence, and BEL rings the bell or ends an OSC string.
inline constexpr unsigned char kEsc = 27;
inline constexpr unsigned char kBel = 7;

class EscapeTokenizer {
 public:
  // What one byte was.
  enum class Token : uint8_t {
    kText,        // outside any sequence: text, or a control byte the caller handles
    kControl,     // a control byte inside an escape or control sequence, which goes on
    kIntroducer,  // a byte that starts or continues a sequence without ending it: ESC, the
                  // "[" or string letter after it, an escape sequence's intermediate bytes
    kEscFinal,    // the last byte of an escape sequence that is neither a control sequence
                  // nor a string (ESC c, ESC 7, the "B" of ESC ( B)
    kCsiParam,    // a parameter or intermediate byte of a control sequence (0x20-0x3F; DEL
                  // and bytes from 0x80 are taken as such too)
    kCsiFinal,    // the final byte of a control sequence (0x40-0x7E)
    kString,      // a byte of a string's body
    kStringEnd,   // the BEL or the backslash of ESC \ that ended a string
    kCancel,      // CAN or SUB: the sequence or string is abandoned
  };

  enum class State : uint8_t {
    kGround,
    kEscape,        // after ESC
    kIntermediate,  // after ESC and an intermediate byte
    kCsi,           // inside a control sequence
    kString,        // inside a string
    kStringEscape,  // after an ESC inside a string
  };

  // Inline for the bytes most output consists of (text, and the parameter and
  // final bytes of a control sequence); every other case out of line.
  Token Next(unsigned char b) {
    if (state_ == State::kGround) {
      if (b != kEsc) return Token::kText;
      state_ = State::kEscape;
      return Token::kIntroducer;
    }
    if (state_ == State::kCsi && b >= 0x20) return csi(b);
    return nextSlow(b);
  }

  State state() const { return state_; }
  bool ground() const { return state_ == State::kGround; }
  // For kCsiParam: whether this byte is the first after ESC [.
  bool csiFirst() const { return csi_first_; }
  // The letter that started the current (or last) string: 'P', ']', 'X', '^' or '_'.
  char stringKind() const { return string_kind_; }

 private:
  Token nextSlow(unsigned char b);
  // A parameter, intermediate or final byte of a control sequence.
  Token csi(unsigned char b) {
    if (b >= 0x40 && b <= 0x7e) {
      state_ = State::kGround;
      return Token::kCsiFinal;
    }
    csi_first_ = csi_params_ == 0;
    ++csi_params_;
    return Token::kCsiParam;
  }
  Token escape(unsigned char b);

  State state_ = State::kGround;
  bool csi_first_ = false;
  uint32_t csi_params_ = 0;
  char string_kind_ = 0;
};

}  // namespace quillmoor::session
