// The mapping request parser; see request_parser.h for the grammar.
#include "control/request_parser.h"

namespace vellbrook::server {
namespace {

constexpr unsigned char kSeparator = 0x7C;      // |
constexpr unsigned char kFullWidthLead = 0xA3;  // first byte of ０ to ９
constexpr unsigned char kFullWidthZero = 0xB0;  // second byte of ０
constexpr unsigned char kFullWidthNine = 0xB9;  // second byte of ９
constexpr int kMaxDigits = 5;

bool IsBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r'; }

}  // namespace

bool RequestParser::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (state_ == State::kMalformed) break;
    // Each byte is counted before its step, so byte kRequestBytesMax + 1 marks the request
    // malformed. Bytes fed after that are neither counted nor stepped.
    if (++size_ > kRequestBytesMax) {
      state_ = State::kMalformed;
      break;
    }
    Step(static_cast<unsigned char>(c));
  }
  return state_ != State::kMalformed;
}

void RequestParser::Step(unsigned char b) {
  if (state_ == State::kFullWidthLead) {
    if (b >= kFullWidthZero && b <= kFullWidthNine) {
      Digit(static_cast<unsigned>(b - kFullWidthZero));
    } else {
      state_ = State::kMalformed;
    }
    return;
  }
  if (b >= '0' && b <= '9') {
    Digit(static_cast<unsigned>(b - '0'));
  } else if (b == kFullWidthLead) {
    // A full-width lead byte after the blanks that follow digits is refused here, before its
    // second byte. An ASCII digit in the same place is refused by Digit() instead.
    state_ = state_ == State::kAfterDigits ? State::kMalformed : State::kFullWidthLead;
  } else if (IsBlank(b)) {
    if (state_ == State::kDigits) state_ = State::kAfterDigits;
  } else if (b == kSeparator && side_ == 0 && SideComplete()) {
    local_ = static_cast<std::uint16_t>(value_);
    side_ = 1;
    digits_ = 0;
    value_ = 0;
    state_ = State::kBeforeDigits;
  } else {
    state_ = State::kMalformed;
  }
}

void RequestParser::Digit(unsigned value) {
  // With at most five digits, value_ stays at or below 99999, so it cannot overflow. The range is
  // judged later, so "70000" is read but fails SideComplete. Leading zeros count as digits:
  // "00080" is 80.
  if (state_ == State::kAfterDigits || digits_ == kMaxDigits) {
    state_ = State::kMalformed;
    return;
  }
  value_ = value_ * 10 + value;
  ++digits_;
  state_ = State::kDigits;
}

bool RequestParser::SideComplete() const {
  return (state_ == State::kDigits || state_ == State::kAfterDigits) && value_ >= 1 && value_ <= 65535;
}

std::optional<MappingRequest> RequestParser::Finish() const {
  // Trailing blanks are allowed, so " 80 | 8080 \n" gives {80, 8080}. Input that stops after a
  // full-width lead byte gives nothing, because the state is then kFullWidthLead.
  if (side_ != 1 || !SideComplete()) return std::nullopt;
  return MappingRequest{local_, static_cast<std::uint16_t>(value_)};
}

std::optional<MappingRequest> ParseRequest(std::string_view bytes) {
  RequestParser parser;
  if (!parser.Feed(bytes)) return std::nullopt;
  return parser.Finish();
}

}  // namespace vellbrook::server
