// The pause after a failed accept (out of descriptors, mostly): it grows from 10 ms to 1 s
// while failures go on, so a listener neither spins nor stops for long, and it starts small
// again after an accept succeeds.
#pragma once

#include <algorithm>
#include <chrono>

#include "common/limits.h"

namespace vellbrook::server {

class AcceptBackoff {
 public:
  std::chrono::milliseconds Next() {
    const auto pause = next_;
    next_ = std::min(next_ * 2, kAcceptPauseLongest);
    return pause;
  }
  void Reset() { next_ = kAcceptPauseShortest; }

 private:
  std::chrono::milliseconds next_ = kAcceptPauseShortest;
};

}  // namespace vellbrook::server
