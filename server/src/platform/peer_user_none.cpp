// Where the kernel is not asked: nobody is known.
#include "platform/peer_user.h"

namespace vellbrook::server {

const bool kPeerUsersKnown = false;

std::optional<std::uint32_t> PeerUser(int) { return std::nullopt; }

bool UserTellable(std::uint32_t) { return false; }

}  // namespace vellbrook::server
