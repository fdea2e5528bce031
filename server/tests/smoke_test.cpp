// Smoke test of the Windows build (run under Wine): the server's own code on 127.0.0.1 takes
// the desktop client's request, relays a connection both ways with half-close, and releases
// the mapped port when the control connection closes. Prints what failed and returns 1.
#include <iostream>

#include <asio/read.hpp>

#include "test_support.h"

using namespace vellbrook::server;
using namespace vellbrook::server::testing_support;

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

}  // namespace

int main() {
  try {
    Config config;
    config.listen = {Loopback(0)};
    config.map_bind = asio::ip::make_address("127.0.0.1");
    config.log_level = LogLevel::kWarning;
    SetLogLevel(config.log_level);
    ServerThread server(config);
    Backend backend;
    Client client;
    const auto mapped = FreePort();

    const std::string request = std::to_string(backend.Port()) + "|" + std::to_string(mapped);
    auto [control, reply] = client.Map(server.Control(), request);
    Check(reply == "OK " + std::to_string(mapped) + " -> 127.0.0.1:" + std::to_string(backend.Port()), "mapping reply");

    const std::string sent = PatternBytes(256 * 1024, 5);
    auto relayed = client.Connect(Loopback(mapped));
    client.Send(relayed, sent);
    relayed.shutdown(tcp::socket::shutdown_send);
    auto echoed = client.ReadToEnd(relayed);
    Check(echoed && *echoed == sent, "relayed bytes and end of stream");

    auto [refused, refusal] = client.Map(server.Control(), "1381|x");
    Check(refusal == "ERROR malformed request", "refusal");

    control.close();
    Check(Eventually([&] { return PortIsFree(mapped); }), "mapped port released");
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "FAILED: " << e.what() << "\n";
    return 1;
  }
  if (failures == 0) std::cout << "server smoke test passed\n";
  return failures == 0 ? 0 : 1;
}
