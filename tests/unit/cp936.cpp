// Code page 936 to UTF-8 through iconv(3), for readable expectations and messages.
#include "cp936.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vellbrook::testing {

// Converts code page 936 bytes to UTF-8 with iconv, throwing if the conversion cannot be opened,
// and copies the input because iconv needs a writable pointer. Output goes through a 256-byte
// buffer, so E2BIG only means flush and continue. Any other failure, such as an invalid or cut-off
// sequence, appends the byte at the stop point as \xNN and skips it.
std::string Utf8FromCp936(std::string_view cp936) {
  const iconv_t cd = iconv_open("UTF-8", "CP936");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert from CP936");
  std::string out;
  std::string in(cp936);
  char* from = in.data();
  std::size_t fromLeft = in.size();
  while (fromLeft > 0) {
    char buffer[256];
    char* to = buffer;
    std::size_t toLeft = sizeof buffer;
    const std::size_t done = iconv(cd, &from, &fromLeft, &to, &toLeft);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(*from));
      out += escaped;
      ++from;
      --fromLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace vellbrook::testing
