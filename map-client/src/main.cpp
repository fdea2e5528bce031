// vellbrook-map SERVER[:PORT] LOCAL MAPPED: asks a mapping server to map port MAPPED on the
// server to port LOCAL of this computer, prints the server's reply, and holds the mapping until
// Ctrl-C (or SIGTERM) or until the server ends it. The request is exactly what the desktop
// client sends: LOCAL, "|", MAPPED, with nothing before or after.
// vellbrook-map list / close: the server's admin endpoint (admin_commands.cpp).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/translation.h"
#include "refusal_text.h"
#include "server_argument.h"
#ifdef VELLBROOK_ADMIN_COMMANDS
#include "admin_commands.h"
#endif

#ifndef VELLBROOK_VERSION
// When the build supplies no version, --version prints "vellbrook-map 0".
#define VELLBROOK_VERSION "0"
#endif

namespace {

using asio::ip::tcp;
using vellbrook::i18n::Format;
using vellbrook::map_client::ParseServerArgument;
using vellbrook::map_client::RefusalText;

// Exit statuses.
enum Status : int {
  // Also the value status_ starts with, so a run stopped by a signal before anything else exits 0.
  kStopped = 0,        // Ctrl-C or SIGTERM: the mapping was released
  kEndedByServer = 1,  // the server closed the mapping's connection, or it was lost
  kUsage = 2,
  kCannotConnect = 3,
  // Covers an ERROR line, a connection closed before any line, and the reply timer running out.
  kRefused = 4,  // ERROR reply, or no reply at all
};

// Counted from just after the request is written. Any complete line that is not an ERROR line
// cancels the timer.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

// The usage, in parts so that a build without list and close has no word of them.
std::string UsageText() {
  std::string text = _("Usage: vellbrook-map SERVER[:PORT] LOCAL MAPPED\n");
#ifdef VELLBROOK_ADMIN_COMMANDS
  text += _("       vellbrook-map list [--admin ADDRESS[:PORT]] [--json]\n"
            "       vellbrook-map close [--admin ADDRESS[:PORT]] MAPPED\n");
#endif
  // The default control port fills both %s: once as the port used when none is given, once in the
  // IPv6 example.
  const std::string control_port = std::to_string(vellbrook::kDefaultControlPort);
  text += Format(_("Asks the mapping server SERVER (port %s unless given; IPv6 as [::1]:%s) to listen\n"
                   "on its port MAPPED and relay every connection to port LOCAL of this computer. Holds the\n"
                   "mapping until Ctrl-C or until the server ends it.\n"
                   "Exit status: 0 stopped by Ctrl-C or SIGTERM, 1 mapping ended by the server or lost,\n"
                   "2 usage error, 3 cannot connect to the server, 4 mapping refused.\n"),
                 control_port, control_port);
#ifdef VELLBROOK_ADMIN_COMMANDS
  text += Format(_("\n"
                   "list prints the server's mappings as a table (--json: as the server's JSON); close ends\n"
                   "the mapping on port MAPPED. Both ask the server's admin endpoint (default 127.0.0.1:%s).\n"
                   "Exit status: 0 done, 1 no mapping on that port, 2 usage error, 3 no answer,\n"
                   "4 this user may not end mappings.\n"),
                 std::to_string(vellbrook::kDefaultAdminPort));
#endif
  return text;
}

// One connection per mapping, held open by the Run coroutine. Run, the reply timer and the signal
// handler all end the program through Finish. Only the first of them sets the status, closes the
// socket and stops the io_context.
class MapClient {
 public:
  MapClient(asio::io_context& io, std::string request) : io_(io), socket_(io), request_(std::move(request)) {}

  asio::awaitable<void> Run(std::string host, std::uint16_t port) {
    asio::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Stop may have run during resolve or connect. The status is then already kStopped, so nothing
    // more is reported.
    if (stopped_) co_return;
    if (ec) {
      std::cerr << "vellbrook-map: "
                << Format(_("cannot connect to %s port %s: %s"), host, std::to_string(port), ec.message()) << "\n";
      Finish(kCannotConnect);
      co_return;
    }
    co_await asio::async_write(socket_, asio::buffer(request_), asio::redirect_error(asio::use_awaitable, ec));

    // The reply: one line. Later lines, if any, are shown as they come.
    asio::steady_timer reply_timer(io_, kReplyTimeout);
    // Once the timer is cancelled, e is operation_aborted, so this handler acts only when 30 s
    // pass with no complete line.
    reply_timer.async_wait([this](const asio::error_code& e) {
      if (!e && !replied_) {
        std::cerr << "vellbrook-map: " << _("no reply from the server") << "\n";
        Finish(kRefused);
      }
    });
    std::string line;
    char buffer[512];
    // Bytes collect in line until a newline arrives. A last line without one is never printed.
    for (;;) {
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) co_return;
      if (ec) break;
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        // A trailing carriage return is dropped so that CRLF replies are matched and printed like
        // LF replies.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first line can be a refusal. After a reply, a later line starting with ERROR is
        // printed like any other.
        if (!replied_ && line.rfind("ERROR", 0) == 0) {
          std::cerr << RefusalText(line) << "\n";
          Finish(kRefused);
          co_return;
        }
        replied_ = true;
        reply_timer.cancel();
        // endl flushes, so each line shows as it arrives even when stdout is a pipe.
        std::cout << line << std::endl;
        line.clear();
      }
    }
    reply_timer.cancel();
    if (!replied_) {
      std::cerr << "vellbrook-map: " << _("the server closed the connection without a reply") << "\n";
      Finish(kRefused);
      co_return;
    }
    // End of stream is an orderly close by the server. Any other read error is shown with its
    // message.
    std::cerr << "vellbrook-map: "
              << (ec == asio::error::eof ? std::string(_("the server ended the mapping"))
                                         : Format(_("the server ended the mapping (%s)"), ec.message()))
              << "\n";
    Finish(kEndedByServer);
  }

  void Stop() { Finish(kStopped); }
  int Status() const { return status_; }

 private:
  // Only the first call acts. Later calls, for example from the signal handler after the server
  // has already ended the mapping, keep the first status.
  void Finish(int status) {
    if (stopped_) return;
    stopped_ = true;
    status_ = status;
    asio::error_code ignored;
    socket_.close(ignored);  // closing the connection is what releases the mapping
    // Stopping the io_context makes io.run in main return, and main then exits with status_.
    io_.stop();
  }

  asio::io_context& io_;
  tcp::socket socket_;
  std::string request_;
  // Set by the first complete line that is not a refusal. Both the reply timer and the
  // end-of-stream path check it.
  bool replied_ = false;
  bool stopped_ = false;
  int status_ = kStopped;
};

}  // namespace

int main(int argc, char** argv) {
  vellbrook::i18n::InitTranslation();
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << UsageText();
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "vellbrook-map " VELLBROOK_VERSION "\n";
    return 0;
  }
#ifdef VELLBROOK_ADMIN_COMMANDS
  // Admin commands are tried before the three-argument form, so "list" is never taken as a server.
  // The vector starts at argv[1], so the command name comes first, as ParseAdminCommand expects.
  if (argc >= 2 && vellbrook::map_client::IsAdminCommand(argv[1])) {
    const auto command = vellbrook::map_client::ParseAdminCommand(std::vector<std::string>(argv + 1, argv + argc));
    return vellbrook::map_client::RunAdminCommand(command);
  }
#endif
  // Only exactly three arguments are tried as a mapping. A bad address in that form gets its own
  // message before the usage text.
  const auto server = argc == 4 ? ParseServerArgument(argv[1]) : std::nullopt;
  if (!server) {
    if (argc == 4) std::cerr << "vellbrook-map: " << _("bad server address") << "\n";
    std::cerr << UsageText();
    return kUsage;
  }
  // Only this thread runs io.run, so the coroutine, the timer handler and the signal handler never
  // run at the same time. That is why MapClient's flags need no locking.
  asio::io_context io(1);
  MapClient client(io, std::string(argv[2]) + "|" + argv[3]);
  // SIGINT and SIGTERM arrive as asio events. Stop then closes the connection, which releases the
  // mapping, and the program exits 0.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) client.Stop();
  });
  asio::co_spawn(io, client.Run(server->host, server->port), asio::detached);
  io.run();
  // The status is the one set by the first Finish.
  return client.Status();
}
