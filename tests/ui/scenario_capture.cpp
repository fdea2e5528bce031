// Checks of the harness's window capture, which the painting and screenshot scenarios rely on:
// the picture has the window's size, is the right way up and holds what is on screen.
#include "client.h"
#include "harness.h"
#include "window_capture.h"

#include <algorithm>

namespace ui {
namespace {

// 0xRRGGBB of a system colour, for comparing with WindowImage::At.
std::uint32_t SysRgb(int index) {
  const COLORREF c = GetSysColor(index);
  return (std::uint32_t{GetRValue(c)} << 16) | (std::uint32_t{GetGValue(c)} << 8) | GetBValue(c);
}

}  // namespace

UI_SCENARIO(window_capture) {
  App app;
  if (!app.Start(ProgramPaths().client) || !app.WaitMainWindow()) {
    UI_CHECK(false, L"vellbrook.exe shows its main window" + DescribeUnexpectedEnd(app));
    return;
  }
  BringToFront(app.Main());
  const WindowImage img = CaptureWindowSettled(app.Main());
  const RECT r = ScreenRect(app.Main());
  UI_CHECK_EQ(img.width, static_cast<int>(r.right - r.left), L"captured width");
  UI_CHECK_EQ(img.height, static_cast<int>(r.bottom - r.top), L"captured height");
  if (img.Empty()) return;

  std::size_t colours = 0;
  {
    std::vector<std::uint32_t> seen;
    for (int y = 0; y < img.height && seen.size() < 3; y += 3)
      for (int x = 0; x < img.width && seen.size() < 3; x += 3)
        if (std::find(seen.begin(), seen.end(), img.At(x, y)) == seen.end()) seen.push_back(img.At(x, y));
    colours = seen.size();
  }
  UI_CHECK(colours >= 3, L"the picture is not one or two flat colours");

  // The empty server-address box is white inside, the window's face around it is the 3-D face
  // colour: found at the boxes' own places, so the picture is neither flipped nor shifted.
  const RECT edit = ScreenRect(app.Ctrl(client::k服务器IP));
  const POINT inEdit{(edit.left + edit.right) / 2 - r.left, (edit.top + edit.bottom) / 2 - r.top};
  UI_CHECK_EQ(img.At(inEdit.x, inEdit.y), SysRgb(COLOR_WINDOW),
              Format(L"colour inside 服务器IP at (%ld,%ld) of the picture", inEdit.x, inEdit.y));
  const RECT label = ScreenRect(app.Ctrl(client::k标签1));
  const POINT belowLabel{(label.left + label.right) / 2 - r.left, label.bottom + 2 - r.top};
  UI_CHECK_EQ(img.At(belowLabel.x, belowLabel.y), SysRgb(COLOR_BTNFACE),
              Format(L"colour of the face below 标签1 at (%ld,%ld) of the picture", belowLabel.x, belowLabel.y));

  // SaveBmp writes a 24-bit picture of the same size that reads back pixel for pixel.
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  GetTempFileNameW(dir, L"cap", 0, path);
  UI_CHECK(img.SaveBmp(path), L"SaveBmp writes the file");
  HBITMAP bmp = static_cast<HBITMAP>(
      LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  UI_CHECK(bmp != nullptr, L"the saved BMP loads with LoadImage");
  if (bmp) {
    DIBSECTION ds{};
    GetObjectW(bmp, sizeof ds, &ds);
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmWidth), img.width, L"width of the saved BMP");
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmHeight), img.height, L"height of the saved BMP");
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmBitsPixel), 24, L"bits per pixel of the saved BMP");
    // Every pixel, so a wrong row padding (333 pixels make 999 bytes, padded to 1000) shows too.
    const auto* bits = static_cast<const std::uint8_t*>(ds.dsBm.bmBits);
    const auto stride = static_cast<std::size_t>(ds.dsBm.bmWidthBytes);
    int differing = 0;
    for (int y = 0; bits && y < img.height && y < ds.dsBm.bmHeight; ++y)
      for (int x = 0; x < img.width && x < ds.dsBm.bmWidth; ++x) {
        const std::uint8_t* p = bits + static_cast<std::size_t>(img.height - 1 - y) * stride +  // bottom row first
                                static_cast<std::size_t>(x) * 3;
        differing += ((std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]) != img.At(x, y);
      }
    UI_CHECK_EQ(differing, 0, L"pixels of the saved BMP that differ from the capture");
    DeleteObject(bmp);
  }
  DeleteFileW(path);
}

}  // namespace ui
