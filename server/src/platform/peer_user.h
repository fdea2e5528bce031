// Who is at the other end of a TCP connection, when that end is on this host: the kernel knows
// the user that owns each socket (sock_diag), as identd did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellbrook::server {

// The user owning the socket at `peer_address`:`peer_port` that is connected to
// `local_address`:`local_port` (addresses as text, IPv4-mapped IPv6 as either form). Nothing
// when that socket is not one of this host's, when its process has closed it (a closed socket
// outlives its owner in the kernel for a while, and is then shown as root's), or when the
// kernel cannot be asked. Under a user namespace, users outside its map read as its overflow
// user (nobody).
std::optional<std::uint32_t> PeerUser(const std::string& peer_address, int peer_port, const std::string& local_address,
                                      int local_port);

}  // namespace vellbrook::server
