// Routes of the admin endpoint. Known paths are a table with their methods, checked before
// cpp-httplib's own routing, so that an unknown path is 404 and a known path with another
// method is 405 with an Allow header.
#include "admin/admin_server.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <vector>

#include <httplib.h>

#include "admin/page_language.h"
#include "admin/render.h"
#include "common/log.h"

namespace vellbrook::server::admin {
namespace {

struct KnownPath {
  std::regex pattern;
  std::vector<std::string> methods;  // HEAD is allowed wherever GET is
  std::string allow;
};

const std::vector<KnownPath>& KnownPaths() {
  static const std::vector<KnownPath> paths = {
      {std::regex("/"), {"GET", "HEAD"}, "GET, HEAD"},
      {std::regex("/api/mappings"), {"GET", "HEAD"}, "GET, HEAD"},
      {std::regex("/api/mappings/[0-9]+"), {"DELETE"}, "DELETE"},
      {std::regex("/metrics"), {"GET", "HEAD"}, "GET, HEAD"},
  };
  return paths;
}

void Unavailable(httplib::Response& res) {
  res.status = 503;
  res.set_content("the server is not answering (stopping?)\n", "text/plain; charset=utf-8");
}

std::optional<std::uint16_t> PortOf(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

constexpr int kWorkers = 4;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 2;
constexpr std::size_t kMaxBody = 4096;

}  // namespace

AdminServer::AdminServer(StatusSource& source, std::string_view page)
    : source_(source), page_(page), http_(std::make_unique<httplib::Server>()) {
  Route();
}

AdminServer::~AdminServer() { Stop(); }

void AdminServer::Route() {
  auto& http = *http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_read_timeout(kReadTimeoutSeconds, 0);
  http.set_write_timeout(kReadTimeoutSeconds, 0);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_payload_max_length(kMaxBody);
  // cpp-httplib's default adds SO_REUSEPORT, which would let a second server share the port.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    for (const auto& known : KnownPaths()) {
      if (!std::regex_match(req.path, known.pattern)) continue;
      for (const auto& method : known.methods) {
        if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 405;
      res.set_header("Allow", known.allow);
      res.set_content("method not allowed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  http.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    // The page brings everything inline and talks only to this endpoint.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    const auto language = ChoosePageLanguage(req.get_header_value("Accept-Language"));
    res.set_header("Content-Language", std::string(LanguageTag(language)));
    res.set_header("Vary", "Accept-Language");
    res.set_content(PageIn(page_, language), "text/html; charset=utf-8");
  });
  http.Get("/api/mappings", [this](const httplib::Request&, httplib::Response& res) {
    auto status = source_.Status();
    if (!status) return Unavailable(res);
    res.set_content(MappingsJson(status->mappings).dump(2) + "\n", "application/json");
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    auto status = source_.Status();
    if (!status) return Unavailable(res);
    res.set_content(MetricsText(*status), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Delete(R"(/api/mappings/([0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto port = PortOf(req.matches[1]);
    const auto result = port ? source_.CloseMapping(*port) : StatusSource::CloseResult::kNotFound;
    switch (result) {
      case StatusSource::CloseResult::kClosed:
        res.status = 204;
        break;
      case StatusSource::CloseResult::kNotFound:
        res.status = 404;
        res.set_content("no mapping on that port\n", "text/plain; charset=utf-8");
        break;
      case StatusSource::CloseResult::kUnavailable:
        Unavailable(res);
        break;
    }
  });
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Log(LogLevel::kDebug, "admin: ", req.remote_addr, " ", req.method, " ", req.path, " ", res.status);
  });
}

std::uint16_t AdminServer::Start(const std::string& address, std::uint16_t port) {
  int bound = port;
  if (port == 0) {
    bound = http_->bind_to_any_port(address);
  } else if (!http_->bind_to_port(address, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on the admin address " + address + " port " +
                             std::to_string(port));
  }
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    loop_ended_ = true;
  });
  // cpp-httplib's stop() does nothing until its loop runs, so a Stop() right after Start()
  // would hang: wait for the loop (or for it to have given up).
  while (!http_->is_running() && !loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<std::uint16_t>(bound);
}

void AdminServer::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

}  // namespace vellbrook::server::admin
