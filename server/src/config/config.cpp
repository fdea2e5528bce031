// Address rules, the command line (CLI11) and the config file (toml11) of the server.
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <CLI/CLI.hpp>
#include <toml.hpp>

#include "common/translation.h"
#include "config/options.h"

namespace vellbrook::server {

std::optional<asio::ip::address> ParseAddress(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

asio::ip::address AddressBlock(const asio::ip::address& raw, unsigned v6_prefix) {
  const auto address = Unmapped(raw);
  if (address.is_v4()) return address;
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (v6_prefix >= first_bit + 8) continue;
    const unsigned keep = v6_prefix > first_bit ? v6_prefix - first_bit : 0;
    bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> keep));
  }
  return asio::ip::address_v6(bytes);
}

std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port) {
  const auto a = Unmapped(address);
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

bool Cidr::Contains(const asio::ip::address& raw) const {
  const auto address = Unmapped(raw);
  if (address.is_v4() != network.is_v4()) return false;
  if (address.is_v4()) {
    const auto mask = prefix_length == 0 ? 0u : ~0u << (32 - prefix_length);
    return (address.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = network.to_v6().to_bytes();
  unsigned bits = prefix_length;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<Cidr> ParseCidr(const std::string& text) {
  const auto slash = text.find('/');
  auto address = ParseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned max_length = address->is_v4() ? 32 : 128;
  unsigned length = max_length;
  if (slash != std::string::npos) {
    auto parsed = ParseNumber<unsigned>(std::string_view(text).substr(slash + 1), 0, max_length);
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  // ::ffff:a.b.c.d/N is the IPv4 block a.b.c.d/(N-96), since addresses are matched unmapped.
  if (address->is_v6() && address->to_v6().is_v4_mapped() && length >= 96) {
    return Cidr{Unmapped(*address), length - 96};
  }
  return Cidr{*address, length};
}

std::vector<Cidr> DefaultAllowList() {
  std::vector<Cidr> list;
  for (const char* block : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                            "::1/128", "fc00::/7"}) {
    list.push_back(*ParseCidr(block));
  }
  return list;
}

std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, colon);
  // A bare IPv6 address has colons of its own and needs brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') return std::nullopt;
  auto address = ParseAddress(host);
  auto port = ParseNumber<std::uint16_t>(std::string_view(text).substr(colon + 1), 0, 65535);
  if (!address || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *port);
}

const std::vector<asio::ip::tcp::endpoint>& DefaultControlEndpoints() {
  static const std::vector<asio::ip::tcp::endpoint> endpoints = {
      {asio::ip::address_v4::any(), kDefaultControlPort},
      {asio::ip::address_v6::any(), kDefaultControlPort},
  };
  return endpoints;
}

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

}  // namespace

std::string ReadConfigFile(const std::string& path, Config& config) {
  std::error_code fs_error;
  if (std::filesystem::is_directory(path, fs_error)) return path + ": " + _("cannot read: is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const std::string why = std::strerror(errno);
    return path + ": " + i18n::Format(_("cannot read: %s"), why);
  }
  toml::value data;
  try {
    data = toml::parse(file, path);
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

CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::string& default_config_path) {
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
        ->multi_option_policy(list ? CLI::MultiOptionPolicy::TakeAll
                                   : CLI::MultiOptionPolicy::TakeLast);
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
    return UsageError{i18n::Format(_("The following argument was not expected: %s"),
                                   first == args.end() ? extra.front() : *first)};
  }
  if (version) return ShowVersion{};

  Config config;
  std::error_code fs_error;
  if (config_path.empty() && !default_config_path.empty() &&
      std::filesystem::exists(default_config_path, fs_error)) {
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
