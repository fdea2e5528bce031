// What the programs print for a person on the terminal (--help, usage and config errors,
// vellbrook-map's refusals) in the user's language, through gettext: English msgids in the
// code, translations in po/, catalogues found relative to the program. Log lines are never
// translated: scripts and fail2ban read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellbrook::i18n {

// The text domain of both programs (po/ in the source tree, vellbrook.mo when installed).
inline constexpr const char kTextDomain[] = "vellbrook";

// Takes the user's locale from the environment (LC_ALL, LC_MESSAGES, LANG; LANGUAGE picks among
// translations, as gettext does) for looking texts up, and binds the text domain to `locale_dir`, or, when that is
// empty, to the catalogues beside the program (PREFIX/share/locale for PREFIX/bin/program). Translation stays off when
// the locale is missing or its character set cannot show Chinese, so that such a terminal gets English rather than
// question marks. The process's own locale stays C.
void InitTranslation(const std::string& locale_dir = "");

// Whether a locale's character set (nl_langinfo(CODESET)) can show the Chinese translations;
// gettext converts them from UTF-8 to it.
bool CodesetShowsChinese(std::string_view codeset);

// `msgid` translated, or itself when there is no translation or translation is off.
const char* Translate(const char* msgid) __attribute__((format_arg(1)));

// printf-style formatting of a (translated) pattern with text arguments; translations may
// reorder them with %1$s, %2$s.
std::string Format(const char* pattern, const std::string& a);
std::string Format(const char* pattern, const std::string& a, const std::string& b);
std::string Format(const char* pattern, const std::string& a, const std::string& b, const std::string& c);

// `text` (translated, in the user's character set) cut into lines of at most `width` terminal
// columns: at blanks, and between Chinese characters (two columns each; a closing punctuation
// mark stays with the character before it). A longer word gets a line of its own.
std::vector<std::string> WrapForTerminal(std::string_view text, std::size_t width);

// While one lives, Translate() on this thread gives the English msgid: for texts that go to
// the log, such as a reload's config error.
class EnglishOnly {
 public:
  EnglishOnly();
  ~EnglishOnly();
  EnglishOnly(const EnglishOnly&) = delete;
  EnglishOnly& operator=(const EnglishOnly&) = delete;

 private:
  bool was_;
};

}  // namespace vellbrook::i18n

// The usual gettext markers; xgettext finds the msgids by them (po/CMakeLists.txt).
#define _(msgid) ::vellbrook::i18n::Translate(msgid)
#define N_(msgid) msgid
