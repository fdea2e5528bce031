// Who is at the other end of a TCP connection, when that end is on this host: the kernel knows
// the user that owns each socket (sock_diag), as identd did.
#pragma once

#include <cstdint>
#include <optional>

namespace vellbrook::server {

// The kernel's default overflow user: what every user outside a user namespace's map reads as
// inside it (the packaged unit runs in one). The real one is in /proc/sys, which a sandboxed
// service may not see; a changed one only makes unmapped users read as another nobody.
inline constexpr std::uint32_t kOverflowUser = 65534;

// Whether this system tells (Linux); elsewhere PeerUser knows nobody.
extern const bool kPeerUsersKnown;

// The user owning the other end of `connected_socket` (ours, connected), when that end is a
// socket a process of this host holds. Nothing when the peer is elsewhere, when its process
// has closed it (a closed socket outlives its owner in the kernel for a while, and is then
// shown as root's), when the kernel cannot be asked, when our socket was reset meanwhile (its
// addresses may then be someone else's), or when the owner is a user this process's user
// namespace does not map (all such users read as one overflow user, nobody).
std::optional<std::uint32_t> PeerUser(int connected_socket);

// Whether `user` is mapped in this process's user namespace, so that PeerUser can tell it from
// the others (systemd's PrivateUsers=yes maps only root and the service's own user).
bool UserTellable(std::uint32_t user);

}  // namespace vellbrook::server
