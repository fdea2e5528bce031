// The programs' terminal texts in the user's language: vellbrook-server's and vellbrook-map's
// --help, usage and config errors and vellbrook-map's refusals, run as a person would under a
// Chinese locale, a C locale and locales whose character set has no Chinese; the log staying
// English; and the pieces on their own (the catalogue, the codeset rule, the wrapping, the
// refusal texts).
#include <iconv.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "common/translation.h"
#include "config/options.h"
#include "refusal_text.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

// The environment a person's terminal would give, on top of none of the caller's locale.
const std::vector<std::string> kChinese = {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN"};
// The English runs use this set, so LANGUAGE=zh_CN stays in place and only LANG decides. The
// expected texts are English even though LANGUAGE still asks for Chinese.
const std::vector<std::string> kC = {"LANG=C", "LANGUAGE=zh_CN"};  // LANGUAGE alone is not enough
// Only used when the zh_CN.GB18030 locale is installed. Chinese output is then expected in GB18030
// bytes rather than UTF-8.
const std::vector<std::string> kChineseGb18030 = {"LANG=zh_CN.GB18030", "LANGUAGE=zh_CN"};
// A character set with no Chinese in it; the program is expected to fall back to English here.
const std::vector<std::string> kLatin1 = {"LANG=en_US.ISO-8859-1", "LANGUAGE=zh_CN"};

// newlocale returns null when the named locale is not installed. The handle is freed at once
// because only whether it could be made matters.
bool LocaleExists(const std::string& name) {
  locale_t l = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

// Everything the program prints (stdout and stderr) until it exits, and its status.
struct Outcome {
  std::string output;
  // -1 until the child's real exit status is filled in by RunWith.
  int status = -1;
};
// The three LC_* variables are unset because each would override LANG, which would let the
// caller's own locale leak into the run. env then applies the given assignments and runs the
// program with its arguments.
Outcome RunWith(const std::vector<std::string>& environment, const std::string& program,
                const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "-u", "LC_CTYPE"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  // with_stderr=true merges stderr into the captured text, so usage and error messages appear in
  // output alongside stdout.
  auto [output, status] = ChildProcess(command, /*with_stderr=*/true).Finish();
  return {output, status};
}

// Converts expected UTF-8 text into another codeset so it can be compared byte for byte with a
// program's output under that locale.
std::string ToCodeset(const std::string& utf8, const char* codeset) {
  iconv_t cd = iconv_open(codeset, "UTF-8");
  // Four output bytes per input byte leaves room for the whole conversion in a single iconv call.
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* to = out.data();
  std::size_t in_left = utf8.size(), out_left = out.size();
  const bool ok = iconv(cd, &in, &in_left, &to, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  // out_left counts the bytes iconv did not write, so this trims the buffer to exactly the
  // converted text.
  out.resize(out.size() - out_left);
  // On a failed conversion a marker string is returned, so a HasSubstr check against it fails
  // instead of matching a partial prefix.
  return ok ? out : "<not convertible>";
}

class Language : public testing::Test {
 protected:
  void SetUp() override {
    if (!LocaleExists("zh_CN.UTF-8")) {
      // Skipping rather than failing, since every Chinese expectation below needs this locale to
      // exist.
      GTEST_SKIP() << "the zh_CN.UTF-8 locale is missing (tools/setup.sh generates it)";
    }
  }
};

TEST_F(Language, HelpUsageAndConfigErrorsInChineseAndEnglish) {
  const std::string missing_config = "/nonexistent/vellbrook-server.conf";
  struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    // The exit status expected in both languages: 0 for --help, 2 for usage and config errors.
    int status;
    std::string chinese;
    std::string english;
  } const cases[] = {
      {"server --help",
       VELLBROOK_SERVER_EXE,
       {"--help"},
       0,
       "用法：vellbrook-server [选项]...\n端口映射服务器。",
       "Usage: vellbrook-server [OPTION]...\nPort-mapping server."},
      {"server option help",
       VELLBROOK_SERVER_EXE,
       {"--help"},
       0,
       "  --ports LOW-HIGH              允许映射的端口（默认 1024-65535）\n",
       "  --ports LOW-HIGH              ports that may be mapped (default 1024-65535)\n"},
      {"server bad value",
       VELLBROOK_SERVER_EXE,
       {"--ports", "9-1"},
       2,
       "vellbrook-server: --ports: 应为 1-65535 范围内的 LOW-HIGH\n"
       "请执行“vellbrook-server --help”查看用法。\n",
       "vellbrook-server: --ports: expects LOW-HIGH within 1-65535\n"
       "Try 'vellbrook-server --help'.\n"},
      {"server unknown option",
       VELLBROOK_SERVER_EXE,
       {"--config", "/dev/null", "--bogus"},
       2,
       "vellbrook-server: 多余的参数或未知的选项：--bogus\n",
       "vellbrook-server: The following argument was not expected: --bogus\n"},
      {"server missing value",
       VELLBROOK_SERVER_EXE,
       {"--config", "/dev/null", "--listen"},
       2,
       "vellbrook-server: --listen：缺少值\n",
       "vellbrook-server: --listen: expects a value\n"},
      {"server config file",
       VELLBROOK_SERVER_EXE,
       {"--config", missing_config},
       2,
       "vellbrook-server: " + missing_config + ": 无法读取：",
       "vellbrook-server: " + missing_config + ": cannot read: "},
      {"map --help",
       VELLBROOK_MAP_EXE,
       {"--help"},
       0,
       "用法：vellbrook-map SERVER[:PORT] LOCAL MAPPED\n",
       "Usage: vellbrook-map SERVER[:PORT] LOCAL MAPPED\n"},
      {"map bad address",
       VELLBROOK_MAP_EXE,
       {"127.0.0.1:99999", "1381", "1381"},
       2,
       "vellbrook-map: 服务器地址无效\n用法：",
       "vellbrook-map: bad server address\nUsage: "},
      {"map admin usage",
       VELLBROOK_MAP_EXE,
       {"close", "0"},
       2,
       "vellbrook-map: MAPPED_PORT 必须是 1 到 65535 之间的端口\n",
       "vellbrook-map: MAPPED_PORT must be a port from 1 to 65535\n"},
  };
  // Each case runs twice, once under kChinese and once under kC, and checks that the status is the
  // same both times.
  for (const auto& c : cases) {
    const Outcome chinese = RunWith(kChinese, c.program, c.args);
    EXPECT_EQ(chinese.status, c.status) << c.what;
    EXPECT_THAT(chinese.output, HasSubstr(c.chinese)) << c.what;
    const Outcome english = RunWith(kC, c.program, c.args);
    EXPECT_EQ(english.status, c.status) << c.what;
    EXPECT_THAT(english.output, HasSubstr(c.english)) << c.what;
    // Guards against Chinese text leaking into the C-locale run even when the English substring is
    // also present.
    EXPECT_THAT(english.output, Not(HasSubstr("用法"))) << c.what;
  }
}

TEST_F(Language, RefusalsPrintedByVellbrookMap) {
  // A real server runs in this process, so vellbrook-map's refusals come from the server's actual
  // replies.
  ServerThread server(TestConfig());
  const std::string control = "127.0.0.1:" + std::to_string(server.Control().port());
  struct {
    std::vector<std::string> args;
    std::string chinese;
    std::string english;
  } const cases[] = {
      {{control, "1381", "80"},
       "vellbrook-map: 服务器拒绝了映射：服务器不允许映射该端口（ERROR port not allowed）\n",
       "ERROR port not allowed\n"},
      {{control, "abc", "1381"},
       "vellbrook-map: 服务器拒绝了映射：请求格式不正确（ERROR malformed request）\n",
       "ERROR malformed request\n"},
      {{"127.0.0.1:" + std::to_string(FreePort()), "1381", "1381"},
       "vellbrook-map: 无法连接到 127.0.0.1 的端口 ",
       "vellbrook-map: cannot connect to 127.0.0.1 port "},
  };
  for (const auto& c : cases) {
    const Outcome chinese = RunWith(kChinese, VELLBROOK_MAP_EXE, c.args);
    // The expected status is worked out from the arguments. Case 1 (1381, 80) and case 2 (abc,
    // 1381) are server refusals and expect 4. Only case 3 (1381, 1381), which targets an unused
    // port, is a connection failure and expects 3.
    EXPECT_EQ(chinese.status, c.args[1] == "1381" && c.args[2] == "1381" ? 3 : 4) << c.args[2];
    EXPECT_THAT(chinese.output, HasSubstr(c.chinese));
    const Outcome english = RunWith(kC, VELLBROOK_MAP_EXE, c.args);
    // In the C locale a refusal starts with the server's ERROR line exactly as sent, with no
    // program-name prefix. The connection failure starts with "vellbrook-map: cannot connect".
    EXPECT_THAT(english.output, testing::StartsWith(c.english));
  }
}

// gettext converts to the locale's character set; one without Chinese gets English, never
// question marks.
TEST_F(Language, OtherCharacterSets) {
  // Port 99999 is out of range, so vellbrook-map rejects the address before any network use. That
  // keeps these runs independent of a server.
  const std::vector<std::string> args = {"127.0.0.1:99999", "1381", "1381"};
  if (LocaleExists("zh_CN.GB18030")) {
    const Outcome run = RunWith(kChineseGb18030, VELLBROOK_MAP_EXE, args);
    // The expected Chinese is converted to GB18030, because output under this locale is compared
    // as raw bytes.
    EXPECT_THAT(run.output, HasSubstr(ToCodeset("vellbrook-map: 服务器地址无效\n", "GB18030")));
  } else {
    // A missing optional locale is reported on stdout instead of failing the test.
    std::cout << "not checked: no zh_CN.GB18030 locale (tools/setup.sh generates it)\n";
  }
  if (LocaleExists("en_US.ISO-8859-1")) {
    const Outcome run = RunWith(kLatin1, VELLBROOK_MAP_EXE, args);
    EXPECT_THAT(run.output, testing::StartsWith("vellbrook-map: bad server address\nUsage: "));
  } else {
    std::cout << "not checked: no en_US.ISO-8859-1 locale (tools/setup.sh generates it)\n";
  }
  // LANG names a locale that is not expected to exist, yet the first line must still be the
  // English message.
  const Outcome missing = RunWith({"LANG=xx_YY.UTF-8", "LANGUAGE=zh_CN"}, VELLBROOK_MAP_EXE, args);
  EXPECT_THAT(missing.output, testing::StartsWith("vellbrook-map: bad server address\n"));
}

TEST_F(Language, TheLogStaysEnglishUnderAChineseLocale) {
  const TempConfigFile config("vellbrook-language");
  // The info level is needed so that the "listening" line, which the test waits for, is logged.
  config.Write("log-level = \"info\"\n");
  // Only LC_ALL is removed here, and the Chinese settings are added. That way only the server's
  // choice of log language is under test.
  std::vector<std::string> command = {"/usr/bin/env", "-u", "LC_ALL"};
  command.insert(command.end(), kChinese.begin(), kChinese.end());
  // Port 0 lets the system pick a free port, and admin is off, so the only expected output is the
  // log.
  command.insert(command.end(), {VELLBROOK_SERVER_EXE, "--config", config.Path(), "--listen", "127.0.0.1:0",
                                 "--map-bind", "127.0.0.1", "--admin", "off"});
  ChildProcess server(command, /*with_stderr=*/true);
  // ASSERT stops the test if the server never comes up, so no signals are sent to a server that
  // failed to start.
  ASSERT_THAT(server.ReadLineMatching("^listening "), testing::StartsWith("listening 127.0.0.1:"));
  config.Write("ports = 5\n");
  server.Signal(SIGHUP);
  EXPECT_THAT(
      server.ReadLineMatching("reload failed"),
      HasSubstr("reload failed, the settings stay as they were: " + config.Path() + ":1: ports: expects a string"));
  server.Signal(SIGTERM);
  // SIGTERM is expected to end the server cleanly with status 0.
  EXPECT_EQ(server.Wait(), 0);
}

// The pieces in this process, with the build tree's catalogue.
class InChinese : public Language {
 protected:
  void SetUp() override {
    Language::SetUp();
    // If the base SetUp skipped the test, the environment is left untouched.
    if (IsSkipped()) return;
    setenv("LANG", "zh_CN.UTF-8", 1);
    setenv("LANGUAGE", "zh_CN", 1);
    unsetenv("LC_ALL");
    // Re-initialising after changing the environment makes _() in this process use the Chinese
    // catalogue from the build tree.
    i18n::InitTranslation(VELLBROOK_LOCALE_BUILD_DIR);
  }
  void TearDown() override {
    // LANG=C with LANGUAGE still zh_CN gives English, as kC shows. Re-initialising keeps later
    // tests in this process from seeing Chinese.
    setenv("LANG", "C", 1);
    i18n::InitTranslation(VELLBROOK_LOCALE_BUILD_DIR);
  }
};

TEST_F(InChinese, EveryOptionOfTheTableHasATranslation) {
  for (const auto& option : Options()) {
    const std::string meaning(option.meaning);
    // _() returns its argument unchanged when no translation exists, so an unchanged text means
    // the option's meaning lacks a Chinese entry.
    EXPECT_STRNE(_(meaning.c_str()), meaning.c_str()) << option.name;
  }
  {
    const i18n::EnglishOnly for_the_log;
    EXPECT_STREQ(_("expects a string"), "expects a string");
  }
  EXPECT_STREQ(_("expects a string"), "应为字符串");
}

TEST_F(InChinese, RefusalTexts) {
  struct {
    const char* line;
    const char* shown;
  } const cases[] = {
      {"ERROR port in use", "vellbrook-map: 服务器拒绝了映射：该端口在服务器上已被占用（ERROR port in use）"},
      {"ERROR client not allowed",
       "vellbrook-map: 服务器拒绝了映射：本机的地址不允许在该服务器上映射端口（ERROR client not allowed）"},
      {"ERROR too many mappings",
       "vellbrook-map: 服务器拒绝了映射：服务器上的映射已达上限（总数或本机地址的数量）（ERROR too many mappings）"},
      {"ERROR mapping would loop",
       "vellbrook-map: 服务器拒绝了映射：该映射会绕回服务器自身（ERROR mapping would loop）"},
      {"ERROR request timed out", "vellbrook-map: 服务器拒绝了映射：请求超时（ERROR request timed out）"},
      {"ERROR cannot listen on the port (Permission denied)",
       "vellbrook-map: 服务器拒绝了映射：服务器无法在该端口上监听（Permission denied）"
       "（ERROR cannot listen on the port (Permission denied)）"},
      {"ERROR cannot map the port (File exists)", "vellbrook-map: 服务器拒绝了映射：服务器无法映射该端口（File exists）"
                                                  "（ERROR cannot map the port (File exists)）"},
      {"ERROR something new", "vellbrook-map: 服务器拒绝了映射（ERROR something new）"},
      {"ERROR cannot listen on the port", "vellbrook-map: 服务器拒绝了映射（ERROR cannot listen on the port）"},
  };
  // A known ERROR line gets its own Chinese text, and a parenthesised system reason is carried
  // into it. An unknown line gets only the generic text. So does "cannot listen on the port"
  // without a reason.
  for (const auto& c : cases) EXPECT_EQ(map_client::RefusalText(c.line), c.shown);
}

// A plain TEST because it needs no locale: only the codeset name is judged, and an empty name
// counts as not showing Chinese.
TEST(Translation, CharacterSetsThatShowChinese) {
  struct {
    const char* codeset;
    bool shows;
  } const cases[] = {
      {"UTF-8", true},
      {"utf8", true},
      {"GB18030", true},
      {"GBK", true},
      {"GB2312", true},
      {"EUC-CN", true},
      {"ANSI_X3.4-1968", false},
      {"ISO-8859-1", false},
      {"ISO-8859-15", false},
      {"KOI8-R", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::CodesetShowsChinese(c.codeset), c.shows) << c.codeset;
}

TEST(Translation, EnglishWhenNotTranslating) {
  // This process runs in the C locale unless a test above switched it.
  i18n::InitTranslation(VELLBROOK_LOCALE_BUILD_DIR);
  EXPECT_EQ(map_client::RefusalText("ERROR port in use"), "ERROR port in use");
  EXPECT_EQ(map_client::RefusalText("ERROR something new"), "ERROR something new");
  // With no translation active, Format behaves like plain printf-style substitution.
  EXPECT_EQ(i18n::Format("%s and %s", "a", "b"), "a and b");
}

// Every case is consistent with each Chinese character taking two columns. At width 6, "允许映射的端口"
// splits into three-character lines, 3×2=6. A word longer than the width is kept whole on its own
// line, and empty text yields no lines.
TEST_F(InChinese, WrapsChineseBetweenCharactersAndEnglishAtBlanks) {
  struct {
    const char* text;
    std::size_t width;
    std::vector<std::string> lines;
  } const cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"a verylongword b", 4, {"a", "verylongword", "b"}},
      {"允许映射的端口", 6, {"允许映", "射的端", "口"}},
      // A closing mark stays with the character before it.
      {"端口，地址。", 6, {"端口，", "地址。"}},
      {"映射 IPv6 地址", 6, {"映射", "IPv6", "地址"}},
      {"默认 ::", 10, {"默认 ::"}},
      {"", 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::WrapForTerminal(c.text, c.width), c.lines) << c.text;
}

}  // namespace
}  // namespace vellbrook::server
