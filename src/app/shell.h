// The application shell: start-up, the event loop, destroying the window, and the one
// place where unrecoverable faults end the program.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "workflow/ports.h"

namespace vellbrook {

class MainWindow;

class Application final : public Shell {
 public:
  Application();
  ~Application();

  // Start-up, the event loop and the final clean-up; returns the exit code.
  int Run(HINSTANCE instance);

  // One dispatch pass: dispatches queued messages as the loop does until the queue is
  // empty or the next message is the quit request, which stays queued.
  void DispatchPendingEvents();

  void PauseWithEvents(std::int32_t milliseconds) override;
  void RequestWindowDestroy(std::uint32_t window) override;
  bool WindowExists(std::uint32_t window) const override;

 private:
  void DispatchOne(MSG& message);
  void OnWindowGone();

  bool loopStarted_ = false;
  std::unique_ptr<MainWindow> window_;
};

// Shows the runtime-error box and ends the process with exit code -1.
[[noreturn]] void ReportFatalError(const char* message, int code);
[[noreturn]] void ReportAllocationFailure(std::size_t bytes);

}  // namespace vellbrook
