// The ports the server listens on when none are given, shared by the server (whose option table
// shows them as defaults) and the command-line client (which dials them when none are given).
#pragma once

#include <cstdint>

namespace vellbrook {

inline constexpr std::uint16_t kDefaultControlPort = 25565;
inline constexpr std::uint16_t kDefaultAdminPort = 25566;

}  // namespace vellbrook
