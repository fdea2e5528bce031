// Routes of the admin endpoint. Known paths are a table with their methods, checked before
// cpp-httplib's own routing, so that an unknown path is 404 and a known path with another
// method is 405 with an Allow header. Before that, Host and Origin are checked.
//
// cpp-httplib reads a connection with no bound on header lines or on a request's total time,
// and queues accepted connections without limit. So the connections are ours: httplib's
// listener hands each accepted socket to Connections (its task queue), which admits at most
// kAdminConnectionsMax, and BoundedHttpServer serves each through a BoundedStream that ends a
// request over its line, byte or time budget; httplib still parses and routes.
#include "admin/admin_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "admin/page_language.h"
#include "admin/render.h"
#include "common/log.h"
#include "platform/peer_user.h"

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

static_assert(kAdminRequestLineMax == CPPHTTPLIB_REQUEST_URI_MAX_LENGTH, "the README states cpp-httplib's limit");
constexpr auto kPollSlice = std::chrono::milliseconds(100);
using Clock = std::chrono::steady_clock;

// "ADDRESS" or "[ADDRESS]" as one canonical text (IPv4-mapped IPv6 as IPv4), or "" when it is
// not an address literal.
std::string CanonicalAddress(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  char out[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool HostIsOurs(std::string_view host, const std::string& local_address, int local_port) {
  std::string_view name = host;
  if (host.find(':') == std::string_view::npos || host.ends_with(']')) {
    // No port: a browser leaves out HTTP's own, 80.
    if (local_port != 80) return false;
  } else {
    const auto colon = host.rfind(':');
    name = host.substr(0, colon);
    // The port exactly as a browser writes it: no leading zeros, no sign.
    if (host.substr(colon + 1) != std::to_string(local_port)) return false;
  }
  if (name.empty()) return false;
  if (EqualsIgnoringCase(name, "localhost")) return true;
  // Only a bracketed IPv6 literal may hold colons.
  if (name.find(':') != std::string_view::npos && !(name.starts_with('[') && name.ends_with(']'))) {
    return false;
  }
  const std::string ours = CanonicalAddress(local_address);
  return !ours.empty() && CanonicalAddress(std::string(name)) == ours;
}

namespace {

// A browser sends Origin with every cross-origin request and with every DELETE; our own page's
// is "http://" and the Host it was served under (which HostIsOurs has accepted).
bool OriginIsOurs(const std::string& origin, const std::string& host) {
  return EqualsIgnoringCase(origin, "http://" + host);
}

// Set on httplib's listener thread while it hands a socket to Connections::enqueue.
thread_local bool t_capturing = false;
thread_local int t_captured = -1;
// Set on a connection's thread when the answer to its request ends the connection: a request
// answered before routing leaves its body unread, and those bytes must never be read as the
// next request (a cross-site POST whose body is a DELETE without an Origin).
thread_local bool t_close_after_answer = false;
// The connection whose request a handler answers, on that connection's thread.
thread_local int t_connection = -1;

// Answers before routing, and ends the connection after the answer.
httplib::Server::HandlerResponse AnswerAndClose(httplib::Response& res, int status, const char* text) {
  t_close_after_answer = true;
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text, "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

void CloseSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Every admin connection, from accept to close. At most `max` are live; when a newcomer finds
// them all taken, the oldest that is only waiting (for its request to arrive or complete, or
// idle between requests) is shut down to make room, so a host holding half-sent requests
// cannot lock the admin out; when none is waiting, the newcomer gets 503. Sockets shut down
// that way leave within a poll slice; until then at most `max` more are held, so the endpoint
// never holds more than 2 * max + 1 descriptors.
class Connections : public httplib::TaskQueue {
 public:
  using Serve = std::function<void(int fd, Clock::time_point accepted)>;
  Connections(std::size_t max, Serve serve) : max_(max), serve_(std::move(serve)) {
    for (std::size_t i = 0; i < max_; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Connections() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    t_capturing = true;
    fn();  // BoundedHttpServer::process_and_close_socket, which only notes the socket
    t_capturing = false;
    const int fd = std::exchange(t_captured, -1);
    if (fd < 0) return;
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      CloseSocket(fd);
      return;
    }
    const auto live = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.evicted; }));
    if (live >= max_) {
      auto victim = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->evicted && it->waiting && (victim == entries_.end() || it->since < victim->since)) victim = it;
      }
      if (victim == entries_.end() || entries_.size() >= 2 * max_) {
        lock.unlock();
        Refuse(fd);
        return;
      }
      victim->evicted = true;
      ::shutdown(victim->fd, SHUT_RDWR);  // its thread sees the end at once, then closes it
    }
    entries_.push_back({fd, Clock::now(), true, false});
    queue_.push_back(fd);
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (const auto& entry : entries_) ::shutdown(entry.fd, SHUT_RDWR);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // Whether `fd` may be shut down for a newcomer: while it waits for a request, not while one
  // is being answered.
  void SetWaiting(int fd, bool waiting) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.fd == fd) entry.waiting = waiting;
    }
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point since;
    bool waiting;
    bool evicted;
  };

  static void Refuse(int fd) {
    static constexpr char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
                                    "Connection: close\r\n\r\n";
    [[maybe_unused]] const auto sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    CloseSocket(fd);
    LogRepeated(LogLevel::kWarning, "admin connections over the limit", "admin: a connection refused: all ",
                kAdminConnectionsMax, " admin connections are answering requests");
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      const int fd = queue_.front();
      queue_.pop_front();
      const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.fd == fd; });
      const auto since = entry->since;
      const bool go = !stopping_ && !entry->evicted;
      lock.unlock();
      if (go) serve_(fd, since);
      lock.lock();
      // Forgotten before it is closed, so that nobody shuts down a number reused meanwhile.
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.fd == fd; }));
      lock.unlock();
      CloseSocket(fd);
      lock.lock();
    }
  }

  const std::size_t max_;
  const Serve serve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  std::deque<int> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// One connection as httplib reads and writes it, with the budgets of one request: its head at
// most kAdminHeaderLinesMax lines and kAdminHeadBytesMax bytes, and everything (reading it and
// writing the answer) done by its deadline. Over a budget, reads fail and httplib answers 400
// or gives up. Waits are sliced so that a stop is seen within kPollSlice.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, const std::atomic<socket_t>& listener, Connections& connections)
      : fd_(fd), listener_(listener), connections_(connections) {}

  // Waits for the first byte of a request until `until`; false if none came.
  bool AwaitRequest(Clock::time_point until) {
    deadline_ = until;
    connections_.SetWaiting(fd_, true);
    return begin_ < end_ || Wait(POLLIN);
  }
  void BeginRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    head_lines_ = head_bytes_ = line_length_ = 0;
    in_head_ = true;
  }

  // Whether a request ran out of lines, bytes or time: the connection is then closed after
  // whatever httplib answered.
  bool OverBudget() const { return over_budget_; }

  bool is_readable() const override { return begin_ < end_ || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!Wait(POLLIN)) return -1;
      const auto n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    for (std::size_t i = 0; in_head_ && i < n; ++i) {
      if (!CountHeadByte(buffer_[begin_ + i])) {
        over_budget_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!Wait(POLLOUT)) return -1;
      const auto n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Name(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Name(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool CountHeadByte(char c) {
    if (++head_bytes_ > kAdminHeadBytesMax) return false;
    if (c == '\r') return true;
    if (c != '\n') {
      ++line_length_;
      return true;
    }
    if (line_length_ == 0) {
      in_head_ = false;  // the blank line: the head is complete, the answer is being made
      connections_.SetWaiting(fd_, false);
      return true;
    }
    line_length_ = 0;
    return ++head_lines_ <= kAdminHeaderLinesMax;
  }

  bool Wait(short events) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) return false;  // stopping
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        over_budget_ = true;
        return false;
      }
      pollfd ready{fd_, events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  template <typename Query>
  void Name(Query query, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  const int fd_;
  const std::atomic<socket_t>& listener_;
  Connections& connections_;
  Clock::time_point deadline_ = Clock::now();
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  bool in_head_ = false;
  mutable bool over_budget_ = false;
  std::size_t head_lines_ = 0, head_bytes_ = 0, line_length_ = 0;
};

}  // namespace

class BoundedHttpServer : public httplib::Server {
 public:
  // httplib listens with a backlog of 5: a burst of connections (some of them refused or
  // making room at once) would overflow it and cost each client a 1 s SYN retransmission.
  // Listening again on a bound socket only changes the backlog.
  void WidenBacklog() { ::listen(svr_sock_, 128); }

  BoundedHttpServer() {
    new_task_queue = [this] {
      auto* connections = new Connections(kAdminConnectionsMax,
                                          [this](int fd, Clock::time_point since) { Serve(fd, since); });
      connections_.store(connections);
      return connections;
    };
  }

 private:
  // httplib's listener calls this through Connections::enqueue, which takes the socket over.
  bool process_and_close_socket(socket_t sock) override {
    if (t_capturing) {
      t_captured = sock;
      return true;
    }
    CloseSocket(sock);  // not reached: every socket comes through Connections
    return false;
  }

  void Serve(int fd, Clock::time_point accepted) {
    BoundedStream stream(fd, svr_sock_, *connections_.load());
    t_connection = fd;
    auto wait_until = accepted + kAdminRequestTime;
    for (std::size_t n = 0; n < kAdminRequestsPerConnection; ++n) {
      if (!stream.AwaitRequest(wait_until)) return;
      stream.BeginRequest(n == 0 ? wait_until : Clock::now() + kAdminRequestTime);
      bool closed = false;
      const bool last = n + 1 == kAdminRequestsPerConnection;
      t_close_after_answer = false;
      if (!process_request(stream, last, closed, nullptr) || closed || t_close_after_answer || stream.OverBudget()) {
        return;
      }
      wait_until = Clock::now() + kAdminKeepAliveIdle;
    }
  }

  std::atomic<Connections*> connections_{nullptr};
};

AdminServer::AdminServer(StatusSource& source, std::string_view page)
    : source_(source), page_(page), http_(std::make_unique<BoundedHttpServer>()) {
  Route();
}

AdminServer::~AdminServer() { Stop(); }

void AdminServer::Route() {
  auto& http = *http_;
  http.set_read_timeout(static_cast<time_t>(kAdminRequestTime.count()), 0);
  http.set_write_timeout(static_cast<time_t>(kAdminRequestTime.count()), 0);
  http.set_keep_alive_timeout(static_cast<time_t>(kAdminKeepAliveIdle.count()));
  http.set_payload_max_length(kAdminBodyMax);
  // cpp-httplib's default adds SO_REUSEPORT, which would let a second server share the port.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // DNS rebinding: a page of evil.example whose name now points here sends
    // "Host: evil.example:25566". Only our own address (or localhost) with our port is served.
    // A request with no Host at all is not a browser's (scripts: "GET /metrics HTTP/1.0").
    const std::string host = req.get_header_value("Host");
    const auto hosts = req.get_header_value_count("Host");
    if (hosts > 1 || (hosts == 1 && !HostIsOurs(host, req.local_addr, req.local_port))) {
      return AnswerAndClose(res, 421, "misdirected request: the Host header does not name this endpoint\n");
    }
    const bool safe = req.method == "GET" || req.method == "HEAD";
    if (!safe && req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || !OriginIsOurs(req.get_header_value("Origin"), host))) {
      return AnswerAndClose(res, 403, "forbidden: a request from another origin\n");
    }
    // No request here has a body; httplib would not read one of a GET, and its bytes would
    // follow as the next request.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      return AnswerAndClose(res, 400, "bad request: no request here has a body\n");
    }
    for (const auto& known : KnownPaths()) {
      if (!std::regex_match(req.path, known.pattern)) continue;
      for (const auto& method : known.methods) {
        if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
      }
      AnswerAndClose(res, 405, "method not allowed\n");
      res.set_header("Allow", known.allow);
      return httplib::Server::HandlerResponse::Handled;
    }
    return AnswerAndClose(res, 404, "not found\n");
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
    const auto result = port ? source_.CloseMapping(*port, PeerUser(t_connection))
                             : StatusSource::CloseResult::kNotFound;
    switch (result) {
      case StatusSource::CloseResult::kClosed: res.status = 204; break;
      case StatusSource::CloseResult::kForbidden:
        res.status = 403;
        res.set_content("forbidden: this user may not end mappings (see admin-close-users)\n",
                        "text/plain; charset=utf-8");
        break;
      case StatusSource::CloseResult::kNotFound:
        res.status = 404;
        res.set_content("no mapping on that port\n", "text/plain; charset=utf-8");
        break;
      case StatusSource::CloseResult::kUnavailable: Unavailable(res); break;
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
    throw std::runtime_error("cannot listen on the admin address " + address + " port " + std::to_string(port));
  }
  http_->WidenBacklog();
  thread_ = std::thread([this] {
    const bool clean = http_->listen_after_bind();
    loop_ended_ = true;
    // httplib ends its loop, and closes the listener, on an accept error other than running
    // out of descriptors (ENFILE, ENOBUFS, ...): say so, since nothing else would.
    if (!clean && !stopping_) {
      Log(LogLevel::kError, "admin: the endpoint stopped listening after an accept error; a restart brings it back");
    }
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
  stopping_ = true;
  http_->stop();
  thread_.join();
}

}  // namespace vellbrook::server::admin
