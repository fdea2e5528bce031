// The server's limits that are not options. Each value is written only here: the code that
// enforces it uses the constant, and the README's limits table (config/options.cpp) formats it
// into its text, so the two cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellbrook::server {

// Control connections. A mapping request longer than this is malformed.
inline constexpr std::size_t kRequestBytesMax = 64;
// After an ERROR line, how long the client is given to close first, so that a reset does not
// lose the line.
inline constexpr auto kRefusalLinger = std::chrono::seconds(2);

// Relayed connections: how long a target may take to accept. A target that never answers must
// not hold the visitor's connection for minutes.
inline constexpr auto kTargetConnectTimeout = std::chrono::seconds(10);

// Kernel pipes of one relay thread (Linux), idle or holding data for a slow reader: each is
// two descriptors and up to 1 MiB of kernel memory. A direction that finds none copies through
// a buffer instead. Idle ones are kept for the next burst, up to the second number.
inline constexpr std::size_t kRelayPipesPerThreadMax = 64;
inline constexpr std::size_t kRelayIdlePipesPerThreadMax = 32;
// What a relay thread holds whatever it relays: its pipes at most, and (Linux) the epoll set and
// the wake-up of its event loop.
inline constexpr std::size_t kRelayThreadDescriptors = 2 * kRelayPipesPerThreadMax + 2;
// A mapping's control connection and its listener: on Linux one listener, which every relay
// thread watches; elsewhere one per relay thread (see FixedDescriptors).
inline constexpr std::size_t kMappingDescriptors = 2;

// The config file. What toml11 is never given: its parser recurses once per level of nesting
// (10,000 levels overflow the stack) and its dotted keys cost the square of their length. Our
// options are flat (a value, or a list of values), so these bounds are far beyond any real file.
inline constexpr std::size_t kConfigFileMax = 256 * 1024;
inline constexpr int kConfigDepthMax = 8;
inline constexpr int kConfigDotsPerLineMax = 16;

// The admin endpoint.
inline constexpr std::size_t kAdminConnectionsMax = 16;
inline constexpr std::size_t kAdminHeaderLinesMax = 64;  // the request line and the headers
inline constexpr std::size_t kAdminHeadBytesMax = 16 * 1024;
inline constexpr std::size_t kAdminRequestLineMax = 8 * 1024;  // cpp-httplib's, checked where it is included
inline constexpr std::size_t kAdminBodyMax = 4 * 1024;
inline constexpr auto kAdminRequestTime = std::chrono::seconds(5);
inline constexpr auto kAdminKeepAliveIdle = std::chrono::seconds(2);
inline constexpr std::size_t kAdminRequestsPerConnection = 100;

// The log. Enough queued lines for bursts; a sink slower than this for long loses lines
// instead of memory.
inline constexpr std::size_t kQueuedLogLinesMax = 4096;
// Repeated lines: at most kRepeatsShown lines per key in each kRepeatWindow.
inline constexpr std::size_t kRepeatsShown = 5;
inline constexpr auto kRepeatWindow = std::chrono::seconds(10);

// Descriptors kept spare beyond what the caps need: control listeners, the admin endpoint, the
// log, standard streams.
inline constexpr std::uint64_t kSpareDescriptors = 128;

// The pause after a failed accept grows from the shortest to the longest.
inline constexpr std::chrono::milliseconds kAcceptPauseShortest{10};
inline constexpr std::chrono::milliseconds kAcceptPauseLongest{std::chrono::seconds(1)};

}  // namespace vellbrook::server
