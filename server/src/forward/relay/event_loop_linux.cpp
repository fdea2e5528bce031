// The relay threads' event loop (Linux).
#include "forward/relay/event_loop_linux.h"

#ifdef __linux__
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vellbrook::server {
namespace {

// At most this many ready descriptors are taken per wait; any further ones stay ready in the epoll
// set and come back on the next turn.
constexpr int kEventsPerWait = 64;

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

EventLoop::EventLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fail("epoll_create1");
  // An eventfd's counter adds up every write, and one read takes it back to zero, so many Post()
  // or Quit() calls before a turn cost a single wake-up.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    close(epoll_);
    Fail("eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up: no handler
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    close(wake_);
    close(epoll_);
    Fail("epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  close(wake_);
  close(epoll_);
}

bool EventLoop::Watch(int fd, std::uint32_t events, Handler* handler) {
  epoll_event event{};
  event.events = events;
  // The raw handler pointer is what Run() gets back for this descriptor, so the handler must
  // outlive the registration.
  event.data.ptr = handler;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::Rewatch(int fd, std::uint32_t events, Handler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Unwatch(int fd) {
  epoll_event ignored{};
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ignored);
}

// The task is queued before the eventfd is written, so the turn that reads the wake-up always
// finds it in posted_.
void EventLoop::Post(Task task) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void EventLoop::Quit() {
  {
    std::lock_guard lock(posted_mutex_);
    quit_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void EventLoop::At(Clock::time_point when, Task task) { timers_.emplace(when, std::move(task)); }

// Returns 0 to only look when posted work is pending, -1 to sleep with no timers, otherwise the
// time to the earliest timer capped at a minute; for example, 2.3 ms left gives 3.
int EventLoop::WaitMilliseconds(bool posted_work) const {
  if (posted_work) return 0;
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a timer is never woken for before it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

void EventLoop::RunDue() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Each task is moved out and erased before it runs, so it may add timers; one due by `now`
    // runs in this same pass.
    auto task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    task();
  }
}

void EventLoop::RunPosted() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(posted_mutex_);
    // Tasks run outside the lock, so a task can Post() without deadlocking.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void EventLoop::Run(const std::function<bool()>& idle) {
  epoll_event events[kEventsPerWait];
  bool posted_work = false;
  bool quitting = false;
  for (;;) {
    const int n = epoll_wait(epoll_, events, kEventsPerWait, WaitMilliseconds(posted_work));
    // On EINTR, n is negative, so no event is handled and the turn goes on to timers.
    if (n < 0 && errno != EINTR) Fail("epoll_wait");
    posted_work = false;
    for (int i = 0; i < n; ++i) {
      auto* handler = static_cast<Handler*>(events[i].data.ptr);
      if (handler) {
        handler->OnEvents(events[i].events);
      } else {
        std::uint64_t count;
        [[maybe_unused]] const auto read_back = read(wake_, &count, sizeof count);
        posted_work = true;
      }
    }
    // Objects kept alive for the batch's handlers are released only once every event of the batch
    // has been handled.
    ending_.clear();
    RunDue();
    ending_.clear();
    if (posted_work) {
      RunPosted();
      ending_.clear();
      std::lock_guard lock(posted_mutex_);
      // A task may have posted another: the next wait only looks, without sleeping.
      posted_work = !posted_.empty();
      quitting = quit_;
    }
    // quit_ is read only after a wake-up, which Quit() always causes; from then on each turn asks
    // idle().
    if (quitting && !posted_work && idle()) return;
  }
}

}  // namespace vellbrook::server

#endif
