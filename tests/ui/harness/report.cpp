// Reporting failed checks and progress, describing values, and waiting for conditions.
#include "../harness.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace ui {

// ---- reporting ----------------------------------------------------------------------------

namespace {
// Set by Fail and never cleared; main reads it through Failed for the exit status.
bool g_failed = false;

// An empty string gives n 0 and writes just the newline; the flush puts each line out at once.
void WriteUtf8(FILE* f, const std::wstring& s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
}
}  // namespace

void Fail(const char* file, int line, const std::wstring& what) {
  g_failed = true;
  // Keeps only the file name after the last slash or backslash, e.g. "tests/ui/x.cpp" gives
  // "x.cpp".
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  WriteUtf8(stderr, Format(L"FAILED %hs:%d: ", base, line) + what);
}
bool Failed() { return g_failed; }
void Note(const std::wstring& what) { WriteUtf8(stderr, L"  " + what); }

std::wstring Format(const wchar_t* fmt, ...) {
  // The result has a fixed limit of 2048 characters, terminator included.
  wchar_t buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vswprintf(buf, sizeof buf / sizeof buf[0], fmt, ap);
  va_end(ap);
  return buf;
}

std::wstring Quote(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    // E.g. a\r\nb becomes "a\r\nb" with visible escapes, and a tab becomes \x09.
    if (c == L'\r')
      out += L"\\r";
    else if (c == L'\n')
      out += L"\\n";
    else if (c == L'"')
      out += L"\\\"";
    else if (c < 0x20)
      out += Format(L"\\x%02x", static_cast<unsigned>(c));
    else
      out += c;
  }
  return out + L"\"";
}
std::wstring Hex(std::uint32_t v) { return Format(L"0x%08X", v); }

std::wstring Describe(const std::wstring& s) { return Quote(s); }
std::wstring Describe(const wchar_t* s) { return Quote(s ? s : L"(null)"); }
std::wstring Describe(bool b) { return b ? L"true" : L"false"; }
std::wstring Describe(int v) { return Format(L"%d", v); }
std::wstring Describe(long v) { return Format(L"%ld", v); }
// Unsigned values print in decimal and hex, e.g. 4294967295 (0xFFFFFFFF), which shows an exit code
// of -1 plainly.
std::wstring Describe(unsigned long v) { return Format(L"%lu (0x%lX)", v, v); }
std::wstring Describe(unsigned v) { return Format(L"%u (0x%X)", v, v); }
std::wstring Describe(const RECT& r) {
  // E.g. a RECT of (0,0)-(10,5) prints with its size 10x5.
  return Format(L"(%ld,%ld)-(%ld,%ld) %ldx%ld", r.left, r.top, r.right, r.bottom, r.right - r.left, r.bottom - r.top);
}
std::wstring Describe(const POINT& p) { return Format(L"(%ld,%ld)", p.x, p.y); }
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool operator==(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }

// ---- waiting ------------------------------------------------------------------------------

bool WaitFor(const std::function<bool()>& cond, Millis timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // The condition gets one last check at the deadline, so a condition met during the final sleep
    // still counts; a zero timeout calls cond twice.
    if (std::chrono::steady_clock::now() >= end) return cond();
    Sleep(10);
  }
}

}  // namespace ui
