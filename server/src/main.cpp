// vellbrook-server: parses the command line, runs the server on one thread, and stops it
// cleanly on SIGINT or SIGTERM. SIGHUP is logged and otherwise ignored (no reload yet).
#include <csignal>
#include <cstdio>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "config.h"
#include "descriptor_limit.h"
#include "forward_mode.h"
#include "log.h"
#include "options.h"
#include "server.h"
#ifdef VELLBROOK_ADMIN_ENDPOINT
#include "admin/admin_endpoint.h"
#endif

#ifndef VELLBROOK_VERSION
#define VELLBROOK_VERSION "0"
#endif

using namespace vellbrook::server;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine command_line = ParseCommandLine(args, std::string(kDefaultConfigPath));
  if (std::holds_alternative<ShowHelp>(command_line)) {
    std::cout << HelpText();
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(command_line)) {
    std::cout << "vellbrook-server " VELLBROOK_VERSION "\n";
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&command_line)) {
    std::cerr << "vellbrook-server: " << error->message << "\n";
    if (!error->in_config_file) std::cerr << "Try 'vellbrook-server --help'.\n";
    return 2;
  }
  const Config& config = std::get<Config>(command_line);
  SetLogLevel(config.log_level);
  const auto descriptors = RaiseDescriptorLimit();
  const bool descriptors_short = descriptors && descriptors->now < DescriptorsNeeded(config);
  Log(descriptors_short ? LogLevel::kWarning : LogLevel::kInfo,
      DescribeDescriptorBudget(config, descriptors));

  int status = 0;
  try {
    asio::io_context io(1);
    Server server(io, config, MakeForwarder(io, config));
    // Signals are caught from before the first line a script can wait for.
#ifdef SIGHUP
    // A hangup would end the process; until settings can be reloaded, it only says so.
    asio::signal_set hangup(io, SIGHUP);
    std::function<void(const asio::error_code&, int)> on_hangup = [&](const asio::error_code& ec, int) {
      if (ec) return;
      Log(LogLevel::kWarning, "SIGHUP ignored: this version does not reload its settings");
      hangup.async_wait(on_hangup);
    };
    hangup.async_wait(on_hangup);
#endif
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int signal) {
      if (ec) return;
      Log(LogLevel::kInfo, "signal ", signal, ", stopping");
#ifdef SIGHUP
      hangup.cancel();
#endif
      server.Stop();
    });
    server.Start();
    for (const auto& endpoint : server.ControlEndpoints()) {
      std::cout << "listening " << FormatEndpoint(endpoint.address(), endpoint.port()) << std::endl;
    }
#ifdef VELLBROOK_ADMIN_ENDPOINT
    // Destroyed before the server and the io_context: its thread asks them questions.
    std::unique_ptr<admin::AdminEndpoint> admin;
    if (config.admin) {
      admin = std::make_unique<admin::AdminEndpoint>(io, server, *config.admin);
      std::cout << "admin " << FormatEndpoint(admin->Bound().address(), admin->Bound().port())
                << std::endl;
    }
#endif
    io.run();
  } catch (const std::exception& e) {
    Log(LogLevel::kError, e.what());
    status = 1;
  }
  // Hand what is queued to the log, without waiting long for a sink that is stuck.
  FlushLog(std::chrono::seconds(2));
  return status;
}
