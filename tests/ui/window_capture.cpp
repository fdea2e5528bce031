// Window capture by a copy from the screen's device context: the window manager has composed
// the window and its children there, so the picture is exactly what the user sees, and no
// cooperation of the captured program (WM_PRINT) is needed.
#include "window_capture.h"

#include <cstdio>

namespace ui {

std::uint32_t WindowImage::At(int x, int y) const {
  // Outside the image the result is 0, the same as black.
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  // 4 bytes per pixel with no row padding: in a 10-wide image, (2,1) begins at byte (10+2)*4 = 48.
  const std::size_t i = (row + static_cast<std::size_t>(x)) * 4;
  return (std::uint32_t{bgra[i + 2]} << 16) | (std::uint32_t{bgra[i + 1]} << 8) | bgra[i];
}

bool WindowImage::SaveBmp(const std::wstring& path) const {
  if (Empty()) return false;
  // For a width of 10, 30 bytes round up to 32.
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;  // rows are padded to 4 bytes
  const std::uint32_t pixelBytes = stride * static_cast<std::uint32_t>(height);
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER info{};
  file.bfType = 0x4D42;  // "BM"
  // A 24-bit file has no palette, so the pixels follow directly after the two headers.
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + pixelBytes;
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;  // positive: bottom row first, which every reader accepts
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  info.biSizeImage = pixelBytes;

  std::vector<std::uint8_t> rows(pixelBytes, 0);
  for (int y = 0; y < height; ++y) {
    // A positive height stores the bottom row first, so image row y goes to file row height-1-y.
    std::uint8_t* out = rows.data() + static_cast<std::size_t>(height - 1 - y) * stride;
    const std::uint8_t* in = bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
      // A 24-bit BMP stores blue, green, red, the same order as the first three bytes here; alpha
      // is dropped.
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(&file, sizeof file, 1, f) == 1 && std::fwrite(&info, sizeof info, 1, f) == 1 &&
                  std::fwrite(rows.data(), 1, rows.size(), f) == rows.size();
  // fclose can report a buffered write that failed, so its result counts too.
  return std::fclose(f) == 0 && ok;
}

WindowImage CaptureWindow(HWND h) {
  WindowImage img;
  RECT r{};
  // A missing window, or a rectangle of zero or negative size, gives an empty image.
  if (!h || !IsWindow(h) || !GetWindowRect(h, &r) || r.right <= r.left || r.bottom <= r.top) return img;
  const int w = r.right - r.left, ht = r.bottom - r.top;

  HDC screen = GetDC(nullptr);
  if (!screen) return img;
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -ht;  // negative: top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = mem ? CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (dib && bits) {
    const HGDIOBJ old = SelectObject(mem, dib);
    // Fills black first, so any part the copy cannot reach stays black.
    PatBlt(mem, 0, 0, w, ht, BLACKNESS);  // what lies off the screen stays black
    const BOOL copied = BitBlt(mem, 0, 0, w, ht, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    if (copied) {
      img.width = w;
      img.height = ht;
      const auto* p = static_cast<const std::uint8_t*>(bits);
      img.bgra.assign(p, p + static_cast<std::size_t>(w) * static_cast<std::size_t>(ht) * 4);
      // Sets alpha to 255 in every pixel, as the header promises, whatever the copy left in that
      // byte.
      for (std::size_t i = 3; i < img.bgra.size(); i += 4) img.bgra[i] = 255;
    }
    // The old bitmap is selected back in before the section is deleted.
    SelectObject(mem, old);
  }
  if (dib) DeleteObject(dib);
  if (mem) DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return img;
}

WindowImage CaptureWindowSettled(HWND h, DWORD timeoutMs) {
  // GetTickCount differences are unsigned, so they stay correct when the counter wraps.
  const DWORD start = GetTickCount();
  WindowImage last = CaptureWindow(h);
  for (;;) {
    // At least two captures are always taken, 60 ms apart; the time limit is checked only after
    // each capture, so the wait can run one round past it.
    Sleep(60);
    WindowImage next = CaptureWindow(h);
    // Size is part of the comparison, so a window that is still resizing does not count as
    // settled.
    const bool same = next.width == last.width && next.height == last.height && next.bgra == last.bgra;
    last = std::move(next);
    if (same || GetTickCount() - start >= timeoutMs) return last;
  }
}

}  // namespace ui
