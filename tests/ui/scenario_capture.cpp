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
  return (static_cast<std::uint32_t>(GetRValue(c)) << 16) | (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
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
  HBITMAP bmp = static_cast<HBITMAP>(LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  UI_CHECK(bmp != nullptr, L"the saved BMP loads with LoadImage");
  if (bmp) {
    DIBSECTION ds{};
    GetObjectW(bmp, sizeof ds, &ds);
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmWidth), img.width, L"width of the saved BMP");
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmHeight), img.height, L"height of the saved BMP");
    UI_CHECK_EQ(static_cast<int>(ds.dsBm.bmBitsPixel), 24, L"bits per pixel of the saved BMP");
    const auto* bits = static_cast<const std::uint8_t*>(ds.dsBm.bmBits);
    const int y = inEdit.y, x = inEdit.x;   // bottom row first in the file
    const std::uint8_t* p = bits + static_cast<std::size_t>(img.height - 1 - y) * static_cast<std::size_t>(ds.dsBm.bmWidthBytes) + static_cast<std::size_t>(x) * 3;
    UI_CHECK_EQ(static_cast<unsigned>((p[2] << 16) | (p[1] << 8) | p[0]), static_cast<unsigned>(img.At(x, y)),
                L"a pixel read back from the saved BMP");
    DeleteObject(bmp);
  }
  DeleteFileW(path);
}

}  // namespace ui
