// The defaults of the server's settings that are more than a value.
#include "config/config.h"

#include <algorithm>
#include <thread>

namespace vellbrook::server {

// Each literal is dereferenced without a check, so every entry must be a block ParseCidr accepts.
std::vector<Cidr> DefaultAllowList() {
  std::vector<Cidr> list;
  for (const char* block : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"}) {
    list.push_back(*ParseCidr(block));
  }
  return list;
}

// Built once on first call, then returned by reference, so every caller sees the same vector.
const std::vector<asio::ip::tcp::endpoint>& DefaultControlEndpoints() {
  static const std::vector<asio::ip::tcp::endpoint> endpoints = {
      {asio::ip::address_v4::any(), kDefaultControlPort},
      {asio::ip::address_v6::any(), kDefaultControlPort},
  };
  return endpoints;
}

// hardware_concurrency may return 0 when the count is unknown; max then keeps at least one thread.
unsigned RelayThreads(const Config& config) {
  return config.relay_threads > 0 ? config.relay_threads : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vellbrook::server
