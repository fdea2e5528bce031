// The main window's description checked as data: every member's row, the window's own
// entry, and the texts read back from code page 936.
#include "core/window_description.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cp936.h"

namespace vellbrook {
namespace {

using testing::Utf8FromCp936;

// Default means the member has no font record. Bold and BoldSong both expect height -12, weight
// 700 and charset 134, and differ only in the face name: empty or a named face.
enum class Font { Default, Bold, BoldSong };

// One expected member in readable form. Its name and text are compared after converting the
// member's code page 936 bytes to UTF-8.
struct Row {
  const char* name;  // UTF-8
  ControlType type;
  MemberId id;
  MemberId parent;
  std::int32_t left, top, width, height;
  std::uint32_t flags;
  const char* text;  // UTF-8; null: none
  Colour textColour, background;
  Font font;
  bool wordWrap;
  Event event;
  Handler handler;
};

// The background expected of the window and of every member except the edit boxes, which expect
// 0xFFFFFF.
constexpr Colour kFace = 0xFF000000;
// A parent of 0 marks a member placed directly in the window rather than inside a group box.
constexpr MemberId kWindow = 0;
// These equal the ids of the first two group boxes in the rows, so a member's parent names its
// group box. The third group box has no constant, and no row uses it as a parent.
constexpr MemberId kGroup1 = 0x16010009, kGroup2 = 0x16010010;

using enum ControlType;

// Description order, top to bottom.
const Row kRows[16] = {
    {"标签3", Label, 0x16010040, kGroup2, 168, 16, 40, 16, 1, "映射为", 0x000000, kFace, Font::Default, false,
     Event::None, Handler::None},
    {"标签2", Label, 0x1601003F, kGroup2, 8, 16, 88, 16, 1, "将本电脑的端口", 0x000000, kFace, Font::Default, false,
     Event::None, Handler::None},
    {"标签1", Label, 0x1601003A, kWindow, 8, 160, 312, 48, 1, "先连接服务器，再进行端口映射      准备就绪", 0x000000,
     kFace, Font::Default, true, Event::None, Handler::None},
    {"按钮4", Button, 0x1601001C, kGroup2, 227, 36, 42, 24, 7, "解除", 0x000000, kFace, Font::Default, false,
     Event::Click, Handler::OnReleaseClick},
    {"客户1", Client, 0x16010018, kWindow, 167, 0, 36, 13, 0, nullptr, 0x000000, kFace, Font::Default, false,
     Event::None, Handler::None},
    {"按钮2", Button, 0x16010016, kGroup1, 221, 45, 45, 24, 7, "断开", 0x000000, kFace, Font::Default, false,
     Event::Click, Handler::OnDisconnectClick},
    {"端口2", EditBox, 0x16010015, kGroup2, 211, 14, 53, 22, 5, "1381", 0x000000, 0xFFFFFF, Font::Default, false,
     Event::None, Handler::None},
    {"端口1", EditBox, 0x16010011, kGroup2, 112, 14, 48, 22, 5, "1381", 0x000000, 0xFFFFFF, Font::Default, false,
     Event::ContentChanged, Handler::OnLocalPortChanged},
    {"按钮3", Button, 0x16010013, kGroup2, 114, 36, 85, 24, 7, "端口映射", 0x000000, kFace, Font::Default, false,
     Event::Click, Handler::OnMapClick},
    {"服务器IP", EditBox, 0x1601000A, kGroup1, 61, 22, 100, 22, 5, "", 0x000000, 0xFFFFFF, Font::Default, false,
     Event::None, Handler::None},
    {"服务端口", EditBox, 0x1601000B, kGroup1, 216, 22, 56, 22, 5, "25565", 0x000000, 0xFFFFFF, Font::Default, false,
     Event::None, Handler::None},
    {"按钮1", Button, 0x1601000C, kGroup1, 112, 45, 81, 24, 5, "连接服务器", 0x000000, kFace, Font::Default, false,
     Event::Click, Handler::OnConnectClick},
    {"分组框3", GroupBox, 0x1601003B, kWindow, 0, 144, 328, 72, 1, "目前状况", 0xFF8000, kFace, Font::BoldSong, false,
     Event::None, Handler::None},
    {"分组框2", GroupBox, 0x16010010, kWindow, 0, 80, 328, 72, 1, "映射端口", 0xFF00FF, kFace, Font::Bold, false,
     Event::None, Handler::None},
    {"标签11111", Label, 0x1601000D, kGroup1, 9, 21, 306, 24, 1, "服务器IP                  服务端口", 0x000000, kFace,
     Font::Default, false, Event::None, Handler::None},
    {"分组框1", GroupBox, 0x16010009, kWindow, 0, 8, 328, 80, 1, "连接服务器", 0x80E000, kFace, Font::Bold, false,
     Event::None, Handler::None},
};

TEST(WindowDescription, MembersMatchTheirRows) {
  // Rows and members are matched by position, so the description must keep exactly this order and
  // 16 members. The trace shows the 1-based position with the name.
  for (std::size_t i = 0; i < 16; ++i) {
    const Row& row = kRows[i];
    const ControlDescription& m = kMainWindowDescription.members[i];
    SCOPED_TRACE(::testing::Message() << "member " << i + 1 << " " << row.name);
    EXPECT_EQ(Utf8FromCp936(m.name), row.name);
    EXPECT_EQ(m.type, row.type);
    EXPECT_EQ(m.id, row.id);
    EXPECT_EQ(m.parent, row.parent);
    EXPECT_EQ(m.left, row.left);
    EXPECT_EQ(m.top, row.top);
    EXPECT_EQ(m.width, row.width);
    EXPECT_EQ(m.height, row.height);
    EXPECT_EQ(m.flags, row.flags);
    // No row carries a tab order; every member is expected to have zero.
    EXPECT_EQ(m.tabOrderKey, 0);
    // A null row text demands a null member text, which only the client member has. An empty row
    // text, like the server IP box's, still requires a non-null member text.
    if (row.text) {
      ASSERT_NE(m.text, nullptr);
      EXPECT_EQ(Utf8FromCp936(m.text), row.text);
    } else {
      EXPECT_EQ(m.text, nullptr);
    }
    EXPECT_EQ(m.textColour, row.textColour);
    EXPECT_EQ(m.background, row.background);
    EXPECT_EQ(m.wordWrap, row.wordWrap);
    EXPECT_EQ(m.binding.event, row.event);
    EXPECT_EQ(m.binding.handler, row.handler);
    switch (row.font) {
      case Font::Default: EXPECT_EQ(m.font, nullptr); break;
      case Font::Bold:
      case Font::BoldSong:
        ASSERT_NE(m.font, nullptr);
        // Both bold fonts share height, weight and charset; only the face name tells them apart.
        EXPECT_EQ(m.font->height, -12);
        EXPECT_EQ(m.font->weight, 700);
        EXPECT_EQ(m.font->charset, 134);
        ASSERT_NE(m.font->face, nullptr);
        EXPECT_EQ(Utf8FromCp936(m.font->face), row.font == Font::BoldSong ? "宋体" : "");
        break;
    }
    // FindMember must return the address of this very element of the members array for the row's
    // id, so ids must be unique within the description.
    EXPECT_EQ(FindMember(kMainWindowDescription, row.id), &m);
  }
}

TEST(WindowDescription, WindowEntry) {
  const WindowDescription& w = kMainWindowDescription;
  EXPECT_EQ(w.windowId, 0x52010001u);
  EXPECT_EQ(w.ownId, 0x06010000u);
  ASSERT_NE(w.caption, nullptr);
  EXPECT_EQ(Utf8FromCp936(w.caption), "Vellbrook端口映射");
  EXPECT_EQ(w.storedLeft, 50);
  EXPECT_EQ(w.storedTop, 50);
  EXPECT_EQ(w.width, 333);
  EXPECT_EQ(w.height, 246);
  EXPECT_EQ(w.background, kFace);
  EXPECT_EQ(w.created.event, Event::Created);
  EXPECT_EQ(w.created.handler, Handler::OnWindowCreated);
  // FindMember must return null for the window's own id and for an id that no row carries.
  EXPECT_EQ(FindMember(w, w.ownId), nullptr);
  EXPECT_EQ(FindMember(w, 0x16010001), nullptr);
}

TEST(WindowDescription, TextsUseTheFullWidthCommaAndNoMnemonics) {
  // Written out as bytes once more, since a UTF-8 table can hide the width of a comma
  // or a blank.
  const ControlDescription* status = FindMember(kMainWindowDescription, member::标签1);
  ASSERT_NE(status, nullptr);
  // Checked as raw bytes: the status text must contain the double-byte comma A3 AC and no ASCII
  // comma.
  EXPECT_NE(std::strstr(status->text, "\xA3\xAC"), nullptr);
  EXPECT_EQ(std::strchr(status->text, ','), nullptr);
  const std::string heading = FindMember(kMainWindowDescription, member::标签11111)->text;
  // The heading must have exactly 18 ASCII blanks after "IP", directly followed by the bytes B7
  // FE.
  EXPECT_NE(heading.find("IP" + std::string(18, ' ') + "\xB7\xFE"), std::string::npos);
  // No text may contain '&', the character Windows uses to mark a mnemonic.
  for (const ControlDescription& m : kMainWindowDescription.members)
    if (m.text) {
      EXPECT_EQ(std::strchr(m.text, '&'), nullptr) << Utf8FromCp936(m.name);
    }
}

}  // namespace
}  // namespace vellbrook
