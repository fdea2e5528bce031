// Copies what a window shows on screen into memory, so scenarios can look at its pixels and
// save pictures of it. Works on any top-level or child window, also of another process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

struct WindowImage {
  int width = 0, height = 0;
  // Top row first, 4 bytes per pixel in the order blue, green, red, alpha (alpha always 255).
  std::vector<std::uint8_t> bgra;

  bool Empty() const { return width <= 0 || height <= 0; }
  // The colour at (x, y), counted from the window's top-left corner, as 0xRRGGBB.
  std::uint32_t At(int x, int y) const;
  // Writes a 24-bit BMP file; false if the file cannot be written or the image is empty.
  bool SaveBmp(const std::wstring& path) const;
};

// The pixels of the window's rectangle (GetWindowRect) as the screen shows them now: frame and
// title bar included, and whatever covers the window too. Parts outside the screen are black.
// An empty image when the window does not exist or the screen cannot be read.
WindowImage CaptureWindow(HWND h);

// Captures until two captures in a row are equal, so a repaint that is still under way does not
// end up in the picture; gives the last capture when the window does not settle in time.
WindowImage CaptureWindowSettled(HWND h, DWORD timeoutMs = 3000);

}  // namespace ui
