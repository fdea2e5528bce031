// Linux only: the event loop of one relay thread, on an epoll set of its own. The relay needs
// less of an event loop than asio offers and pays for what it does not need on every
// connection: here each socket is registered once, edge-triggered for both directions, and a
// mapped port's one listener is watched by every relay thread exclusively (EPOLLEXCLUSIVE), so
// a connection wakes one idle thread rather than whichever thread its addresses hash to.
#pragma once
#ifdef __linux__

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vellbrook::server {

class EventLoop {
 public:
  // What a watched descriptor's events go to.
  class Handler {
   public:
    virtual void OnEvents(std::uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The set's own calls, from any thread. False with errno set on failure.
  bool Watch(int fd, std::uint32_t events, Handler* handler);
  bool Rewatch(int fd, std::uint32_t events, Handler* handler);
  void Unwatch(int fd);

  // Runs `task` on the loop's thread, soon; from any thread.
  void Post(Task task);
  // On the loop's thread: runs `task` there at `when` or soon after.
  void At(Clock::time_point when, Task task);
  // On the loop's thread: keeps `object` alive until the events of this turn have been handled
  // (a handler that ends its object may have further events in the same batch).
  void KeepUntilTurnEnds(std::shared_ptr<void> object) { ending_.push_back(std::move(object)); }

  // Runs until Quit() was asked and `idle()` says nothing is left; on the loop's thread.
  void Run(const std::function<bool()>& idle);
  // From any thread.
  void Quit();

 private:
  void RunDue();
  void RunPosted();
  int WaitMilliseconds(bool posted_work) const;

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: Post() and Quit() write to it
  std::mutex posted_mutex_;
  std::vector<Task> posted_;
  bool quit_ = false;  // under posted_mutex_
  std::multimap<Clock::time_point, Task> timers_;
  std::vector<std::shared_ptr<void>> ending_;
};

}  // namespace vellbrook::server

#endif
