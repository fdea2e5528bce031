// Test helper: code page 936 bytes shown as UTF-8, so expected texts can be written as
// they read.
#pragma once

#include <string>
#include <string_view>

namespace vellbrook::testing {

// The text in UTF-8; bytes that are no valid code page 936 come out as \xNN.
std::string Utf8FromCp936(std::string_view cp936);

}  // namespace vellbrook::testing
