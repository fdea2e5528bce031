// Conversions between code page 936 texts and the UTF-16 of the window system.
#include "ui/cp936.h"

#include <windows.h>

#include "core/memory.h"

namespace vellbrook {

std::wstring WideFromCp936(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(kTextCodePage, 0, text.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(kTextCodePage, 0, text.data(), length, result.data(), wide);
  return result;
}

Text Cp936FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(kTextCodePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  auto* block = static_cast<char*>(AllocateMemory(static_cast<std::size_t>(bytes) + 1));
  WideCharToMultiByte(kTextCodePage, 0, text.data(), length, block, bytes, nullptr, nullptr);
  block[bytes] = '\0';
  return Text::Adopt(block);
}

}  // namespace vellbrook
