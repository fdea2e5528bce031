// The main window as data: the window's own attributes and its 16 members, from
// which the shell builds every window and control. Nothing is laid out in code.
#pragma once

#include <array>
#include <cstdint>

namespace vellbrook {

using MemberId = std::uint32_t;

inline constexpr std::uint32_t kMainWindowId = 0x52010001;  // window identifier in ReadProperty/WriteProperty
inline constexpr MemberId kWindowOwnId = 0x06010000;        // the window's own entry

// Member identifiers, by the members' names.
namespace member {
inline constexpr MemberId 标签3 = 0x16010040;
inline constexpr MemberId 标签2 = 0x1601003F;
inline constexpr MemberId 标签1 = 0x1601003A;
inline constexpr MemberId 按钮4 = 0x1601001C;
inline constexpr MemberId 客户1 = 0x16010018;
inline constexpr MemberId 按钮2 = 0x16010016;
inline constexpr MemberId 端口2 = 0x16010015;
inline constexpr MemberId 端口1 = 0x16010011;
inline constexpr MemberId 按钮3 = 0x16010013;
inline constexpr MemberId 服务器IP = 0x1601000A;
inline constexpr MemberId 服务端口 = 0x1601000B;
inline constexpr MemberId 按钮1 = 0x1601000C;
inline constexpr MemberId 分组框3 = 0x1601003B;
inline constexpr MemberId 分组框2 = 0x16010010;
inline constexpr MemberId 标签11111 = 0x1601000D;
inline constexpr MemberId 分组框1 = 0x16010009;
}  // namespace member

// Property numbers within a member's type.
namespace property {
inline constexpr int kDisabled = 6;
inline constexpr int kLabelCaption = 8;
inline constexpr int kEditContent = 8;
inline constexpr int kButtonCaption = 10;
}  // namespace property

enum class ControlType { Label, EditBox, Button, GroupBox, Client };

// Flag word bits.
namespace flag {
inline constexpr std::uint32_t kVisible = 1u << 0;
inline constexpr std::uint32_t kDisabled = 1u << 1;
inline constexpr std::uint32_t kTabStop = 1u << 2;
}  // namespace flag

using Colour = std::uint32_t;                      // 0xRRGGBB
inline constexpr Colour kFaceColour = 0xFF000000;  // the platform's current 3-D face colour

enum class Event { None, Created, Click, ContentChanged };
enum class Handler {
  None,
  OnWindowCreated,
  OnConnectClick,
  OnDisconnectClick,
  OnMapClick,
  OnReleaseClick,
  OnLocalPortChanged
};

struct EventBinding {
  Event event = Event::None;
  Handler handler = Handler::None;
};

// A stored LOGFONT; only height, weight and face are used when the font is made.
struct FontDescription {
  std::int32_t height;
  std::int32_t weight;
  std::uint8_t charset;  // stored, never used: the font is requested with the default set
  const char* face;      // code page 936; empty: the platform's default face
};

struct ControlDescription {
  const char* name;  // code page 936
  ControlType type;
  MemberId id;
  MemberId parent;  // a group box, or 0 for the window itself
  std::int32_t left, top, width, height;
  std::uint32_t flags;
  std::int32_t tabOrderKey;
  const char* text;  // code page 936; null: none
  Colour textColour;
  Colour background;
  const FontDescription* font;  // null: DEFAULT_GUI_FONT
  bool wordWrap;                // a label that breaks its text into lines from the top
  EventBinding binding;
};

struct WindowDescription {
  std::uint32_t windowId;
  MemberId ownId;
  const char* caption;                 // code page 936
  std::int32_t storedLeft, storedTop;  // not used: the window is centred
  std::int32_t width, height;          // outer size
  Colour background;
  EventBinding created;
  std::array<ControlDescription, 16> members;  // description order
};

extern const WindowDescription kMainWindowDescription;

// Whether the description holds together: unique identifiers, every parent a group box
// of the same window, no negative sizes. The shell refuses to build from one that does not.
bool DescriptionIsReadable(const WindowDescription& window) noexcept;

// The member with the identifier, or null.
const ControlDescription* FindMember(const WindowDescription& window, MemberId id) noexcept;

}  // namespace vellbrook
