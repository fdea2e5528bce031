/*
 * Picks the status page's language from an Accept-Language header and stamps it into the page.
 * ChoosePageLanguage walks the comma-separated entries, reads each q through ParseQuality in
 * thousandths, classes each tag with IsOrStartsWith and keeps the best. PageIn then rewrites the
 * page's English <html lang> with LanguageTag of the result.
 */
#include "admin/page_language.h"

#include <cctype>
#include <optional>

namespace vellbrook::server::admin {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower takes an unsigned char value; passing a negative char straight to it would be
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A qvalue: 0, 1, or 0. / 1. with up to three digits (1.000 at most); in thousandths.
std::optional<int> ParseQuality(std::string_view text) {
  // Five characters is the longest valid form, "1.000", so at most three digits can follow the
  // point.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.') return std::nullopt;
  int scale = 100;
  // Each digit is worth a tenth of the one before: "0.75" gives 700 + 50 = 750, and "0." gives 0.
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

bool IsOrStartsWith(const std::string& tag, std::string_view language) {
  // "zh-tw" matches "zh" but "zhx" does not, since the character after the prefix must be '-'.
  return tag == language || (tag.size() > language.size() && tag.compare(0, language.size(), language) == 0 &&
                             tag[language.size()] == '-');
}

}  // namespace

PageLanguage ChoosePageLanguage(std::string_view accept_language) {
  PageLanguage best = PageLanguage::kEnglish;
  int best_quality = 0;  // nothing chosen yet; a refused language (q=0) never wins
  while (!accept_language.empty()) {
    const auto comma = accept_language.find(',');
    std::string_view entry = accept_language.substr(0, comma);
    accept_language = comma == std::string_view::npos ? std::string_view() : accept_language.substr(comma + 1);
    int quality = 1000;
    const auto semicolon = entry.find(';');
    if (semicolon != std::string_view::npos) {
      // Everything after the first ';' is read as one parameter, so an entry whose parameter is
      // not a single q=<qvalue> is passed over altogether.
      const std::string parameter = Lower(Trim(entry.substr(semicolon + 1)));
      const auto equals = parameter.find('=');
      if (equals == std::string::npos || Trim(parameter.substr(0, equals)) != "q") continue;
      const auto parsed = ParseQuality(Trim(std::string_view(parameter).substr(equals + 1)));
      if (!parsed) continue;
      quality = *parsed;
      entry = entry.substr(0, semicolon);
    }
    const std::string tag = Lower(Trim(entry));
    std::optional<PageLanguage> language;
    if (IsOrStartsWith(tag, "zh")) language = PageLanguage::kChinese;
    if (IsOrStartsWith(tag, "en") || tag == "*") language = PageLanguage::kEnglish;
    // Strictly greater keeps the earlier entry on a tie: "zh-CN,en;q=0.8" gives Chinese (1000
    // beats 800), and "en,zh" gives English.
    if (language && quality > best_quality) {
      best = *language;
      best_quality = quality;
    }
  }
  return best;
}

std::string_view LanguageTag(PageLanguage language) { return language == PageLanguage::kChinese ? "zh-CN" : "en"; }

std::string PageIn(std::string_view page, PageLanguage language) {
  std::string out(page);
  constexpr std::string_view kEnglish = "<html lang=\"en\">";
  if (const auto at = out.find(kEnglish); at != std::string::npos) {
    out.replace(at, kEnglish.size(), "<html lang=\"" + std::string(LanguageTag(language)) + "\">");
  }
  return out;
}

}  // namespace vellbrook::server::admin
