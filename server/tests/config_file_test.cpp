// The config file, its precedence against the command line, and what the option table
// generates: the packaged config and the README's table.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/command_line.h"
#include "config/options.h"

namespace vellbrook::server {
namespace {

using ::testing::HasSubstr;

// A scratch folder of files, removed at the end.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vellbrook-config-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

// Each option's value as the table shows it, so configs compare as a whole.
std::vector<std::vector<std::string>> Shown(const Config& config) {
  std::vector<std::vector<std::string>> out;
  for (const auto& option : Options()) out.push_back(option.show(config));
  return out;
}

TEST_F(ConfigFileTest, FileSetsOptionsAndTheCommandLineOverridesIt) {
  const auto path = Write("server.conf", R"(# comment
listen = ["127.0.0.1:7000", "[::1]:7001"]
ports = "2000-3000"
allow = ["192.168.0.0/16"]
max-mappings-per-client = 7
log-level = "debug"
)");
  const auto from_file = ParseCommandLine({"--config", path});
  ASSERT_TRUE(std::holds_alternative<Config>(from_file));
  const auto& c = std::get<Config>(from_file);
  ASSERT_EQ(c.listen.size(), 2u);
  EXPECT_EQ(c.listen[1], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 7001));
  EXPECT_EQ(c.ports_low, 2000);
  EXPECT_EQ(c.ports_high, 3000);
  ASSERT_EQ(c.allow.size(), 1u);
  EXPECT_EQ(c.max_mappings_per_client, 7u);
  EXPECT_EQ(c.log_level, LogLevel::kDebug);
  EXPECT_EQ(c.max_mappings, Config{}.max_mappings);  // not in the file: the default

  // A list on the command line replaces the file's list; a single value replaces its value.
  const auto overridden = ParseCommandLine(
      {"--allow", "10.0.0.0/8", "--config=" + path, "--allow", "127.0.0.1", "--ports", "5000"});
  ASSERT_TRUE(std::holds_alternative<Config>(overridden));
  const auto& o = std::get<Config>(overridden);
  ASSERT_EQ(o.allow.size(), 2u);
  EXPECT_TRUE(o.allow[0].Contains(asio::ip::make_address("10.1.1.1")));
  EXPECT_FALSE(o.allow[0].Contains(asio::ip::make_address("192.168.1.1")));
  EXPECT_EQ(o.ports_low, 5000);
  EXPECT_EQ(o.ports_high, 5000);
  EXPECT_EQ(o.max_mappings_per_client, 7u);
}

TEST_F(ConfigFileTest, ErrorsNameTheFileTheLineAndTheKey) {
  struct {
    const char* text;
    const char* error;  // after "PATH:"
  } const cases[] = {
      {"ports = \"1-2\"\nmax-mapings = 4\n", "2: max-mapings: unknown key"},
      {"max-mappings = \"4\"\n", "1: max-mappings: expects an integer"},
      {"\n\nports = 2000\n", "3: ports: expects a string"},
      {"allow = \"10.0.0.0/8\"\n", "1: allow: expects a list of strings"},
      {"allow = [\"10.0.0.0/8\", 7]\n", "1: allow: expects a list of strings"},
      {"# fine\nports = \"3000-2000\"\n", "2: ports: expects LOW-HIGH within 1-65535"},
      {"max-mappings = 0\n", "1: max-mappings: expects a number from 1 to 1000000"},
      {"max-mappings = -5\n", "1: max-mappings: expects a number from 1 to 1000000"},
      {"listen = [\"127.0.0.1\"]\n", "1: listen: expects ADDRESS:PORT"},
      {"log-level = \"loud\"\n", "1: log-level: expects error, warning, info or debug"},
      {"keepalive = 2\n", "1: keepalive: expects seconds from 3 to 86400"},
      {"[server]\nports = \"1-2\"\n", "1: server: unknown key"},
      {"ports = \"1-2\"\nports = \"3-4\"\n", "2:"},  // a key twice
      {"max-mappings = 4\nports = = 3\n", "2:"},     // not TOML
      {"ports = \"1-2\"\nmax-mappings = 1.5\n", "2: max-mappings: expects an integer"},
  };
  for (const auto& c : cases) {
    const auto path = Write("bad.conf", c.text);
    const auto parsed = ParseCommandLine({"--config", path});
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.text;
    EXPECT_THAT(std::get<UsageError>(parsed).message, HasSubstr(path + ":" + c.error)) << c.text;
  }
}

// toml11 recurses once per level and spends the square of a dotted key's length, so a hostile
// file could crash the server or stall it; such files are refused before they are parsed,
// with the line where the limit was passed.
TEST_F(ConfigFileTest, DeepOrHugeFilesAreRefusedBeforeParsing) {
  const std::string deep_array = "ports = \"1-2\"\nallow = " + std::string(10000, '[') + std::string(10000, ']');
  std::string deep_table = "\n\nallow = ";
  for (int i = 0; i < 10000; ++i) deep_table += "{a=";
  deep_table += "1" + std::string(10000, '}');
  std::string dotted_key = "a";
  for (int i = 0; i < 10000; ++i) dotted_key += ".a";
  std::string huge;  // lines of 64 bytes: the first byte too many is on line kConfigFileMax / 64 + 1
  while (huge.size() <= kConfigFileMax) huge += "#" + std::string(62, '-') + "\n";
  struct {
    std::string text;
    std::string error;  // after "PATH:"
  } const cases[] = {
      {deep_array, "2: nested more than 8 levels deep"},
      {deep_table, "3: nested more than 8 levels deep"},
      {dotted_key + " = 1\n", "1: more than 16 dots in one line"},
      {"[" + dotted_key + "]\n", "1: more than 16 dots in one line"},
      {huge, std::to_string(kConfigFileMax / 64 + 1) + ": the file is longer than 256 KiB"},
  };
  for (const auto& c : cases) {
    const auto path = Write("hostile.conf", c.text);
    const auto parsed = ParseCommandLine({"--config", path});
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.error;
    EXPECT_THAT(std::get<UsageError>(parsed).message, HasSubstr(path + ":" + c.error));
  }
  // Brackets, braces and dots in strings and comments are text, not nesting.
  const auto quoted = Write("quoted.conf", "# [[[[[[[[[[ {{{{{{{{{ ..................\n"
                                           "allow = [\"10.0.0.0/8\", # ]]]]]]]]]]]]]]]]\n"
                                           "  '192.168.0.0/16', \"\"\"127.0.0.0/8\"\"\"]  # ..............\n"
                                           "ports = \"2000-3000\" # [[[[[[[[[[[[[[\n");
  const auto fine = ParseCommandLine({"--config", quoted});
  ASSERT_TRUE(std::holds_alternative<Config>(fine)) << std::get<UsageError>(fine).message;
  EXPECT_EQ(std::get<Config>(fine).allow.size(), 3u);
}

TEST_F(ConfigFileTest, AFileNamedButMissingIsAnErrorTheDefaultPathAbsentIsNot) {
  const auto missing = (dir_ / "absent.conf").string();
  const auto named = ParseCommandLine({"--config", missing});
  ASSERT_TRUE(std::holds_alternative<UsageError>(named));
  EXPECT_THAT(std::get<UsageError>(named).message, HasSubstr(missing));

  const auto directory = ParseCommandLine({"--config", dir_.string()});
  ASSERT_TRUE(std::holds_alternative<UsageError>(directory));
  EXPECT_THAT(std::get<UsageError>(directory).message, HasSubstr(dir_.string()));

  EXPECT_TRUE(std::holds_alternative<Config>(ParseCommandLine({}, missing)));

  const auto present = Write("default.conf", "max-mappings = 9\n");
  const auto by_default = ParseCommandLine({}, present);
  ASSERT_TRUE(std::holds_alternative<Config>(by_default));
  EXPECT_EQ(std::get<Config>(by_default).max_mappings, 9u);
  // --config names another file: the default one is not read at all.
  const auto other = Write("other.conf", "max-mappings-per-client = 2\n");
  const auto chosen = ParseCommandLine({"--config", other}, present);
  ASSERT_TRUE(std::holds_alternative<Config>(chosen));
  EXPECT_EQ(std::get<Config>(chosen).max_mappings, Config{}.max_mappings);
  EXPECT_EQ(std::get<Config>(chosen).max_mappings_per_client, 2u);
}

TEST_F(ConfigFileTest, ReadingAgainOverABrokenFileKeepsTheOldSettings) {
  Config config;
  ASSERT_EQ(ReadConfigFile(Write("a.conf", "max-mappings = 9\n"), config), "");
  // The first key is good, the second bad: nothing of the file is taken.
  EXPECT_NE(ReadConfigFile(Write("b.conf", "max-mappings = 3\nports = 1\n"), config), "");
  EXPECT_EQ(config.max_mappings, 9u);
}

TEST_F(ConfigFileTest, ThePackagedConfigUncommentedGivesTheDefaults) {
  const std::string text = DefaultConfigFileText();
  // Every option is in it, commented out.
  for (const auto& option : Options()) {
    EXPECT_THAT(text, HasSubstr("\n#" + std::string(option.name) + " = ")) << option.name;
  }
  Config as_packaged;
  ASSERT_EQ(ReadConfigFile(Write("packaged.conf", text), as_packaged), "");
  EXPECT_EQ(Shown(as_packaged), Shown(Config{}));

  std::istringstream lines(text);
  std::string uncommented, line;
  while (std::getline(lines, line)) {
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') line.erase(0, 1);
    uncommented += line + "\n";
  }
  Config explicit_defaults;
  explicit_defaults.max_mappings = 1;  // overwritten by the file
  ASSERT_EQ(ReadConfigFile(Write("uncommented.conf", uncommented), explicit_defaults), "");
  EXPECT_EQ(Shown(explicit_defaults), Shown(Config{}));
}

TEST(OptionTable, EachOptionsShownDefaultParsesBackToItself) {
  for (const auto& option : Options()) {
    Config config;
    ASSERT_EQ(option.apply(config, option.show(Config{})), "") << option.name;
    EXPECT_EQ(option.show(config), option.show(Config{})) << option.name;
    // Every option is on the command line and in --help.
    EXPECT_THAT(HelpText(), HasSubstr("--" + std::string(option.name) + " ")) << option.name;
  }
}

TEST(OptionTable, ServerReadmeHoldsTheGeneratedTables) {
  std::ifstream in(VELLBROOK_SERVER_README, std::ios::binary);
  std::stringstream readme;
  readme << in.rdbuf();
  for (const auto& part : ReadmeParts()) {
    const auto table = PartIn(readme.str(), part);
    ASSERT_TRUE(table) << VELLBROOK_SERVER_README << " lacks the markers " << part.begin;
    EXPECT_EQ(*table, part.text()) << "a generated table of server/README.md is out of date; run\n"
                                      "  build/native/server/vellbrook-option-docs update-readme server/README.md";
  }
}

TEST(OptionTable, EveryLimitAndEveryRestartIsInTheTexts) {
  const std::string limits = LimitsMarkdown();
  for (const auto& option : Options()) {
    const std::string dashed = "--" + std::string(option.name);
    if (!option.when_reached.empty()) {
      EXPECT_THAT(limits, HasSubstr("| `" + dashed + "` |")) << option.name;
    }
    if (option.reload == Reload::kRestart) {
      EXPECT_THAT(RestartOptionsText(), HasSubstr(dashed)) << option.name;
    }
  }
  // The settings that keep the forwarding as it is cannot change on reload.
  for (const char* name : {"listen", "forward", "masquerade", "admin"}) {
    EXPECT_THAT(RestartOptionsText(), HasSubstr(std::string("--") + name)) << name;
  }
}

}  // namespace
}  // namespace vellbrook::server
