// The one place where texts cross between code page 936 and the UTF-16 of the window system.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace vellbrook {

inline constexpr unsigned kTextCodePage = 936;

std::wstring WideFromCp936(std::string_view text);
// A new text, or no text when the wide text is empty.
Text Cp936FromWide(std::wstring_view text);

}  // namespace vellbrook
