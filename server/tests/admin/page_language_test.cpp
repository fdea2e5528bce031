// The status page's language from Accept-Language, and the page marked with it.
#include <gtest/gtest.h>

#include "admin/page_language.h"

namespace vellbrook::server::admin {
namespace {

constexpr auto kEn = PageLanguage::kEnglish;
constexpr auto kZh = PageLanguage::kChinese;

TEST(PageLanguage, FromAcceptLanguage) {
  struct {
    const char* header;
    PageLanguage language;
  } const cases[] = {
      {"", kEn},
      {"zh-CN,zh;q=0.9,en;q=0.8", kZh},     // a Chinese browser
      {"en-US,en;q=0.9,zh-CN;q=0.8", kEn},  // an English one that reads Chinese too
      {"en;q=0.5, zh;q=0.6", kZh},          // q-values, not order
      {"zh;q=0.5, en;q=0.6", kEn},
      {"en;q=0.9,zh;q=0.9", kEn},  // a tie: the earlier one
      {"zh;q=0.9,en;q=0.9", kZh},
      {"zh;q=0", kEn},  // refused
      {"zh-CN;q=0, en;q=0", kEn},
      {"fr-FR,fr;q=0.9", kEn},           // nothing we have
      {"fr,de;q=0.9,zh-CN;q=0.5", kZh},  // Chinese is asked for, English is not
      {"fr,*;q=0.5,zh;q=0.4", kEn},      // anything (English) before Chinese
      {"ZH-cn", kZh},
      {"zh-TW", kZh},
      {"zh-Hans-CN ; q=0.7 , en ; q=0.6", kZh},
      {"zh;Q=1.000", kZh},
      {"zhx,en;q=0.1", kEn},       // not zh
      {"zh;q=1.5,en;q=0.1", kEn},  // a broken q: the entry is passed over
      {"zh;q=abc", kEn},
      {"zh;q=0.12345", kEn},
      {"zh;level=1", kEn},
      {",,;,zh-CN", kZh},
  };
  for (const auto& c : cases) EXPECT_EQ(ChoosePageLanguage(c.header), c.language) << c.header;
}

TEST(PageLanguage, ThePageCarriesItsLanguage) {
  const std::string page = "<!doctype html>\n<html lang=\"en\">\n<body></body></html>\n";
  EXPECT_EQ(PageIn(page, kZh), "<!doctype html>\n<html lang=\"zh-CN\">\n<body></body></html>\n");
  EXPECT_EQ(PageIn(page, kEn), page);
  EXPECT_EQ(LanguageTag(kZh), "zh-CN");
  EXPECT_EQ(LanguageTag(kEn), "en");
}

}  // namespace
}  // namespace vellbrook::server::admin
