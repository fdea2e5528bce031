// The mapping request, "LOCAL|MAPPED", read one byte at a time. A pure state machine with no
// I/O, so that it can be tested and fuzzed on its own; the control session decides when the
// request has ended (the stream went quiet, or the peer closed) and then calls Finish().
//
// Each side may have ASCII blanks around it; its digits may be ASCII or full-width (code page
// 936: A3 B0 to A3 B9), 1 to 5 of them, with a value of 1 to 65535. A request longer than
// kRequestBytesMax is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/limits.h"

namespace vellbrook::server {

struct MappingRequest {
  std::uint16_t local_port;   // A: the port on the requester's own address
  std::uint16_t mapped_port;  // B: the port the server listens on
  friend bool operator==(const MappingRequest&, const MappingRequest&) = default;
};

class RequestParser {
 public:
  // Takes more bytes of the request. Returns false once the request can no longer be valid
  // (further bytes are ignored then).
  bool Feed(std::string_view bytes);
  bool Malformed() const { return state_ == State::kMalformed; }
  std::size_t Size() const { return size_; }

  // The request as it stands now, if it is a complete valid one.
  std::optional<MappingRequest> Finish() const;

 private:
  enum class State {
    kBeforeDigits,   // blanks so far on this side
    kFullWidthLead,  // seen A3, the first byte of a full-width digit
    kDigits,
    kAfterDigits,  // blanks after the digits
    kMalformed,
  };

  void Step(unsigned char byte);
  void Digit(unsigned value);
  bool SideComplete() const;

  State state_ = State::kBeforeDigits;
  std::size_t size_ = 0;
  int side_ = 0;  // 0: LOCAL, 1: MAPPED
  int digits_ = 0;
  std::uint32_t value_ = 0;
  std::uint16_t local_ = 0;
};

// Convenience for whole requests held in memory (tests, the fuzz target).
std::optional<MappingRequest> ParseRequest(std::string_view bytes);

}  // namespace vellbrook::server
