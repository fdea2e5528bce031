// vellbrook-server: parses the command line, runs the server on one thread, and stops it
// cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "config.h"
#include "forward_mode.h"
#include "log.h"
#include "server.h"

#ifndef VELLBROOK_VERSION
#define VELLBROOK_VERSION "0"
#endif

using namespace vellbrook::server;

int main(int argc, char** argv) {
  const CommandLine command_line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<ShowHelp>(command_line)) {
    std::cout << HelpText();
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(command_line)) {
    std::cout << "vellbrook-server " VELLBROOK_VERSION "\n";
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&command_line)) {
    std::cerr << "vellbrook-server: " << error->message << "\n"
              << "Try 'vellbrook-server --help'.\n";
    return 2;
  }
  const Config& config = std::get<Config>(command_line);
  SetLogLevel(config.log_level);

  try {
    asio::io_context io(1);
    Server server(io, config, MakeForwarder(io, config));
    server.Start();
    for (const auto& endpoint : server.ControlEndpoints()) {
      std::cout << "listening " << FormatEndpoint(endpoint.address(), endpoint.port()) << std::endl;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int signal) {
      if (ec) return;
      Log(LogLevel::kInfo, "signal ", signal, ", stopping");
      server.Stop();
    });
    io.run();
  } catch (const std::exception& e) {
    Log(LogLevel::kError, e.what());
    return 1;
  }
  return 0;
}
