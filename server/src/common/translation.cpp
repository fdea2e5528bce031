// gettext where the C library has it (glibc); elsewhere (the Windows build) every text stays
// English.
#include "common/translation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <vector>

#if __has_include(<libintl.h>) && __has_include(<langinfo.h>)
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>
#define VELLBROOK_HAVE_GETTEXT 1
#endif

#ifndef VELLBROOK_LOCALEDIR_FROM_BINDIR
#define VELLBROOK_LOCALEDIR_FROM_BINDIR "../share/locale"
#endif

namespace vellbrook::i18n {
namespace {

#ifdef VELLBROOK_HAVE_GETTEXT
// The user's locale, used only while a text is looked up: the process itself stays in the C
// locale, so that the log (system error texts included) stays English whatever LANG says.
locale_t user_locale = nullptr;
#endif
thread_local bool english_only = false;

std::string Normalised(std::string_view codeset) {
  std::string out;
  for (char c : codeset) {
    if (c != '-' && c != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

#ifdef VELLBROOK_HAVE_GETTEXT
// PREFIX/share/locale for the running PREFIX/bin/program, or "" when it cannot be told.
std::string LocaleDirBesideProgram() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (program.parent_path() / VELLBROOK_LOCALEDIR_FROM_BINDIR).lexically_normal().string();
}
#endif

std::string FormatWith(const char* pattern, const std::vector<const char*>& args) {
  // At most three arguments (the overloads); the pattern's own %n$s pick among them.
  const char* a = args.size() > 0 ? args[0] : "";
  const char* b = args.size() > 1 ? args[1] : "";
  const char* c = args.size() > 2 ? args[2] : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  const int n = std::snprintf(nullptr, 0, pattern, a, b, c);
  if (n <= 0) return n == 0 ? std::string() : std::string(pattern);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern, a, b, c);
#pragma GCC diagnostic pop
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool CodesetShowsChinese(std::string_view codeset) {
  static const char* const kChinese[] = {"UTF8", "GB18030", "GBK", "GB2312", "EUCCN", "CP936"};
  const std::string name = Normalised(codeset);
  return std::any_of(std::begin(kChinese), std::end(kChinese), [&](const char* known) { return name == known; });
}

void InitTranslation(const std::string& locale_dir) {
#ifdef VELLBROOK_HAVE_GETTEXT
  const std::string dir = locale_dir.empty() ? LocaleDirBesideProgram() : locale_dir;
  if (!dir.empty()) bindtextdomain(kTextDomain, dir.c_str());
  if (user_locale) {
    freelocale(user_locale);
    user_locale = nullptr;
  }
  // A locale the environment names but the system lacks gives English. gettext converts the
  // UTF-8 catalogue to the locale's own character set; one that has no Chinese would get
  // question marks, so it gets the English texts too.
  locale_t wanted = newlocale(LC_ALL_MASK, "", nullptr);
  if (wanted && CodesetShowsChinese(nl_langinfo_l(CODESET, wanted))) {
    user_locale = wanted;
  } else if (wanted) {
    freelocale(wanted);
  }
#else
  (void)locale_dir;
#endif
}

const char* Translate(const char* msgid) {
#ifdef VELLBROOK_HAVE_GETTEXT
  if (user_locale && !english_only) {
    const locale_t before = uselocale(user_locale);
    const char* text = dgettext(kTextDomain, msgid);
    uselocale(before);
    return text;
  }
#endif
  return msgid;
}

std::string Format(const char* pattern, const std::string& a) { return FormatWith(pattern, {a.c_str()}); }
std::string Format(const char* pattern, const std::string& a, const std::string& b) {
  return FormatWith(pattern, {a.c_str(), b.c_str()});
}
std::string Format(const char* pattern, const std::string& a, const std::string& b, const std::string& c) {
  return FormatWith(pattern, {a.c_str(), b.c_str(), c.c_str()});
}

std::vector<std::string> WrapForTerminal(std::string_view text, std::size_t width) {
  struct Unit {
    std::string bytes;
    std::size_t columns = 0;
    bool space_before = false;
  };
  std::vector<Unit> units;
  bool space = false, in_word = false;
#ifdef VELLBROOK_HAVE_GETTEXT
  const locale_t before = user_locale ? uselocale(user_locale) : nullptr;
#endif
  std::mbstate_t state{};
  for (std::size_t at = 0; at < text.size();) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
    if (n == 0 || n > text.size() - at) {  // a NUL, or bytes that are not a character: one byte
      n = 1;
      wc = static_cast<unsigned char>(text[at]);
      state = {};
    }
    const std::string_view bytes = text.substr(at, n);
    at += n;
    if (std::iswspace(static_cast<wint_t>(wc))) {
      space = true;
      in_word = false;
      continue;
    }
#ifdef VELLBROOK_HAVE_GETTEXT
    const int w = ::wcwidth(wc);
#else
    const int w = 1;  // only English texts here
#endif
    const std::size_t columns = w < 0 ? 1 : static_cast<std::size_t>(w);
    static constexpr std::wstring_view kClosing = L"，。、；：）」』！？》";
    const bool wide = columns == 2;
    const bool closing = wide && kClosing.find(wc) != std::wstring_view::npos;
    if (units.empty() || space || (wide && !closing) || (!in_word && !closing)) {
      units.push_back({std::string(bytes), columns, space});
    } else {
      units.back().bytes += bytes;
      units.back().columns += columns;
    }
    in_word = !wide;
    space = false;
  }
#ifdef VELLBROOK_HAVE_GETTEXT
  if (before) uselocale(before);
#endif
  std::vector<std::string> lines;
  std::size_t used = 0;
  for (const auto& unit : units) {
    const std::size_t gap = unit.space_before ? 1 : 0;
    if (lines.empty() || used + gap + unit.columns > width) {
      lines.push_back(unit.bytes);
      used = unit.columns;
    } else {
      lines.back() += std::string(gap, ' ') + unit.bytes;
      used += gap + unit.columns;
    }
  }
  return lines;
}

EnglishOnly::EnglishOnly() : was_(english_only) { english_only = true; }
EnglishOnly::~EnglishOnly() { english_only = was_; }

}  // namespace vellbrook::i18n
