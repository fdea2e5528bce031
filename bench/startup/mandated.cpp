// The second yardstick: only the start-up work the client cannot leave out, written as
// plainly as Win32 allows. OLE and Windows Sockets are initialised, the three bold group-box
// fonts are made, the window of the client's size gets its three group boxes with their
// members (each member made directly inside its parent, visible inside the hidden window, in
// the client's places, texts and fonts), and the window is shown. No description table, no
// property layer, no handlers, no link, no icon: what the client spends beyond this program is
// its own overhead.
// winsock2.h before windows.h (which would bring in the old winsock.h), and both before ole2.h.
#include <winsock2.h>

#include <windows.h>

#include <ole2.h>

namespace {

struct Member {
  const wchar_t* className;
  DWORD style;
  DWORD extendedStyle;
  int parent;  // 0: the window; 1 to 3: 分组框1 to 分组框3
  int group;   // this member is 分组框1 to 分组框3; 0: it is none
  int left, top, width, height;
  const wchar_t* text;
};

constexpr DWORD kEdit = ES_CENTER | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | BS_MULTILINE | BS_CENTER | BS_VCENTER | WS_TABSTOP;

// The client's members, the window's own first, then each group's, in the client's order.
constexpr Member kMembers[] = {
    {L"Static", SS_LEFT, 0, 0, 0, 8, 160, 312, 48, L"先连接服务器，再进行端口映射      准备就绪"},
    {L"Button", BS_GROUPBOX | BS_CENTER, 0, 0, 3, 0, 144, 328, 72, L"目前状况"},
    {L"Button", BS_GROUPBOX | BS_CENTER, 0, 0, 2, 0, 80, 328, 72, L"映射端口"},
    {L"Button", BS_GROUPBOX | BS_CENTER, 0, 0, 1, 0, 8, 328, 80, L"连接服务器"},
    {L"Static", SS_LEFT, 0, 2, 0, 168, 16, 40, 16, L"映射为"},
    {L"Static", SS_LEFT, 0, 2, 0, 8, 16, 88, 16, L"将本电脑的端口"},
    {L"Button", kButton | WS_DISABLED, 0, 2, 0, 227, 36, 42, 24, L"解除"},
    {L"Button", kButton | WS_DISABLED, 0, 1, 0, 221, 45, 45, 24, L"断开"},
    {L"Edit", kEdit, WS_EX_CLIENTEDGE, 2, 0, 211, 14, 53, 22, L"1381"},
    {L"Edit", kEdit, WS_EX_CLIENTEDGE, 2, 0, 112, 14, 48, 22, L"1381"},
    {L"Button", kButton | WS_DISABLED, 0, 2, 0, 114, 36, 85, 24, L"端口映射"},
    {L"Edit", kEdit, WS_EX_CLIENTEDGE, 1, 0, 61, 22, 100, 22, L""},
    {L"Edit", kEdit, WS_EX_CLIENTEDGE, 1, 0, 216, 22, 56, 22, L"25565"},
    {L"Button", kButton, 0, 1, 0, 112, 45, 81, 24, L"连接服务器"},
    {L"Static", SS_LEFT, 0, 1, 0, 9, 21, 306, 24, L"服务器IP                  服务端口"},
};

LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

HFONT GroupFont(const wchar_t* face) {
  return CreateFontW(-12, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, PROOF_QUALITY, DEFAULT_PITCH, face);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (FAILED(OleInitialize(nullptr))) return 1;
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 1;

  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"MandatedWorkWindow";
  if (!RegisterClassW(&wc)) return 1;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - 333) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - 246) / 2;
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, wc.lpszClassName, L"Vellbrook端口映射",
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, x, y, 333,
                                246, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;

  auto* guiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  const HFONT groupFonts[3] = {GroupFont(L""), GroupFont(L""), GroupFont(L"宋体")};
  HWND groups[4] = {window, nullptr, nullptr, nullptr};
  int id = 100;
  for (const Member& m : kMembers) {
    HWND member = CreateWindowExW(
        m.extendedStyle, m.className, m.text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | m.style, m.left, m.top, m.width,
        m.height, groups[m.parent], reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), instance, nullptr);
    if (!member) return 1;
    HFONT font = guiFont;
    if (m.group) {
      groups[m.group] = member;
      font = groupFonts[m.group - 1];
    }
    if (m.className[0] == L'E') SendMessageW(member, EM_SETLIMITTEXT, 0, 0);
    SendMessageW(member, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  ShowWindow(window, SW_SHOW);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (HFONT f : groupFonts) DeleteObject(f);
  WSACleanup();
  OleUninitialize();
  return static_cast<int>(msg.wParam);
}
