// The main window's description. Texts are code page 936 bytes; each line says what it reads.
#include "core/window_description.h"

namespace vellbrook {
namespace {

// Same figures as kStatusGroupFont except for an empty face name; 分组框1 and 分组框2 use it.
constexpr FontDescription kGroupFont{-12, 700, 134, ""};
constexpr FontDescription kStatusGroupFont{-12, 700, 134, "\xCB\xCE\xCC\xE5"};  // 宋体

// Colours are written red byte first, as the RGB notes beside them read.
constexpr Colour kBlack = 0x000000;
constexpr Colour kWhite = 0xFFFFFF;
constexpr Colour kGreen = 0x80E000;    // RGB (128, 224, 0)
constexpr Colour kMagenta = 0xFF00FF;  // RGB (255, 0, 255)
constexpr Colour kOrange = 0xFF8000;   // RGB (255, 128, 0)

// Without flag::kTabStop a member never enters the focus ring. kTabbableDisabled keeps 按钮2, 按钮3
// and 按钮4 out of the ring until the controller clears their Disabled property.
constexpr std::uint32_t kShown = flag::kVisible;
constexpr std::uint32_t kTabbable = flag::kVisible | flag::kTabStop;
constexpr std::uint32_t kTabbableDisabled = flag::kVisible | flag::kTabStop | flag::kDisabled;

// The binding for members that run no handler.
constexpr EventBinding kNone{};
constexpr EventBinding Click(Handler h) { return {Event::Click, h}; }

using enum ControlType;
using namespace member;

}  // namespace

// The parent field is 0 for top-level members and otherwise names a group box, which is the shape
// DescriptionIsReadable accepts. 服务器IP starts empty, so a connect attempt before anything is typed
// takes the controller's empty-address path. The 25565 in 服务端口 is read with TextToInt. 客户1 carries
// no flags, so it is neither shown nor tabbable.
const WindowDescription kMainWindowDescription{
    kMainWindowId,
    kWindowOwnId,
    "Vellbrook\xB6\xCB\xBF\xDA\xD3\xB3\xC9\xE4",  // Vellbrook端口映射
    50,
    50,
    333,
    246,
    kFaceColour,
    {Event::Created, Handler::OnWindowCreated},
    {{
        {"\xB1\xEA\xC7\xA9"
         "3",
         Label, 标签3, 分组框2, 168, 16, 40, 16, kShown, 0,
         "\xD3\xB3\xC9\xE4\xCE\xAA",  // 映射为
         kBlack, kFaceColour, nullptr, false, kNone},
        {"\xB1\xEA\xC7\xA9"
         "2",
         Label, 标签2, 分组框2, 8, 16, 88, 16, kShown, 0,
         "\xBD\xAB\xB1\xBE\xB5\xE7\xC4\xD4\xB5\xC4\xB6\xCB\xBF\xDA",  // 将本电脑的端口
         kBlack, kFaceColour, nullptr, false, kNone},
        {"\xB1\xEA\xC7\xA9"
         "1",
         Label, 标签1, 0, 8, 160, 312, 48, kShown, 0,
         // 先连接服务器，再进行端口映射      准备就绪
         "\xCF\xC8\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xA3\xAC\xD4\xD9\xBD\xF8\xD0\xD0\xB6\xCB\xBF\xDA"
         "\xD3\xB3\xC9\xE4      \xD7\xBC\xB1\xB8\xBE\xCD\xD0\xF7",
         kBlack, kFaceColour, nullptr, true, kNone},
        {"\xB0\xB4\xC5\xA5"
         "4",
         Button, 按钮4, 分组框2, 227, 36, 42, 24, kTabbableDisabled, 0,
         "\xBD\xE2\xB3\xFD",  // 解除
         kBlack, kFaceColour, nullptr, false, Click(Handler::OnReleaseClick)},
        {"\xBF\xCD\xBB\xA7"
         "1",
         Client, 客户1, 0, 167, 0, 36, 13, 0, 0, nullptr, kBlack, kFaceColour, nullptr, false, kNone},
        {"\xB0\xB4\xC5\xA5"
         "2",
         Button, 按钮2, 分组框1, 221, 45, 45, 24, kTabbableDisabled, 0,
         "\xB6\xCF\xBF\xAA",  // 断开
         kBlack, kFaceColour, nullptr, false, Click(Handler::OnDisconnectClick)},
        {"\xB6\xCB\xBF\xDA"
         "2",
         EditBox, 端口2, 分组框2, 211, 14, 53, 22, kTabbable, 0, "1381", kBlack, kWhite, nullptr, false, kNone},
        {"\xB6\xCB\xBF\xDA"
         "1",
         EditBox,
         端口1,
         分组框2,
         112,
         14,
         48,
         22,
         kTabbable,
         0,
         "1381",
         kBlack,
         kWhite,
         nullptr,
         false,
         {Event::ContentChanged, Handler::OnLocalPortChanged}},
        {"\xB0\xB4\xC5\xA5"
         "3",
         Button, 按钮3, 分组框2, 114, 36, 85, 24, kTabbableDisabled, 0,
         "\xB6\xCB\xBF\xDA\xD3\xB3\xC9\xE4",  // 端口映射
         kBlack, kFaceColour, nullptr, false, Click(Handler::OnMapClick)},
        {"\xB7\xFE\xCE\xF1\xC6\xF7IP", EditBox, 服务器IP, 分组框1, 61, 22, 100, 22, kTabbable, 0, "", kBlack, kWhite,
         nullptr, false, kNone},
        {"\xB7\xFE\xCE\xF1\xB6\xCB\xBF\xDA", EditBox, 服务端口, 分组框1, 216, 22, 56, 22, kTabbable, 0, "25565", kBlack,
         kWhite, nullptr, false, kNone},
        {"\xB0\xB4\xC5\xA5"
         "1",
         Button, 按钮1, 分组框1, 112, 45, 81, 24, kTabbable, 0,
         "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7",  // 连接服务器
         kBlack, kFaceColour, nullptr, false, Click(Handler::OnConnectClick)},
        {"\xB7\xD6\xD7\xE9\xBF\xF2"
         "3",
         GroupBox, 分组框3, 0, 0, 144, 328, 72, kShown, 0,
         "\xC4\xBF\xC7\xB0\xD7\xB4\xBF\xF6",  // 目前状况
         kOrange, kFaceColour, &kStatusGroupFont, false, kNone},
        {"\xB7\xD6\xD7\xE9\xBF\xF2"
         "2",
         GroupBox, 分组框2, 0, 0, 80, 328, 72, kShown, 0,
         "\xD3\xB3\xC9\xE4\xB6\xCB\xBF\xDA",  // 映射端口
         kMagenta, kFaceColour, &kGroupFont, false, kNone},
        {"\xB1\xEA\xC7\xA9"
         "11111",
         Label, 标签11111, 分组框1, 9, 21, 306, 24, kShown, 0,
         "\xB7\xFE\xCE\xF1\xC6\xF7IP                  \xB7\xFE\xCE\xF1\xB6\xCB\xBF\xDA",  // 服务器IP(18 blanks)服务端口
         kBlack, kFaceColour, nullptr, false, kNone},
        {"\xB7\xD6\xD7\xE9\xBF\xF2"
         "1",
         GroupBox, 分组框1, 0, 0, 8, 328, 80, kShown, 0,
         "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7",  // 连接服务器
         kGreen, kFaceColour, &kGroupFont, false, kNone},
    }},
};

// A linear search that returns the first member with the identifier, or null.
// DescriptionIsReadable depends on getting the first match: for a repeated identifier, the later
// member finds the earlier one.
const ControlDescription* FindMember(const WindowDescription& window, MemberId id) noexcept {
  for (const auto& m : window.members)
    if (m.id == id) return &m;
  return nullptr;
}

bool DescriptionIsReadable(const WindowDescription& window) noexcept {
  // A zero width or height passes; only negative sizes, a missing caption or a different window
  // identifier are refused.
  if (window.windowId != kMainWindowId || window.width < 0 || window.height < 0 || !window.caption) return false;
  // Each member is looked up at most twice, so the check takes time quadratic in the member count;
  // the table has sixteen members.
  for (const auto& m : window.members) {
    if (!m.name || m.width < 0 || m.height < 0) return false;
    const ControlDescription* found = FindMember(window, m.id);
    if (found != &m) return false;  // a duplicate identifier
    // A parent must be a top-level group box, so nesting stops at one level. 端口2 names 分组框2, a
    // GroupBox whose parent is 0, and passes; a parent naming 按钮1 would fail.
    if (m.parent != 0) {
      const ControlDescription* parent = FindMember(window, m.parent);
      if (!parent || parent->type != ControlType::GroupBox || parent->parent != 0) return false;
    }
  }
  // A description with no members is readable as long as the window fields pass.
  return true;
}

}  // namespace vellbrook
