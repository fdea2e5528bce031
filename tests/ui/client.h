// What the harness knows of vellbrook.exe from the outside: class names, control IDs and the
// members of the main window as the user sees them at start.
#pragma once

#include <windows.h>

namespace ui::client {

inline constexpr wchar_t kMainClass[] = L"VellbrookMainWindow";
inline constexpr wchar_t kCaption[] = L"Vellbrook端口映射";
inline constexpr int kWidth = 333, kHeight = 246;

// Control IDs: the low 16 bits of each member's identifier.
enum Id : int {
  k按钮1 = 0x000C,
  k按钮2 = 0x0016,
  k按钮3 = 0x0013,
  k按钮4 = 0x001C,
  k服务器IP = 0x000A,
  k服务端口 = 0x000B,
  k端口1 = 0x0011,
  k端口2 = 0x0015,
  k标签1 = 0x003A,
  k标签2 = 0x003F,
  k标签3 = 0x0040,
  k标签11111 = 0x000D,
  k分组框1 = 0x0009,
  k分组框2 = 0x0010,
  k分组框3 = 0x003B,
  k客户1 = 0x0018,
};

struct Member {
  const wchar_t* name;
  int id;
  const wchar_t* cls;
  int parent;  // control ID of the group box, 0: the main window
  int left, top, width, height;
  const wchar_t* text;  // nullptr: not compared (the link's window)
  bool enabled, visible;
};

// In description order: within a parent the first lies on top.
inline constexpr Member kMembers[] = {
    {L"标签3", k标签3, L"VellbrookLabel", k分组框2, 168, 16, 40, 16, L"映射为", true, true},
    {L"标签2", k标签2, L"VellbrookLabel", k分组框2, 8, 16, 88, 16, L"将本电脑的端口", true, true},
    {L"标签1", k标签1, L"VellbrookLabel", 0, 8, 160, 312, 48, L"先连接服务器，再进行端口映射      准备就绪", true,
     true},
    {L"按钮4", k按钮4, L"Button", k分组框2, 227, 36, 42, 24, L"解除", false, true},
    {L"客户1", k客户1, L"VellbrookLinkWindow", 0, 167, 0, 36, 13, nullptr, true, false},
    {L"按钮2", k按钮2, L"Button", k分组框1, 221, 45, 45, 24, L"断开", false, true},
    {L"端口2", k端口2, L"Edit", k分组框2, 211, 14, 53, 22, L"1381", true, true},
    {L"端口1", k端口1, L"Edit", k分组框2, 112, 14, 48, 22, L"1381", true, true},
    {L"按钮3", k按钮3, L"Button", k分组框2, 114, 36, 85, 24, L"端口映射", false, true},
    {L"服务器IP", k服务器IP, L"Edit", k分组框1, 61, 22, 100, 22, L"", true, true},
    {L"服务端口", k服务端口, L"Edit", k分组框1, 216, 22, 56, 22, L"25565", true, true},
    {L"按钮1", k按钮1, L"Button", k分组框1, 112, 45, 81, 24, L"连接服务器", true, true},
    {L"分组框3", k分组框3, L"Button", 0, 0, 144, 328, 72, L"目前状况", true, true},
    {L"分组框2", k分组框2, L"Button", 0, 0, 80, 328, 72, L"映射端口", true, true},
    {L"标签11111", k标签11111, L"VellbrookLabel", k分组框1, 9, 21, 306, 24, L"服务器IP                  服务端口", true,
     true},
    {L"分组框1", k分组框1, L"Button", 0, 0, 8, 328, 80, L"连接服务器", true, true},
};

}  // namespace ui::client
