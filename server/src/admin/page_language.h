// The status page's language, chosen from the browser's Accept-Language: Simplified Chinese when
// the browser prefers some Chinese to English, English otherwise. The page carries both
// languages' texts and takes its language from <html lang>.
#pragma once

#include <string>
#include <string_view>

namespace vellbrook::server::admin {

enum class PageLanguage { kEnglish, kChinese };

// RFC 9110's Accept-Language: the highest q wins (q=0 refuses a language), the earlier entry on
// a tie; zh and zh-* are Chinese; en, en-* and * are English; other languages are passed over,
// and a header with nothing we have gives English.
PageLanguage ChoosePageLanguage(std::string_view accept_language);

// "en" or "zh-CN": for <html lang> and Content-Language.
std::string_view LanguageTag(PageLanguage language);

// The page with its <html lang="en"> set to `language`.
std::string PageIn(std::string_view page, PageLanguage language);

}  // namespace vellbrook::server::admin
