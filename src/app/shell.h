// The application shell: start-up, the event loop, destroying the window, and the one
// place where unrecoverable faults end the program.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ports.h"
#include "net/winsock_link.h"
#include "ui/main_window.h"

namespace vellbrook {

class WorkflowController;

class Application final : public Shell {
 public:
  // Handlers run in the workflow controller unless a runner is given (tests give one).
  explicit Application(MainWindow::HandlerRunner runner = {});
  ~Application();

  // Start-up, the event loop and the final clean-up; returns the exit code.
  int Run(HINSTANCE instance);

  // Start-up up to the shown window; a failure is fatal.
  void Start(HINSTANCE instance);
  // The event loop, until it takes the quit request; returns the quit code.
  int Loop();
  MainWindow* window() noexcept { return window_.get(); }
  WinsockLink& link() noexcept { return link_; }

  // One dispatch pass: dispatches queued messages as the loop does until the queue is
  // empty or the next message is the quit request, which stays queued.
  void DispatchPendingEvents();

  void PauseWithEvents(std::int32_t milliseconds) override;
  void RequestWindowDestroy(std::uint32_t window) override;
  bool WindowExists(std::uint32_t window) const override;

 private:
  void DispatchOne(MSG& message);
  void OnWindowGone();

  MainWindow::HandlerRunner runner_;
  bool loopStarted_ = false;
  WinsockLink link_;  // lives past the window; its socket closes when the window goes
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WorkflowController> controller_;
};

// Shows the runtime-error box and ends the process with exit code -1, after closing an open
// connection as the normal shutdown does.
[[noreturn]] void ReportFatalError(const char* message, int code);
[[noreturn]] void ReportAllocationFailure(std::size_t bytes);

}  // namespace vellbrook
