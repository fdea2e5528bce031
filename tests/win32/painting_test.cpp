// What the main window looks like on the screen: a picture of the real window under the
// window system, checked by regions and colours (not against a whole stored picture, so the
// font's rendering cannot make it flaky): the group captions' colours, the face-colour fill,
// the white edit boxes, and a long status text that wraps and is cut at its label's edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell.h"
#include "ui/controls.h"
#include "window_capture.h"

namespace vellbrook {
namespace {

constexpr ControlRef Ref(MemberId member) { return {kMainWindowId, member}; }

std::uint32_t Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Close in each channel: the caption's strokes keep their colour, while smoothed edges blend
// into the background.
bool Near(std::uint32_t a, std::uint32_t b, int tolerance = 40) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
      return false;
  return true;
}

bool Dark(std::uint32_t c) { return ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF) < 3 * 96; }

class PaintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Start(GetModuleHandleW(nullptr));
    ASSERT_NE(app_.window(), nullptr);
    top_ = app_.window()->handle();
    ASSERT_TRUE(top_);
    SetForegroundWindow(top_);
  }

  HWND Control(MemberId id) {
    const ControlDescription* d = FindMember(kMainWindowDescription, id);
    HWND parent = d->parent ? GetDlgItem(top_, ControlId(d->parent)) : top_;
    return GetDlgItem(parent, ControlId(id));
  }

  // The window's picture once painting has settled: the window system copies what was painted
  // to the screen while the thread dispatches, so dispatch until two pictures agree.
  ui::WindowImage Picture() {
    RedrawWindow(top_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    ui::WindowImage last;
    for (int round = 0; round < 60; ++round) {
      const DWORD until = GetTickCount() + 50;
      while (GetTickCount() < until) {
        app_.DispatchPendingEvents();
        Sleep(5);
      }
      ui::WindowImage next = ui::CaptureWindow(top_);
      if (!next.Empty() && next.bgra == last.bgra) break;
      last = std::move(next);
    }
    return last;
  }

  // A member's rectangle in the picture's coordinates.
  RECT Place(MemberId id) {
    RECT outer, r;
    GetWindowRect(top_, &outer);
    GetWindowRect(Control(id), &r);
    OffsetRect(&r, -outer.left, -outer.top);
    return r;
  }
  RECT ClientPlace(MemberId id) {
    RECT outer, r;
    GetWindowRect(top_, &outer);
    HWND h = Control(id);
    GetClientRect(h, &r);
    MapWindowPoints(h, nullptr, reinterpret_cast<POINT*>(&r), 2);
    OffsetRect(&r, -outer.left, -outer.top);
    return r;
  }

  void SaveOnFailure(const ui::WindowImage& image, const wchar_t* name) {
    if (HasFailure()) image.SaveBmp(std::wstring(L"painting-") + name + L".bmp");
  }

  HWND top_ = nullptr;
  Application app_{[](Handler) {}};
};

TEST_F(PaintingTest, GroupCaptionsInTheirColoursCentredOnTheTopEdge) {
  const ui::WindowImage image = Picture();
  ASSERT_FALSE(image.Empty());
  const struct {
    MemberId id;
    std::uint32_t colour;
    const char* name;
  } groups[] = {
      {member::分组框1, 0x80E000, "green"},
      {member::分组框2, 0xFF00FF, "magenta"},
      {member::分组框3, 0xFF8000, "orange"},
  };
  for (const auto& group : groups) {
    SCOPED_TRACE(group.name);
    const RECT r = Place(group.id);
    // The caption's band: the top 14 rows of the group box.
    int count = 0, left = r.right, right = r.left, others = 0;
    for (int y = r.top; y < r.top + 14; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const std::uint32_t c = image.At(x, y);
        if (Near(c, group.colour)) {
          ++count;
          left = std::min(left, x);
          right = std::max(right, x);
        }
        for (const auto& other : groups)
          if (other.colour != group.colour && Near(c, other.colour)) ++others;
      }
    EXPECT_GE(count, 20) << "pixels of the caption colour";
    EXPECT_EQ(others, 0) << "pixels of another group's caption colour";
    const int centre = (r.left + r.right) / 2, captionCentre = (left + right) / 2;
    EXPECT_LE(std::abs(captionCentre - centre), 4) << "caption from x " << left << " to " << right;
  }
  SaveOnFailure(image, L"captions");
}

TEST_F(PaintingTest, GroupBoxesAreFilledWithTheFaceColour) {
  const ui::WindowImage image = Picture();
  ASSERT_FALSE(image.Empty());
  const std::uint32_t face = Rgb(GetSysColor(COLOR_BTNFACE));
  for (MemberId id : {member::分组框1, member::分组框2, member::分组框3}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "group 0x" << id);
    const RECT r = Place(id);
    // Strips inside the frame that no member covers: left and right margins below the caption.
    const RECT strips[] = {{r.left + 3, r.top + 20, r.left + 7, r.bottom - 4},
                           {r.right - 6, r.top + 20, r.right - 3, r.bottom - 4}};
    for (const RECT& s : strips) {
      int wrong = 0;
      std::uint32_t example = face;
      for (int y = s.top; y < s.bottom; ++y)
        for (int x = s.left; x < s.right; ++x)
          if (image.At(x, y) != face) ++wrong, example = image.At(x, y);
      EXPECT_EQ(wrong, 0) << "pixels other than the face colour, e.g. " << std::hex << example;
    }
  }
  SaveOnFailure(image, L"fill");
}

TEST_F(PaintingTest, EditBoxesAreWhite) {
  const ui::WindowImage image = Picture();
  ASSERT_FALSE(image.Empty());
  for (MemberId id : {member::服务器IP, member::服务端口, member::端口1, member::端口2}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "edit box 0x" << id);
    const RECT r = ClientPlace(id);
    int white = 0, all = 0, edgeNotWhite = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const bool isWhite = image.At(x, y) == 0xFFFFFF;
        ++all;
        white += isWhite;
        // The text is centred: a few columns at each side stay empty.
        if ((x < r.left + 4 || x >= r.right - 4) && !isWhite) ++edgeNotWhite;
      }
    EXPECT_EQ(edgeNotWhite, 0);
    EXPECT_GE(white * 10, all * 7) << white << " of " << all << " pixels white";
  }
  SaveOnFailure(image, L"edits");
}

TEST_F(PaintingTest, ALongStatusWrapsAndIsCutAtTheLabelsEdges) {
  // Written through the property path, as the handlers write it: 端口映射 thirty times, with blanks.
  std::string status;
  for (int i = 0; i < 30; ++i) status += "\xB6\xCB\xBF\xDA\xD3\xB3\xC9\xE4 ";
  app_.window()->WriteProperty(Ref(member::标签1), property::kLabelCaption, status.c_str());
  const ui::WindowImage image = Picture();
  ASSERT_FALSE(image.Empty());
  const RECT label = Place(member::标签1);
  ASSERT_EQ(label.bottom - label.top, 48);
  const RECT group = Place(member::分组框3);

  // Lines of text: runs of rows with dark pixels, separated by empty rows.
  int lines = 0, lastTextRow = -1;
  bool inLine = false;
  for (int y = label.top; y < label.bottom; ++y) {
    bool text = false;
    for (int x = label.left; x < label.right && !text; ++x) text = Dark(image.At(x, y));
    if (text && !inLine) ++lines;
    if (text) lastTextRow = y;
    inLine = text;
  }
  EXPECT_GE(lines, 3) << "the text wraps onto several lines";
  EXPECT_GE(lastTextRow, label.bottom - 12) << "the lines fill the label down to its bottom";

  // Nothing of the text below the label or right of it: it is cut, the label keeps its size.
  int spilled = 0;
  for (int y = label.bottom; y < group.bottom - 3; ++y)
    for (int x = group.left + 3; x < group.right - 3; ++x) spilled += Dark(image.At(x, y));
  for (int y = label.top; y < label.bottom; ++y)
    for (int x = label.right; x < group.right - 3; ++x) spilled += Dark(image.At(x, y));
  EXPECT_EQ(spilled, 0) << "dark pixels outside the label";
  SaveOnFailure(image, L"status");
}

}  // namespace
}  // namespace vellbrook
