#include "session/escape.h"

namespace quillmoor::session {

namespace {
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1a;

bool isStringLetter(unsigned char b) {
  return b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_';
}
}  // namespace

// The byte after ESC (also after an ESC that cut a string off), once the
// controls every sequence shares are handled.
EscapeTokenizer::Token EscapeTokenizer::escape(unsigned char b) {
  if (b == '[') {
    state_ = State::kCsi;
    csi_params_ = 0;
    return Token::kIntroducer;
  }
  if (isStringLetter(b)) {
    state_ = State::kString;
    string_kind_ = static_cast<char>(b);
    return Token::kIntroducer;
  }
  if (b < 0x30) {
    state_ = State::kIntermediate;
    return Token::kIntroducer;
  }
  state_ = State::kGround;
  return Token::kEscFinal;
}

// Next for everything but text and the inside of a control sequence.
EscapeTokenizer::Token EscapeTokenizer::nextSlow(unsigned char b) {
  switch (state_) {
    case State::kGround:
      if (b != kEsc) return Token::kText;
      state_ = State::kEscape;
      return Token::kIntroducer;
    case State::kString:
      if (b == kEsc) {
        state_ = State::kStringEscape;
        return Token::kIntroducer;
      }
      if (b == kBel && string_kind_ == ']') {
        state_ = State::kGround;
        return Token::kStringEnd;
      }
      if (b == kCan || b == kSub) {
        state_ = State::kGround;
        return Token::kCancel;
      }
      return Token::kString;
    case State::kStringEscape:
      if (b == '\\') {
        state_ = State::kGround;
        return Token::kStringEnd;
      }
      // The ESC cut the string off and began a sequence of its own.
      state_ = State::kEscape;
      break;
    default:
      break;
  }
  // Inside a sequence: ESC begins another, CAN and SUB abandon it, and any
  // other control is carried out without ending it.
  if (b == kEsc) {
    state_ = State::kEscape;
    return Token::kIntroducer;
  }
  if (b == kCan || b == kSub) {
    state_ = State::kGround;
    return Token::kCancel;
  }
  if (b < 0x20) return Token::kControl;
  switch (state_) {
    case State::kEscape:
      return escape(b);
    case State::kIntermediate:
      if (b < 0x30) return Token::kIntroducer;
      state_ = State::kGround;
      return Token::kEscFinal;
    case State::kCsi:
      return csi(b);
    default:
      return Token::kText;
  }
}

}  // namespace quillmoor::session
