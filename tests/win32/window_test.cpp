// The main window built in-process: its frame, fonts and icons, the property calls and
// the events they raise, and the destroy request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/shell.h"
#include "ui/controls.h"

namespace vellbrook {
namespace {

// Every member addressed in these tests belongs to the main window, so a reference pairs
// kMainWindowId with the member's id.
constexpr ControlRef Ref(MemberId member) { return {kMainWindowId, member}; }

// Each test starts the application in this process. The handler callback appends every handler
// that runs to ran_, in order, so a test can check exactly which events a call raised.
class WindowTest : public ::testing::Test {
 protected:
  // The asserts stop a test early if Start built no window, so later calls through window() never
  // use a null pointer.
  void SetUp() override {
    app_.Start(GetModuleHandleW(nullptr));
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(window()->exists());
  }

  MainWindow* window() { return app_.window(); }
  // A member with a parent in kMainWindowDescription is a child of that parent control. Its handle
  // is therefore found in two GetDlgItem steps: first the parent within the top window, then the
  // member within the parent.
  HWND Control(MemberId id) {
    HWND top = window()->handle();
    const ControlDescription* d = FindMember(kMainWindowDescription, id);
    HWND parent = d->parent ? GetDlgItem(top, ControlId(d->parent)) : top;
    return GetDlgItem(parent, ControlId(id));
  }
  // Copies the text into a std::string, so the result stays usable after the Text returned by
  // ReadTextProperty is gone.
  std::string Read(MemberId id, int property) {
    return std::string(window()->ReadTextProperty(Ref(id), property).view());
  }

  std::vector<Handler> ran_;
  // Holds 端口1's content as read inside each OnLocalPortChanged call, which shows what the box held
  // at the moment the event was raised.
  std::vector<std::string> portWhenChanged_;
  Application app_{[this](Handler handler) {
    ran_.push_back(handler);
    if (handler == Handler::OnLocalPortChanged) portWhenChanged_.push_back(Read(member::端口1, property::kEditContent));
  }};
};

TEST_F(WindowTest, FrameSizePlaceAndIcons) {
  HWND top = window()->handle();
  RECT outer;
  GetWindowRect(top, &outer);
  // The window rectangle includes the frame. The expected position centres it with integer
  // division: on a 1920x1080 screen, left is (1920-333)/2 = 793 and top is (1080-246)/2 = 417.
  EXPECT_EQ(outer.right - outer.left, 333);
  EXPECT_EQ(outer.bottom - outer.top, 246);
  EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 333) / 2);
  EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 246) / 2);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(top, GWL_STYLE));
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
  EXPECT_TRUE(GetWindowLongPtrW(top, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_TRUE(SendMessageW(top, WM_GETICON, ICON_BIG, 0));
  EXPECT_TRUE(SendMessageW(top, WM_GETICON, ICON_SMALL, 0));
  EXPECT_TRUE(IsWindowVisible(top));
  // Building the window runs only OnWindowCreated; no other handler fires during Start.
  EXPECT_EQ(ran_, std::vector<Handler>{Handler::OnWindowCreated});
}

// The program file's version resource (this test program carries the same one) holds the
// project's version from CMake.
TEST(VersionResource, CarriesTheProjectsVersion) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query returns the fixed block. Major is the high word of dwFileVersionMS, minor its
  // low word, and patch the high word of dwFileVersionLS; the low word of dwFileVersionLS is not
  // checked.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), VELLBROOK_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), VELLBROOK_VERSION_MINOR);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), VELLBROOK_VERSION_PATCH);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080403A8\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  // L"" placed before the macro joins it into a wide literal, so the narrow version string
  // compares against the resource's wide text.
  EXPECT_STREQ(text, L"" VELLBROOK_VERSION_STRING);
}

TEST_F(WindowTest, GroupBoxesHaveTheirOwnBoldFontsAndTheRestTheDefaultGuiFont) {
  struct Expected {
    MemberId id;
    const wchar_t* face;  // null: the default GUI font
  };
  // The first two group boxes expect an empty face name, so their bold font carries no face of its
  // own; only 分组框3 names one.
  const Expected table[] = {
      {member::分组框1, L""},       {member::分组框2, L""},   {member::分组框3, L"\u5B8B\u4F53"},  // 宋体
      {member::按钮1, nullptr},     {member::端口1, nullptr}, {member::标签1, nullptr},
      {member::标签11111, nullptr},
  };
  for (const Expected& e : table) {
    auto* font = reinterpret_cast<HFONT>(SendMessageW(Control(e.id), WM_GETFONT, 0, 0));
    ASSERT_TRUE(font) << std::hex << e.id;
    // A null face means the control must hold the stock DEFAULT_GUI_FONT object itself, compared
    // by handle.
    if (!e.face) {
      EXPECT_EQ(font, GetStockObject(DEFAULT_GUI_FONT)) << std::hex << e.id;
      continue;
    }
    LOGFONTW logFont{};
    ASSERT_TRUE(GetObjectW(font, sizeof logFont, &logFont));
    // A negative lfHeight asks for a character height of 12 rather than a cell height; weight 700
    // is FW_BOLD.
    EXPECT_EQ(logFont.lfHeight, -12);
    EXPECT_EQ(logFont.lfWeight, 700);
    EXPECT_FALSE(logFont.lfItalic || logFont.lfUnderline || logFont.lfStrikeOut);
    EXPECT_EQ(logFont.lfCharSet, DEFAULT_CHARSET);
    EXPECT_STREQ(logFont.lfFaceName, e.face);
  }
}

TEST_F(WindowTest, ControlKinds) {
  HWND edit = Control(member::服务端口);
  EXPECT_TRUE(GetWindowLongPtrW(edit, GWL_STYLE) & ES_CENTER);
  EXPECT_FALSE(GetWindowLongPtrW(edit, GWL_STYLE) & ES_NOHIDESEL);
  EXPECT_TRUE(GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  EXPECT_GT(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 0x7FFF);  // no limit of its own
  for (MemberId id : {member::按钮1, member::按钮2, member::按钮3, member::按钮4}) {
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(Control(id), GWL_STYLE));
    // BS_TYPEMASK isolates the button type, so a BS_DEFPUSHBUTTON would fail this check.
    EXPECT_EQ(style & BS_TYPEMASK, static_cast<DWORD>(BS_PUSHBUTTON)) << std::hex << id;  // none is the default
    EXPECT_TRUE(style & BS_MULTILINE);
  }
}

TEST_F(WindowTest, ReadsGiveNewCopiesAndNothingForEmptyTexts) {
  // An empty edit box reads as a null Text, not as an empty string.
  EXPECT_EQ(window()->ReadTextProperty(Ref(member::服务器IP), property::kEditContent).get(), nullptr);
  Text first = window()->ReadTextProperty(Ref(member::服务端口), property::kEditContent);
  Text second = window()->ReadTextProperty(Ref(member::服务端口), property::kEditContent);
  EXPECT_EQ(first.view(), "25565");
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Read(member::按钮1, property::kButtonCaption), "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7");  // 连接服务器
  EXPECT_EQ(Read(member::标签11111, property::kLabelCaption),
            "\xB7\xFE\xCE\xF1\xC6\xF7IP                  \xB7\xFE\xCE\xF1\xB6\xCB\xBF\xDA");
  EXPECT_FALSE(window()->ReadLogicalProperty(Ref(member::按钮1), property::kDisabled));
  EXPECT_TRUE(window()->ReadLogicalProperty(Ref(member::按钮4), property::kDisabled));
}

TEST_F(WindowTest, CaptionWritesReachTheControlsAndRoundTripByteForByte) {
  const char* status = "\xC1\xAC\xBD\xD3\xD6\xD0...";  // 连接中...
  window()->WriteProperty(Ref(member::按钮1), property::kButtonCaption, status);
  // The multibyte caption comes back byte for byte, while the control itself holds the wide
  // characters, so the text is converted in both directions.
  EXPECT_EQ(Read(member::按钮1, property::kButtonCaption), status);
  wchar_t shown[64];
  GetWindowTextW(Control(member::按钮1), shown, 64);
  EXPECT_STREQ(shown, L"\u8FDE\u63A5\u4E2D...");

  // Writing an empty string and writing nullptr both clear the caption. The second case is checked
  // on the control's own text length, after a non-empty caption was written in between.
  window()->WriteProperty(Ref(member::标签1), property::kLabelCaption, "");
  EXPECT_EQ(window()->ReadTextProperty(Ref(member::标签1), property::kLabelCaption).get(), nullptr);
  window()->WriteProperty(Ref(member::标签1), property::kLabelCaption, status);
  window()->WriteProperty(Ref(member::标签1), property::kLabelCaption, nullptr);
  EXPECT_EQ(GetWindowTextLengthW(Control(member::标签1)), 0);
}

TEST_F(WindowTest, DisabledWritesEnableAndDisableAtOnce) {
  // Each step checks both the property read and the control's real enabled state.
  for (bool disabled : {true, true, false}) {  // a write that changes nothing is harmless
    window()->WriteProperty(Ref(member::端口2), property::kDisabled, disabled);
    EXPECT_EQ(window()->ReadLogicalProperty(Ref(member::端口2), property::kDisabled), disabled);
    EXPECT_EQ(IsWindowEnabled(Control(member::端口2)), !disabled);
  }
  window()->WriteProperty(Ref(member::端口2), property::kDisabled, true);
  // 1381 is the box's starting content, unchanged by the writes above.
  EXPECT_EQ(Read(member::端口2, property::kEditContent), "1381");  // a disabled box is still read
}

TEST_F(WindowTest, ContentChangedRunsOncePerWriteAndPerEdit) {
  // Clearing drops the OnWindowCreated entry from SetUp, so only this test's events are counted.
  ran_.clear();
  window()->WriteProperty(Ref(member::端口1), property::kEditContent, "8080");
  EXPECT_EQ(portWhenChanged_, std::vector<std::string>{"8080"});                // raised after the text is in place
  window()->WriteProperty(Ref(member::端口2), property::kEditContent, "9090");  // no handler bound there
  EXPECT_EQ(ran_.size(), 1u);

  HWND port = Control(member::端口1);
  // The caret goes after the four characters of 8080, so the typed '1' is appended and gives
  // 80801. Typing into the box raises the event just as a program write does.
  SendMessageW(port, EM_SETSEL, 4, 4);
  SendMessageW(port, WM_CHAR, L'1', 0);
  EXPECT_EQ(ran_.size(), 2u);
  EXPECT_EQ(portWhenChanged_.back(), "80801");
}

TEST_F(WindowTest, ADestroyRequestIsCarriedOutWhenDispatched) {
  app_.RequestWindowDestroy(kMainWindowId);
  EXPECT_TRUE(window()->exists());  // the caller goes on with everything intact
  window()->WriteProperty(Ref(member::标签1), property::kLabelCaption, "x");
  EXPECT_EQ(Read(member::标签1, property::kLabelCaption), "x");
  app_.DispatchPendingEvents();
  EXPECT_FALSE(window()->exists());
  EXPECT_FALSE(app_.WindowExists(kMainWindowId));
}

TEST_F(WindowTest, ADispatchPassLeavesTheQuitRequestQueued) {
  // The click is posted before the quit message. The dispatch pass runs the click but leaves
  // WM_QUIT queued, so PeekMessageW with PM_REMOVE still finds it, carrying exit code 7.
  PostMessageW(Control(member::按钮1), BM_CLICK, 0, 0);
  PostQuitMessage(7);
  app_.DispatchPendingEvents();
  EXPECT_EQ(ran_.back(), Handler::OnConnectClick);  // what was queued before it ran
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
}

}  // namespace
}  // namespace vellbrook
