// Where the kernel is not asked: nobody is known.
#include "platform/peer_user.h"

namespace vellbrook::server {

std::optional<std::uint32_t> PeerUser(const std::string&, int, const std::string&, int) { return std::nullopt; }

}  // namespace vellbrook::server
