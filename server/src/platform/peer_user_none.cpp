// Where the kernel is not asked: nobody is known.
#include "platform/peer_user.h"

namespace vellbrook::server {

const bool kPeerUsersKnown = false;

std::optional<std::uint32_t> PeerUser(int) { return std::nullopt; }

}  // namespace vellbrook::server
