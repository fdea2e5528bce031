// The command line (CLI11) and the config file (toml11) of the server, read through the option
// table.
#include "config/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>
#include <toml.hpp>

#include "common/parse_number.h"
#include "common/translation.h"
#include "config/options.h"

namespace vellbrook::server {

namespace {

const OptionEntry* FindOption(std::string_view name) {
  for (const auto& option : Options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The values of one config key as the option takes them, or what is wrong with its type.
std::string KeyValues(const toml::value& value, ValueKind kind, std::vector<std::string>& out) {
  switch (kind) {
    case ValueKind::kText:
      if (!value.is_string()) return _("expects a string");
      out.push_back(value.as_string().str);
      return {};
    case ValueKind::kInteger:
      if (!value.is_integer()) return _("expects an integer");
      out.push_back(std::to_string(value.as_integer()));
      return {};
    case ValueKind::kTextList:
      if (!value.is_array()) return _("expects a list of strings, such as [\"a\", \"b\"]");
      for (const auto& item : value.as_array()) {
        if (!item.is_string()) return _("expects a list of strings, such as [\"a\", \"b\"]");
        out.push_back(item.as_string().str);
      }
      return {};
  }
  return "unknown kind";
}

// "LINE: what is wrong" for a text nested deeper than kConfigDepthMax (arrays, inline tables,
// table headers) or with a line of more than kConfigDotsPerLineMax dots outside strings and
// comments; empty when the text may be parsed. A text that is not TOML passes here and fails in
// the parser with its own message.
std::string ShapeError(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
  int depth = 0, dots = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kCode;
      continue;
    }
    const bool triple = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
    switch (in) {
      case In::kComment: break;
      case In::kBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n')
          ++i;
        else if (c == '"')
          in = In::kCode;
        break;
      case In::kLiteral:
        if (c == '\'') in = In::kCode;
        break;
      case In::kMultiBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n')
          ++i;
        else if (c == '"' && triple)
          in = In::kCode, i += 2;
        break;
      case In::kMultiLiteral:
        if (c == '\'' && triple) in = In::kCode, i += 2;
        break;
      case In::kCode:
        if (c == '#') {
          in = In::kComment;
        } else if (c == '"' || c == '\'') {
          in = triple ? (c == '"' ? In::kMultiBasic : In::kMultiLiteral) : (c == '"' ? In::kBasic : In::kLiteral);
          if (triple) i += 2;
        } else if (c == '[' || c == '{') {
          if (++depth > kConfigDepthMax) {
            return std::to_string(line) + ": " +
                   i18n::Format(_("nested more than %s levels deep"), std::to_string(kConfigDepthMax));
          }
        } else if (c == ']' || c == '}') {
          if (depth > 0) --depth;
        } else if (c == '.' && ++dots > kConfigDotsPerLineMax) {
          return std::to_string(line) + ": " +
                 i18n::Format(_("more than %s dots in one line (dotted keys)"), std::to_string(kConfigDotsPerLineMax));
        }
        break;
    }
  }
  return {};
}

}  // namespace

std::string ReadConfigFile(const std::string& path, Config& config) {
  std::error_code fs_error;
  if (std::filesystem::is_directory(path, fs_error)) return path + ": " + _("cannot read: is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const std::string why = std::strerror(errno);
    return path + ": " + i18n::Format(_("cannot read: %s"), why);
  }
  // Read one byte past the limit, so a longer file is known without reading it all.
  std::string text(kConfigFileMax + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    const std::string why = std::strerror(errno);
    return path + ": " + i18n::Format(_("cannot read: %s"), why);
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kConfigFileMax) {
    const auto line = 1 + std::count(text.begin(), text.begin() + kConfigFileMax, '\n');
    return path + ":" + std::to_string(line) + ": " +
           i18n::Format(_("the file is longer than %s KiB"), std::to_string(kConfigFileMax / 1024));
  }
  if (auto error = ShapeError(text); !error.empty()) return path + ":" + error;
  toml::value data;
  try {
    std::istringstream in(std::move(text));
    data = toml::parse(in, path);
  } catch (const toml::exception& e) {
    std::string what = e.what();
    if (what.rfind("[error] ", 0) == 0) what.erase(0, 8);
    return path + ":" + std::to_string(e.location().line()) + ": " + what;
  } catch (const std::exception& e) {
    return path + ": " + e.what();
  }
  // The keys in the order of the file, so that the first error reported is the first one there.
  std::multimap<std::uint_least32_t, std::pair<std::string, const toml::value*>> keys;
  for (const auto& [key, value] : data.as_table()) {
    keys.emplace(value.location().line(), std::pair{key, &value});
  }
  Config updated = config;
  for (const auto& [line, entry] : keys) {
    const auto& [key, value] = entry;
    const std::string where = path + ":" + std::to_string(line) + ": " + key + ": ";
    const OptionEntry* option = FindOption(key);
    if (!option) return where + _("unknown key");
    std::vector<std::string> values;
    if (auto error = KeyValues(*value, option->kind, values); !error.empty()) return where + error;
    if (values.empty() && option->kind != ValueKind::kTextList) return where + _("expects a value");
    if (auto error = option->apply(updated, values); !error.empty()) return where + error;
  }
  config = std::move(updated);
  return {};
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& default_config_path) {
  CLI::App app;
  app.set_help_flag();  // --help is ours: it comes from the option table
  app.allow_windows_style_options(false);
  bool help = false, version = false;
  std::string config_path;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("--config", config_path)->expected(1);
  const auto options = Options();
  std::vector<std::vector<std::string>> given(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    const bool list = options[i].kind == ValueKind::kTextList;
    app.add_option("--" + std::string(options[i].name), given[i])
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(list ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::TakeLast);
  }
  app.allow_extras();  // reported below, in the user's language
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    if (help) return ShowHelp{};
    const std::string what = e.what();
    return UsageError{i18n::Format(_("%s: expects a value"), what.substr(0, what.find(':')))};
  } catch (const CLI::ParseError& e) {
    if (help) return ShowHelp{};
    return UsageError{e.what()};
  }
  if (help) return ShowHelp{};
  if (const auto extra = app.remaining(); !extra.empty()) {
    // The first of them as it stands on the command line.
    const auto first = std::find_first_of(args.begin(), args.end(), extra.begin(), extra.end());
    return UsageError{
        i18n::Format(_("The following argument was not expected: %s"), first == args.end() ? extra.front() : *first)};
  }
  if (version) return ShowVersion{};

  Config config;
  std::error_code fs_error;
  if (config_path.empty() && !default_config_path.empty() && std::filesystem::exists(default_config_path, fs_error)) {
    config_path = default_config_path;
  }
  if (!config_path.empty()) {
    if (auto error = ReadConfigFile(config_path, config); !error.empty()) {
      return UsageError{error, true};
    }
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (given[i].empty()) continue;
    if (auto error = options[i].apply(config, given[i]); !error.empty()) {
      return UsageError{"--" + std::string(options[i].name) + ": " + error};
    }
  }
  return config;
}

}  // namespace vellbrook::server
