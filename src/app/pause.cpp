// A pause that keeps the window alive: it polls the queue and the clock without
// sleeping, so handlers (the paused one's own included) can run inside it.
#include "app/shell.h"

namespace vellbrook {

void Application::PauseWithEvents(std::int32_t milliseconds) {
  if (milliseconds <= 0) return;
  const DWORD start = GetTickCount();
  for (;;) {
    DispatchPendingEvents();
    DispatchPendingEvents();
    // Unsigned subtraction keeps the elapsed time right across the clock's wrap-around.
    if (GetTickCount() - start > static_cast<DWORD>(milliseconds)) return;
  }
}

}  // namespace vellbrook
