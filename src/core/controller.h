// What the four buttons do. The controller keeps no state of its own: the controls
// and the link hold it all, read and written through the ports.
#pragma once

#include "core/ports.h"

namespace vellbrook {

class WorkflowController {
 public:
  WorkflowController(WindowProperties& window, ServerLink& link, Shell& shell) noexcept
      : window_(window), link_(link), shell_(shell) {}

  void OnWindowCreated() {}
  void OnConnectClick();
  void OnDisconnectClick();
  void OnMapClick();
  void OnReleaseClick();
  void OnLocalPortChanged() {}

  // Runs the handler a description binds to an event.
  void Run(Handler handler);

 private:
  WindowProperties& window_;
  ServerLink& link_;
  Shell& shell_;
};

}  // namespace vellbrook
