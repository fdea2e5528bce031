// What the workflow needs of the rest of the program: the window's properties, the
// server link and the shell. The Windows program implements these on real windows
// and sockets; the tests implement them with fakes.
#pragma once

#include <cstdint>

#include "core/text.h"
#include "core/window_description.h"

namespace vellbrook {

struct ControlRef {
  std::uint32_t window;
  MemberId member;
};

class WindowProperties {
 public:
  virtual void WriteProperty(ControlRef control, int property, bool value) = 0;
  virtual void WriteProperty(ControlRef control, int property, const char* text) = 0;  // null: empty
  virtual bool ReadLogicalProperty(ControlRef control, int property) = 0;
  virtual Text ReadTextProperty(ControlRef control, int property) = 0;  // empty: no text

 protected:
  ~WindowProperties() = default;
};

class ServerLink {
 public:
  virtual bool Connect(const char* address, std::int32_t port) = 0;
  virtual bool Send(const char* text) = 0;
  virtual void Disconnect() = 0;

 protected:
  ~ServerLink() = default;
};

class Shell {
 public:
  // Waits while it keeps dispatching events; handlers may run inside.
  virtual void PauseWithEvents(std::int32_t milliseconds) = 0;
  // Returns at once; the window goes when the event dispatch carries the request out.
  virtual void RequestWindowDestroy(std::uint32_t window) = 0;
  // False once the window has been destroyed (during a pause, say).
  virtual bool WindowExists(std::uint32_t window) const = 0;

 protected:
  ~Shell() = default;
};

}  // namespace vellbrook
