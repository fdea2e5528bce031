// --forward relay|nat|auto.
#include "forward/forward_mode.h"

#include <stdexcept>
#include <string>

#include "common/log.h"
#include "forward/relay/relay_forwarder.h"
#ifdef __linux__
#include "forward/nat/nat_forwarder.h"
#endif

namespace vellbrook::server {

// Fields not named here, such as relay_pipes_per_thread, keep their defaults from ForwardSettings,
// so only tests set a smaller pipe count.
ForwardSettings ForwardSettingsOf(const Config& config) {
  return {.max_connections_per_mapping = config.max_connections_per_mapping,
          .max_connections_per_visitor = config.max_connections_per_visitor,
          .ipv6_prefix = config.ipv6_prefix,
          .keepalive = config.keepalive,
          .idle_timeout = config.relay_idle_timeout,
          .relay_threads = RelayThreads(config),
          .proxy_protocol = config.proxy_protocol};
}

// Relay mode never probes NAT; nat and auto both try NAT first on Linux, and differ only in what a
// failure does: nat throws, auto falls back to the relay.
std::unique_ptr<Forwarder> MakeForwarder(asio::io_context& io, const Config& config) {
  const ForwardSettings relay = ForwardSettingsOf(config);
  if (config.forward == ForwardMode::kRelay) {
    Log(LogLevel::kInfo, "forwarding: relay (--forward relay)");
    return std::make_unique<RelayForwarder>(io, relay);
  }
#ifdef __linux__
  std::string why_not;
  // A null result leaves its reason in why_not, which feeds both the exception and the fallback
  // log line below.
  if (auto nat = NatForwarder::Start(io, relay, {config.masquerade, config.map_bind}, why_not)) {
    Log(LogLevel::kInfo, "forwarding: ", nat->Describe());
    return nat;
  }
#else
  const std::string why_not = "NAT forwarding needs Linux";
#endif
  // Only an explicit nat request fails hard; any other mode gets the relay, with the reason NAT
  // was passed over in the log.
  if (config.forward == ForwardMode::kNat) throw std::runtime_error("--forward nat: " + why_not);
  Log(LogLevel::kInfo, "forwarding: relay (", why_not, ")");
  return std::make_unique<RelayForwarder>(io, relay);
}

}  // namespace vellbrook::server
