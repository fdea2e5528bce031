// vellbrook-server: parses the command line and config file, runs the server (admission on one
// thread, relayed data on the relay threads), reads its settings again on SIGHUP, stops it
// cleanly on SIGINT or SIGTERM, and keeps the service manager told (ready, reloading, stopping, a status line).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "common/log.h"
#include "common/translation.h"
#include "config/command_line.h"
#include "config/options.h"
#include "forward/forward_mode.h"
#include "platform/descriptor_limit.h"
#include "platform/service_manager.h"
#include "server.h"
#ifdef VELLBROOK_ADMIN_ENDPOINT
#include "admin/admin_endpoint.h"
#endif

#ifndef VELLBROOK_VERSION
#define VELLBROOK_VERSION "0"
#endif

using namespace vellbrook::server;

namespace {

// Keeps the service manager's status line current: "3 mappings, 12 connections, forward relay".
class StatusReporter {
 public:
  StatusReporter(asio::io_context& io, Server& server) : timer_(io), server_(server) {
    Update();
    Schedule();
  }
  void Update() {
    const ServerSnapshot snapshot = server_.Snapshot();
    std::uint64_t connections = 0;
    for (const auto& mapping : snapshot.mappings) connections += mapping.counters.connections_open;
    std::string line = std::to_string(snapshot.mappings.size()) + " mappings, " + std::to_string(connections) +
                       " connections, forward " + snapshot.forward;
    if (line != last_) NotifyStatus(line);
    last_ = std::move(line);
  }
  void Stop() { timer_.cancel(); }

 private:
  void Schedule() {
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      Update();
      Schedule();
    });
  }
  asio::steady_timer timer_;
  Server& server_;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  vellbrook::i18n::InitTranslation();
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
    if (!error->in_config_file) std::cerr << _("Try 'vellbrook-server --help'.") << "\n";
    return 2;
  }
  const Config& config = std::get<Config>(command_line);
  SetLogLevel(config.log_level);
  SetJournalPrefixes(StderrIsJournal());
  const auto descriptors = RaiseDescriptorLimit();
  const bool descriptors_short = descriptors && descriptors->now < DescriptorsNeeded(config);
  Log(descriptors_short ? LogLevel::kWarning : LogLevel::kInfo, DescribeDescriptorBudget(config, descriptors));

  int status = 0;
  try {
    asio::io_context io(1);
    Server server(io, config, MakeForwarder(io, config));
    // Signals are caught from before the first line a script can wait for.
    asio::signal_set stop_signals(io, SIGINT, SIGTERM);
#ifdef SIGHUP
    asio::signal_set reload_signal(io, SIGHUP);
#endif
    std::optional<StatusReporter> status_line;
    bool stopping = false;  // on the io thread, like everything that reads it
    stop_signals.async_wait([&](const asio::error_code& ec, int signal) {
      if (ec) return;
      stopping = true;
      Log(LogLevel::kInfo, "signal ", signal, ", stopping");
      NotifyStopping();
      if (status_line) status_line->Stop();
#ifdef SIGHUP
      reload_signal.cancel();
#endif
      server.Stop();
    });
#ifdef SIGHUP
    // SIGHUP (systemctl reload): the config file and the command line are read again, on a
    // thread of their own so that relays never wait for a parse; the result is applied on the
    // io thread. Signals that come meanwhile are taken after it, as one. Declared after
    // everything it refers to, so it is joined before they go.
    std::jthread reload_reader;
    std::function<void()> await_reload = [&] {
      reload_signal.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        NotifyReloading();
        if (reload_reader.joinable()) reload_reader.join();  // ended: it re-armed this wait
        reload_reader = std::jthread([&] {
          auto again = std::make_shared<CommandLine>([&] {
            const vellbrook::i18n::EnglishOnly for_the_log;  // on this thread, while it lives
            return ParseCommandLine(args, std::string(kDefaultConfigPath));
          }());
          asio::post(io, [&, again] {
            // A stop that came while the file was read wins: nothing is applied, and the wait
            // for the next reload is not armed again, or the io context would never run out.
            if (stopping) return;
            if (const auto* next = std::get_if<Config>(again.get())) {
              server.Reconfigure(*next);
            } else if (const auto* error = std::get_if<UsageError>(again.get())) {
              Log(LogLevel::kError, "reload failed, the settings stay as they were: ", error->message);
            }
            if (status_line) status_line->Update();
            NotifyReady();
            await_reload();
          });
        });
      });
    };
    await_reload();
#endif
    server.Start();
    for (const auto& endpoint : server.ControlEndpoints()) {
      std::cout << "listening " << FormatEndpoint(endpoint.address(), endpoint.port()) << std::endl;
    }
#ifdef VELLBROOK_ADMIN_ENDPOINT
    // Destroyed before the server and the io_context: its thread asks them questions.
    std::unique_ptr<admin::AdminEndpoint> admin;
    if (config.admin) {
      admin = std::make_unique<admin::AdminEndpoint>(io, server, *config.admin);
      server.AddOwnListener(admin->Bound());  // no mapping may publish it
      std::cout << "admin " << FormatEndpoint(admin->Bound().address(), admin->Bound().port()) << std::endl;
    }
#endif
    status_line.emplace(io, server);
    NotifyReady();
    io.run();
  } catch (const std::exception& e) {
    Log(LogLevel::kError, e.what());
    status = 1;
  }
  // Hand what is queued to the log, without waiting long for a sink that is stuck.
  FlushLog(std::chrono::seconds(2));
  return status;
}
