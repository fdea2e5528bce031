// The option table and what is generated from it: help, the README's table, the default config.
#include "config/options.h"

#include <sstream>

#include "common/translation.h"

namespace vellbrook::server {
namespace {

using Values = std::vector<std::string>;

// `unit` is a msgid such as "expects a number from %s to %s".
std::string RangeError(const char* unit, unsigned long long low, unsigned long long high) {
  return i18n::Format(_(unit), std::to_string(low), std::to_string(high));
}

// A count such as a quota: a whole number within [Low, High].
template <auto Member, std::size_t Low, std::size_t High>
std::string ApplyCount(Config& config, const Values& values) {
  auto n = ParseNumber<std::size_t>(values.front(), Low, High);
  if (!n) return RangeError(N_("expects a number from %s to %s"), Low, High);
  config.*Member = *n;
  return {};
}
template <auto Member>
Values ShowCount(const Config& config) {
  return {std::to_string(config.*Member)};
}

// A duration written as a whole number of Unit.
template <auto Member, typename Unit, unsigned Low, unsigned High>
std::string ApplyDuration(Config& config, const Values& values) {
  auto n = ParseNumber<unsigned>(values.front(), Low, High);
  if (!n) {
    return RangeError(std::is_same_v<Unit, std::chrono::milliseconds>
                          ? N_("expects milliseconds from %s to %s")
                          : N_("expects seconds from %s to %s"),
                      Low, High);
  }
  config.*Member = Unit(*n);
  return {};
}
template <auto Member, typename Unit>
Values ShowDuration(const Config& config) {
  return {std::to_string(std::chrono::duration_cast<Unit>(config.*Member).count())};
}

std::string ApplyListen(Config& config, const Values& values) {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& value : values) {
    auto endpoint = ParseEndpoint(value);
    if (!endpoint) {
      return i18n::Format(_("expects ADDRESS:PORT, IPv6 in brackets ([::1]:25565), not '%s'"), value);
    }
    endpoints.push_back(*endpoint);
  }
  config.listen = std::move(endpoints);
  return {};
}
Values ShowListen(const Config& config) {
  Values out;
  const auto& endpoints = config.listen.empty() ? DefaultControlEndpoints() : config.listen;
  for (const auto& e : endpoints) out.push_back(FormatEndpoint(e.address(), e.port()));
  return out;
}

std::string ApplyMapBind(Config& config, const Values& values) {
  auto address = ParseAddress(values.front());
  if (!address) return _("expects an IP address");
  config.map_bind = *address;
  return {};
}
Values ShowMapBind(const Config& config) { return {config.map_bind.to_string()}; }

std::string ApplyAllow(Config& config, const Values& values) {
  std::vector<Cidr> blocks;
  for (const auto& value : values) {
    auto block = ParseCidr(value);
    if (!block) {
      return i18n::Format(_("expects ADDRESS[/PREFIX], such as 192.168.1.0/24, not '%s'"), value);
    }
    blocks.push_back(*block);
  }
  config.allow = std::move(blocks);
  return {};
}
Values ShowAllow(const Config& config) {
  Values out;
  for (const auto& block : config.allow) {
    out.push_back(block.network.to_string() + "/" + std::to_string(block.prefix_length));
  }
  return out;
}

std::string ApplyPorts(Config& config, const Values& values) {
  const std::string_view text = values.front();
  const auto dash = text.find('-');
  auto low = ParseNumber<std::uint16_t>(text.substr(0, dash), 1, 65535);
  auto high = dash == std::string_view::npos
                  ? low
                  : ParseNumber<std::uint16_t>(text.substr(dash + 1), 1, 65535);
  if (!low || !high || *low > *high) return _("expects LOW-HIGH within 1-65535");
  config.ports_low = *low;
  config.ports_high = *high;
  return {};
}
Values ShowPorts(const Config& config) {
  return {std::to_string(config.ports_low) + "-" + std::to_string(config.ports_high)};
}

std::string ApplyLogLevel(Config& config, const Values& values) {
  auto level = ParseLogLevel(values.front());
  if (!level) return _("expects error, warning, info or debug");
  config.log_level = *level;
  return {};
}
Values ShowLogLevel(const Config& config) { return {std::string(LogLevelName(config.log_level))}; }

std::string ApplyIpv6Prefix(Config& config, const Values& values) {
  auto bits = ParseNumber<unsigned>(values.front(), 1, 128);
  if (!bits) return RangeError(N_("expects a prefix length from %s to %s"), 1, 128);
  config.ipv6_prefix = *bits;
  return {};
}
Values ShowIpv6Prefix(const Config& config) { return {std::to_string(config.ipv6_prefix)}; }

std::string ApplyExposeLoopback(Config& config, const Values& values) {
  if (values.front() != "yes" && values.front() != "no") return _("expects yes or no");
  config.expose_loopback = values.front() == "yes";
  return {};
}
Values ShowExposeLoopback(const Config& config) { return {config.expose_loopback ? "yes" : "no"}; }

// An option whose value is one of a few names.
template <typename Enum>
struct Choice {
  std::string_view name;
  Enum value;
};
constexpr Choice<ForwardMode> kForwardModes[] = {
    {"auto", ForwardMode::kAuto}, {"relay", ForwardMode::kRelay}, {"nat", ForwardMode::kNat}};
constexpr Choice<Masquerade> kMasquerades[] = {
    {"auto", Masquerade::kAuto}, {"always", Masquerade::kAlways}, {"never", Masquerade::kNever}};

template <auto Field, const auto& kChoices>
std::string ApplyChoice(Config& config, const Values& values) {
  std::string names;
  for (const auto& choice : kChoices) {
    if (values.front() == choice.name) {
      config.*Field = choice.value;
      return {};
    }
    names += names.empty() ? "" : ", ";
    names += choice.name;
  }
  return i18n::Format(_("expects %s"), names);
}
template <auto Field, const auto& kChoices>
Values ShowChoice(const Config& config) {
  for (const auto& choice : kChoices) {
    if (config.*Field == choice.value) return {std::string(choice.name)};
  }
  return {};
}

std::string ApplyAdmin(Config& config, const Values& values) {
  if (values.front() == "off") {
    config.admin.reset();
    return {};
  }
  auto endpoint = ParseEndpoint(values.front());
  if (!endpoint) return _("expects ADDRESS:PORT or off");
  if (!kHaveAdminEndpoint) return _("this build has no admin endpoint");
  config.admin = *endpoint;
  return {};
}
Values ShowAdmin(const Config& config) {
  return {config.admin ? FormatEndpoint(config.admin->address(), config.admin->port()) : "off"};
}

constexpr std::size_t kMaxCount = 1'000'000;

const OptionEntry kOptions[] = {
    {"listen", "ADDRESS:PORT", ValueKind::kTextList,
     "control listeners; IPv6 in brackets. Without IPv6 on the host the [::] default is skipped "
     "with a warning",
     ApplyListen, ShowListen},
    {"map-bind", "ADDRESS", ValueKind::kText,
     "where mapped ports listen (:: is every IPv6 and IPv4 address); read at start only",
     ApplyMapBind, ShowMapBind},
    {"allow", "ADDRESS[/PREFIX]", ValueKind::kTextList,
     "who may map; a given list replaces the default (loopback and private networks)", ApplyAllow,
     ShowAllow},
    {"ports", "LOW-HIGH", ValueKind::kText, "ports that may be mapped", ApplyPorts, ShowPorts},
    {"max-mappings-per-client", "N", ValueKind::kInteger, "mappings per client address",
     ApplyCount<&Config::max_mappings_per_client, 1, kMaxCount>,
     ShowCount<&Config::max_mappings_per_client>},
    {"max-mappings", "N", ValueKind::kInteger, "mappings in all",
     ApplyCount<&Config::max_mappings, 1, kMaxCount>, ShowCount<&Config::max_mappings>},
    {"max-connections-per-mapping", "N", ValueKind::kInteger,
     "relayed connections at once per mapping; more are closed on arrival",
     ApplyCount<&Config::max_connections_per_mapping, 1, kMaxCount>,
     ShowCount<&Config::max_connections_per_mapping>},
    {"max-connections-per-visitor", "N", ValueKind::kInteger,
     "of those, from one visitor address (IPv6: one ipv6-prefix block)",
     ApplyCount<&Config::max_connections_per_visitor, 1, kMaxCount>,
     ShowCount<&Config::max_connections_per_visitor>},
    {"max-pending", "N", ValueKind::kInteger,
     "control connections without a mapping yet; random early drop from N/2",
     ApplyCount<&Config::max_pending, 1, kMaxCount>, ShowCount<&Config::max_pending>},
    {"max-pending-per-source", "N", ValueKind::kInteger,
     "of those, from one address (IPv6: one ipv6-prefix block)",
     ApplyCount<&Config::max_pending_per_source, 1, kMaxCount>,
     ShowCount<&Config::max_pending_per_source>},
    {"ipv6-prefix", "BITS", ValueKind::kInteger,
     "IPv6 addresses count by this block in every per-address limit (128: each address alone)",
     ApplyIpv6Prefix, ShowIpv6Prefix},
    {"relay-idle-timeout", "SECONDS", ValueKind::kInteger,
     "a relayed connection with no data either way for this long is closed; 0 never",
     ApplyDuration<&Config::relay_idle_timeout, std::chrono::seconds, 0, 2'592'000>,
     ShowDuration<&Config::relay_idle_timeout, std::chrono::seconds>},
    {"expose-loopback", "yes/no", ValueKind::kText,
     "whether mappings asked for from this host (a loopback address or one of its own) also "
     "listen on map-bind, not only on loopback",
     ApplyExposeLoopback, ShowExposeLoopback},
    {"request-quiet", "MS", ValueKind::kInteger, "quiet time that ends a request",
     ApplyDuration<&Config::request_quiet, std::chrono::milliseconds, 1, 10'000>,
     ShowDuration<&Config::request_quiet, std::chrono::milliseconds>},
    {"request-deadline", "SECONDS", ValueKind::kInteger,
     "a client that sends no request is closed after this",
     ApplyDuration<&Config::request_deadline, std::chrono::seconds, 1, 3600>,
     ShowDuration<&Config::request_deadline, std::chrono::seconds>},
    {"keepalive", "SECONDS", ValueKind::kInteger,
     "a vanished client's mapping ends within about this time",
     ApplyDuration<&Config::keepalive, std::chrono::seconds, 3, 86'400>,
     ShowDuration<&Config::keepalive, std::chrono::seconds>},
    {"forward", "MODE", ValueKind::kText,
     "relay (this process relays), nat (the kernel forwards by destination NAT; Linux, "
     "CAP_NET_ADMIN, IPv4 forwarding on) or auto (nat where it can work)",
     ApplyChoice<&Config::forward, kForwardModes>, ShowChoice<&Config::forward, kForwardModes>},
    {"masquerade", "WHEN", ValueKind::kText,
     "nat mode: auto (only connections that would bypass the server: hairpin, LAN host), always "
     "or never",
     ApplyChoice<&Config::masquerade, kMasquerades>,
     ShowChoice<&Config::masquerade, kMasquerades>},
    {"log-level", "LEVEL", ValueKind::kText, "error, warning, info or debug", ApplyLogLevel,
     ShowLogLevel},
    {"admin", "ADDRESS:PORT", ValueKind::kText,
     "the admin endpoint over HTTP (status page, mappings as JSON, metrics), or off; an address "
     "other than loopback is warned about at start. Not in the Windows build",
     ApplyAdmin, ShowAdmin},
};

std::string Join(const Values& values, std::string_view before, std::string_view after,
                 std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += between;
    out += before;
    out += values[i];
    out += after;
  }
  return out;
}

// `text` cut into lines of at most `width` columns (a longer word gets a line of its own).
std::vector<std::string> WrapLines(std::string_view text, std::size_t width) {
  std::istringstream words{std::string(text)};
  std::vector<std::string> lines;
  std::string word;
  while (words >> word) {
    if (lines.empty() || lines.back().size() + 1 + word.size() > width) {
      lines.push_back(word);
    } else {
      lines.back() += " " + word;
    }
  }
  return lines;
}

std::string ConfigPathMeaning() {
  return "TOML file whose keys are the long option names (lists for repeatable options); the "
         "command line overrides it";
}

}  // namespace

std::span<const OptionEntry> Options() { return kOptions; }

std::string HelpText() {
  const Config defaults;
  std::ostringstream out;
  out << _("Usage: vellbrook-server [OPTION]...\n"
           "Port-mapping server. A client connects to a control port and sends LOCAL|MAPPED;\n"
           "the server then listens on MAPPED and relays each connection to port LOCAL of the\n"
           "client's own address, for as long as the control connection stays open.\n")
      << "\n";
  constexpr std::size_t kColumn = 32, kWidth = 79;
  auto row = [&](const std::string& option, const std::string& meaning) {
    std::string head = "  " + option;
    if (meaning.empty()) {
      out << head << "\n";
      return;
    }
    if (head.size() + 1 < kColumn) {
      head.resize(kColumn, ' ');
    } else {
      head += "\n" + std::string(kColumn, ' ');
    }
    out << head;
    const auto lines = i18n::WrapForTerminal(meaning, kWidth - kColumn);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out << (i > 0 ? std::string(kColumn, ' ') : "") << lines[i] << "\n";
    }
  };
  const std::string config_default(kDefaultConfigPath);
  row("--config PATH", config_default.empty()
                           ? std::string(_(ConfigPathMeaning().c_str()))
                           : i18n::Format(_("%s (default %s when it exists)"),
                                          _(ConfigPathMeaning().c_str()), config_default));
  for (const auto& option : kOptions) {
    const bool list = option.kind == ValueKind::kTextList;
    const std::string meaning(option.meaning);
    const std::string default_value = Join(option.show(defaults), "", "", " ");
    row("--" + std::string(option.name) + " " + std::string(option.value_name),
        i18n::Format(list ? _("%s (repeatable; default %s)") : _("%s (default %s)"),
                     _(meaning.c_str()), default_value));
  }
  row("--help, --version", "");
  out << "\n"
      << _("Each bound control address is printed on stdout as \"listening ADDRESS:PORT\".\n"
           "SIGHUP reads the config file again (a changed --listen needs a restart).\n"
           "SIGINT or SIGTERM closes every mapping and exits with status 0. Status 1: the\n"
           "server could not start; 2: a usage or config file error.\n");
  return out.str();
}

std::string OptionsMarkdown() {
  const Config defaults;
  std::ostringstream out;
  out << "| option | default | meaning |\n|---|---|---|\n";
  out << "| `--config PATH` | `" << kDefaultConfigPath << "` when it exists | "
      << ConfigPathMeaning() << " |\n";
  for (const auto& option : kOptions) {
    const bool list = option.kind == ValueKind::kTextList;
    out << "| `--" << option.name << ' ' << option.value_name << '`'
        << (list ? " (repeatable)" : "") << " | " << Join(option.show(defaults), "`", "`", ", ")
        << " | " << option.meaning << " |\n";
  }
  out << "| `--help`, `--version` | | |\n";
  return out.str();
}

std::string DefaultConfigFileText() {
  const Config defaults;
  std::ostringstream out;
  out << "# vellbrook-server's configuration (TOML). Each key is a long option of\n"
         "# `vellbrook-server --help`; options given on the command line override this file.\n"
         "# Every option is shown commented out at its default. `systemctl reload\n"
         "# vellbrook-server` reads the file again (listen changes need a restart).\n";
  for (const auto& option : kOptions) {
    out << "\n";
    const std::string about = "--" + std::string(option.name) + " " +
                              std::string(option.value_name) + ": " + std::string(option.meaning);
    for (const auto& line : WrapLines(about, 77)) out << "# " << line << "\n";
    const auto values = option.show(defaults);
    out << '#' << option.name << " = ";
    switch (option.kind) {
      case ValueKind::kText: out << '"' << values.front() << "\"\n"; break;
      case ValueKind::kInteger: out << values.front() << "\n"; break;
      case ValueKind::kTextList: out << '[' << Join(values, "\"", "\"", ", ") << "]\n"; break;
    }
  }
  return out.str();
}

namespace {
// Where the table between the markers starts and ends in `readme`.
std::optional<std::pair<std::size_t, std::size_t>> TableBounds(const std::string& readme) {
  const auto begin = readme.find(kOptionsTableBegin);
  if (begin == std::string::npos) return std::nullopt;
  const auto start = begin + kOptionsTableBegin.size();
  const auto end = readme.find(kOptionsTableEnd, start);
  if (end == std::string::npos) return std::nullopt;
  return std::pair{start, end};
}
}  // namespace

std::optional<std::string> OptionsTableIn(const std::string& readme) {
  auto bounds = TableBounds(readme);
  if (!bounds) return std::nullopt;
  return readme.substr(bounds->first, bounds->second - bounds->first);
}

bool ReplaceOptionsTable(std::string& readme) {
  auto bounds = TableBounds(readme);
  if (!bounds) return false;
  readme.replace(bounds->first, bounds->second - bounds->first, OptionsMarkdown());
  return true;
}

}  // namespace vellbrook::server
