// Times programs from launch to their first visible top-level window.
//   launch_timer ROUNDS PROGRAM...
// Each round starts every program once, in turn (so slow phases of the machine hit all of
// them alike), waits for its window to be visible, notes the time, closes it with WM_CLOSE
// and waits for the process to end. Two unmeasured rounds come first. Prints one line per
// program: its median and smallest time in milliseconds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The first visible unowned top-level window of the process. Walked with GetWindow rather than
// an enumeration callback, so the same code builds for x86 and x64.
HWND VisibleWindowOf(DWORD pid) {
  for (HWND h = GetWindow(GetDesktopWindow(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner == pid && IsWindowVisible(h) && !GetWindow(h, GW_OWNER)) return h;
  }
  return nullptr;
}

// Milliseconds from CreateProcess to a visible window; negative on failure.
double TimeOne(const std::wstring& exe) {
  LARGE_INTEGER freq, start, now;
  QueryPerformanceFrequency(&freq);
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  double ms = -1;
  HWND w = nullptr;
  for (;;) {  // at most 10 s
    QueryPerformanceCounter(&now);
    const double elapsed = 1000.0 * static_cast<double>(now.QuadPart - start.QuadPart) /
                           static_cast<double>(freq.QuadPart);
    if ((w = VisibleWindowOf(pi.dwProcessId)) != nullptr) {
      ms = elapsed;
      break;
    }
    if (elapsed > 10000 || WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) break;
    Sleep(1);
  }
  if (w) PostMessageW(w, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ms;
}

std::wstring Widen(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launch_timer ROUNDS PROGRAM...\n");
    return 2;
  }
  const int rounds = std::clamp(std::atoi(argv[1]), 1, 200);
  std::vector<std::wstring> exes;
  for (int i = 2; i < argc; ++i) exes.push_back(Widen(argv[i]));
  std::vector<std::vector<double>> times(exes.size());
  for (int r = -2; r < rounds; ++r)
    for (std::size_t i = 0; i < exes.size(); ++i) {
      const double ms = TimeOne(exes[i]);
      if (ms < 0) {
        std::fprintf(stderr, "launch_timer: %s showed no window\n", argv[i + 2]);
        return 1;
      }
      if (r >= 0) times[i].push_back(ms);
    }
  for (std::size_t i = 0; i < exes.size(); ++i) {
    auto& t = times[i];
    std::sort(t.begin(), t.end());
    const double median = t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    std::printf("%s median_ms=%.1f min_ms=%.1f runs=%zu\n", argv[i + 2], median, t.front(), t.size());
  }
  return 0;
}
