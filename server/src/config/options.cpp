// The option table and what is generated from it: help, the README's table, the default config.
#include "config/options.h"

#include <chrono>
#include <cstdint>
#include <sstream>

#ifndef _WIN32
#include <pwd.h>

#include <cerrno>
#endif

#include "common/limits.h"
#include "common/parse_number.h"
#include "common/translation.h"
#include "platform/descriptor_limit.h"
#include "platform/peer_user.h"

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
  using Field = std::remove_reference_t<decltype(config.*Member)>;
  auto n = ParseNumber<Field>(values.front(), static_cast<Field>(Low), static_cast<Field>(High));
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
    return RangeError(std::is_same_v<Unit, std::chrono::milliseconds> ? N_("expects milliseconds from %s to %s")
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

// A list option: every value parsed, or `error` naming the first one that does not parse.
template <auto Member, auto Parse>
std::string ApplyList(Config& config, const Values& values, const char* error) {
  std::remove_reference_t<decltype(config.*Member)> parsed;
  for (const auto& value : values) {
    auto one = Parse(value);
    if (!one) return i18n::Format(error, value);
    parsed.push_back(*one);
  }
  config.*Member = std::move(parsed);
  return {};
}

std::string ApplyListen(Config& config, const Values& values) {
  return ApplyList<&Config::listen, ParseEndpoint>(config, values,
                                                   _("expects ADDRESS:PORT, IPv6 in brackets ([::1]:25565), not '%s'"));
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
  return ApplyList<&Config::allow, ParseCidr>(config, values,
                                              _("expects ADDRESS[/PREFIX], such as 192.168.1.0/24, not '%s'"));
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
  auto high = dash == std::string_view::npos ? low : ParseNumber<std::uint16_t>(text.substr(dash + 1), 1, 65535);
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

std::string ApplyProxyProtocol(Config& config, const Values& values) {
  ProxyProtocol chosen;
  chosen.version = config.proxy_protocol.version;
  for (const auto& value : values) {
    if (value == "off" && values.size() == 1) break;
    if (value == "all" && values.size() == 1) {
      chosen.all = true;
      break;
    }
    auto port = ParseNumber<std::uint16_t>(value, 1, 65535);
    if (!port) return i18n::Format(_("expects off, all, or target port numbers, not '%s'"), value);
    chosen.ports.push_back(*port);
  }
  config.proxy_protocol = std::move(chosen);
  return {};
}
Values ShowProxyProtocol(const Config& config) {
  if (config.proxy_protocol.all) return {"all"};
  if (config.proxy_protocol.ports.empty()) return {"off"};
  Values out;
  for (const auto port : config.proxy_protocol.ports) out.push_back(std::to_string(port));
  return out;
}

std::string ApplyProxyProtocolVersion(Config& config, const Values& values) {
  auto version = ParseNumber<unsigned>(values.front(), 1, 2);
  if (!version) return _("expects 1 or 2");
  config.proxy_protocol.version = *version;
  return {};
}
Values ShowProxyProtocolVersion(const Config& config) { return {std::to_string(config.proxy_protocol.version)}; }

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

// A user of this host by name or number.
std::optional<std::uint32_t> UserId(const std::string& text) {
  if (auto number = ParseNumber<std::uint32_t>(text, 0, 0xfffffffe)) return number;
#ifdef _WIN32
  return std::nullopt;
#else
  std::vector<char> strings(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwnam_r(text.c_str(), &entry, strings.data(), strings.size(), &found);
    if (error == ERANGE && strings.size() < (1u << 20)) {
      strings.resize(strings.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
  }
#endif
}

std::string ApplyAdminCloseUsers(Config& config, const Values& values) {
  AdminClosers closers;
  closers.names.clear();
  closers.users.clear();
  for (const auto& value : values) {
    if (value == "anyone") {
      if (values.size() > 1) return _("anyone stands alone: it already includes every user");
      closers.anyone = true;
    } else {
      const auto user = UserId(value);
      if (!user) return i18n::Format(_("expects users of this host by name or number, or anyone, not '%s'"), value);
      if (*user == kOverflowUser) {  // allowing it would allow every user it stands for
        return i18n::Format(_("'%s' is the user that every user outside the server's user namespace appears as"),
                            value);
      }
      closers.users.push_back(*user);
    }
    closers.names.push_back(value);
  }
  if (!kHaveAdminEndpoint) return _("this build has no admin endpoint");
  config.admin_close_users = std::move(closers);
  return {};
}
Values ShowAdminCloseUsers(const Config& config) { return config.admin_close_users.names; }

constexpr std::size_t kMaxCount = 1'000'000;

const OptionEntry kOptions[] = {
    {"listen",
     "ADDRESS:PORT",
     ValueKind::kTextList,
     "control listeners; IPv6 in brackets. Without IPv6 on the host the [::] default is skipped "
     "with a warning",
     ApplyListen,
     ShowListen,
     {},
     Reload::kRestart},
    {"map-bind",
     "ADDRESS",
     ValueKind::kText,
     "where mapped ports listen (:: is every IPv6 and IPv4 address); read at start only",
     ApplyMapBind,
     ShowMapBind,
     {},
     Reload::kRestart},
    {"allow", "ADDRESS[/PREFIX]", ValueKind::kTextList,
     "who may map; a given list replaces the default (loopback and private networks)", ApplyAllow, ShowAllow,
     "A client outside the list gets `ERROR client not allowed` and is closed at once: it takes "
     "no pending slot and is not waited for, so refused sources cannot crowd out allowed ones."},
    {"ports", "LOW-HIGH", ValueKind::kText, "ports that may be mapped", ApplyPorts, ShowPorts},
    {"max-mappings-per-client", "N", ValueKind::kInteger, "mappings per client address",
     ApplyCount<&Config::max_mappings_per_client, 1, kMaxCount>, ShowCount<&Config::max_mappings_per_client>,
     "`ERROR too many mappings`; IPv6 clients count by `--ipv6-prefix`. Local requesters (any "
     "loopback address, and any of the host's own addresses) are one client together, so a local "
     "user cannot take every mapping by asking from 127.0.0.2, 127.0.0.3, ..."},
    {"max-mappings", "N", ValueKind::kInteger, "mappings in all", ApplyCount<&Config::max_mappings, 1, kMaxCount>,
     ShowCount<&Config::max_mappings>, "`ERROR too many mappings`."},
    {"max-connections-per-mapping", "N", ValueKind::kInteger,
     "relayed connections at once per mapping; more are closed on arrival",
     ApplyCount<&Config::max_connections_per_mapping, 1, kMaxCount>, ShowCount<&Config::max_connections_per_mapping>,
     "A visitor's connection to the mapped port is accepted and closed at once."},
    {"max-connections-per-visitor", "N", ValueKind::kInteger,
     "of those, from one visitor address (IPv6: one ipv6-prefix block)",
     ApplyCount<&Config::max_connections_per_visitor, 1, kMaxCount>, ShowCount<&Config::max_connections_per_visitor>,
     "The same, for one visitor address (IPv6: one `--ipv6-prefix` block) holding that many "
     "connections to the mapping; other visitors are still served. The default lets a browser "
     "or a game client open what it needs while one address cannot lock the others out."},
    {"max-pending", "N", ValueKind::kInteger, "control connections without a mapping yet; random early drop from N/2",
     ApplyCount<&Config::max_pending, 1, kMaxCount>, ShowCount<&Config::max_pending>,
     "From half of the limit on, a new pending control connection is closed at once with a "
     "probability rising from 30 % to 100 % at the limit (random early drop, so that a flood "
     "cannot keep every newcomer out); at the limit every new one is closed. No reply is sent."},
    {"max-pending-per-source", "N", ValueKind::kInteger, "of those, from one address (IPv6: one ipv6-prefix block)",
     ApplyCount<&Config::max_pending_per_source, 1, kMaxCount>, ShowCount<&Config::max_pending_per_source>,
     "One more pending control connection from that address (IPv6: one `--ipv6-prefix` block; "
     "every loopback address counts as one) is closed at once, with no reply."},
    {"ipv6-prefix", "BITS", ValueKind::kInteger,
     "IPv6 addresses count by this block in every per-address limit (128: each address alone)", ApplyIpv6Prefix,
     ShowIpv6Prefix},
    {"relay-idle-timeout", "SECONDS", ValueKind::kInteger,
     "a relayed connection with no data either way for this long is closed; 0 never",
     ApplyDuration<&Config::relay_idle_timeout, std::chrono::seconds, 0, 2'592'000>,
     ShowDuration<&Config::relay_idle_timeout, std::chrono::seconds>,
     "The relayed connection is closed (both legs). Found by a sweep every tenth of the limit "
     "(at most every minute), so it can take up to a tenth longer."},
    {"relay-threads",
     "N",
     ValueKind::kInteger,
     "threads that move relayed data (on Linux beside the server's own thread, elsewhere including it); 0 is one per "
     "core",
     ApplyCount<&Config::relay_threads, 0, 256>,
     ShowCount<&Config::relay_threads>,
     {},
     Reload::kRestart},
    {"proxy-protocol", "PORT", ValueKind::kTextList,
     "relayed connections to these target ports (the clients' local ports), or all, start with "
     "a PROXY protocol header carrying the visitor's address; only for services that expect "
     "it; off",
     ApplyProxyProtocol, ShowProxyProtocol},
    {"proxy-protocol-version", "1/2", ValueKind::kInteger,
     "the PROXY protocol header's version: 2 (binary) or 1 (a text line)", ApplyProxyProtocolVersion,
     ShowProxyProtocolVersion},
    {"expose-loopback", "yes/no", ValueKind::kText,
     "whether mappings asked for from this host (a loopback address or one of its own) also "
     "listen on map-bind, not only on loopback",
     ApplyExposeLoopback, ShowExposeLoopback},
    {"request-quiet", "MS", ValueKind::kInteger, "quiet time that ends a request",
     ApplyDuration<&Config::request_quiet, std::chrono::milliseconds, 1, 10'000>,
     ShowDuration<&Config::request_quiet, std::chrono::milliseconds>},
    {"request-deadline", "SECONDS", ValueKind::kInteger, "a client that sends no request is closed after this",
     ApplyDuration<&Config::request_deadline, std::chrono::seconds, 1, 86'400>,
     ShowDuration<&Config::request_deadline, std::chrono::seconds>,
     "`ERROR request timed out`, then the connection is closed."},
    {"keepalive", "SECONDS", ValueKind::kInteger, "a vanished client's mapping ends within about this time",
     ApplyDuration<&Config::keepalive, std::chrono::seconds, 3, 86'400>,
     ShowDuration<&Config::keepalive, std::chrono::seconds>,
     "A control connection or an idle relayed leg whose peer has vanished is closed within about "
     "this time (TCP keepalive; a control connection's unacknowledged reply too, by "
     "`TCP_USER_TIMEOUT` on Linux). A relayed leg with data its peer has not taken waits for the "
     "peer as TCP does (about 15 minutes for one that is gone): a peer that is there but reads "
     "nothing for a while keeps its connection."},
    {"forward",
     "MODE",
     ValueKind::kText,
     "relay (this process relays), nat (the kernel forwards by destination NAT; Linux, "
     "CAP_NET_ADMIN, IPv4 forwarding on) or auto (nat where it can work)",
     ApplyChoice<&Config::forward, kForwardModes>,
     ShowChoice<&Config::forward, kForwardModes>,
     {},
     Reload::kRestart},
    {"masquerade",
     "WHEN",
     ValueKind::kText,
     "nat mode: auto (only connections that would bypass the server: hairpin, LAN host), always "
     "or never",
     ApplyChoice<&Config::masquerade, kMasquerades>,
     ShowChoice<&Config::masquerade, kMasquerades>,
     {},
     Reload::kRestart},
    {"log-level", "LEVEL", ValueKind::kText, "error, warning, info or debug", ApplyLogLevel, ShowLogLevel},
    {"admin",
     "ADDRESS:PORT",
     ValueKind::kText,
     "the admin endpoint over HTTP (status page, mappings as JSON, metrics), or off; an address "
     "other than loopback is warned about at start. Not in the Windows build",
     ApplyAdmin,
     ShowAdmin,
     {},
     Reload::kRestart},
    {"admin-close-users", "USER", ValueKind::kTextList,
     "who may end mappings through the admin endpoint: users of this host by name or number, "
     "known by the owner of the connecting socket, so only from this host (root and the "
     "server's own user always may), or anyone who reaches it. Not in the Windows build",
     ApplyAdminCloseUsers, ShowAdminCloseUsers},
};

std::string Join(const Values& values, std::string_view before, std::string_view after, std::string_view between) {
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
  row("--config PATH", config_default.empty() ? std::string(_(ConfigPathMeaning().c_str()))
                                              : i18n::Format(_("%s (default %s when it exists)"),
                                                             _(ConfigPathMeaning().c_str()), config_default));
  for (const auto& option : kOptions) {
    const bool list = option.kind == ValueKind::kTextList;
    const std::string meaning(option.meaning);
    const std::string default_value = Join(option.show(defaults), "", "", " ");
    row("--" + std::string(option.name) + " " + std::string(option.value_name),
        i18n::Format(list ? _("%s (repeatable; default %s)") : _("%s (default %s)"), _(meaning.c_str()),
                     default_value));
  }
  row("--help, --version", "");
  out << "\n" << _("Each bound control address is printed on stdout as \"listening ADDRESS:PORT\".\n");
  std::string restart_options;
  for (const auto& option : kOptions) {
    if (option.reload != Reload::kRestart) continue;
    restart_options += (restart_options.empty() ? "--" : ", --") + std::string(option.name);
  }
  for (const auto& line :
       WrapLines(i18n::Format(_("SIGHUP reads the config file again (these need a restart: %s)."), restart_options),
                 kWidth)) {
    out << line << "\n";
  }
  out << _("SIGINT or SIGTERM closes every mapping and exits with status 0. Status 1: the\n"
           "server could not start; 2: a usage or config file error.\n");
  return out.str();
}

std::string OptionsMarkdown() {
  const Config defaults;
  std::ostringstream out;
  out << "| option | default | meaning |\n|---|---|---|\n";
  out << "| `--config PATH` | `" << kDefaultConfigPath << "` when it exists | " << ConfigPathMeaning() << " |\n";
  for (const auto& option : kOptions) {
    const bool list = option.kind == ValueKind::kTextList;
    out << "| `--" << option.name << ' ' << option.value_name << '`' << (list ? " (repeatable)" : "") << " | "
        << Join(option.show(defaults), "`", "`", ", ") << " | " << option.meaning
        << (option.reload == Reload::kRestart ? " (a reload keeps it: needs a restart)" : "") << " |\n";
  }
  out << "| `--help`, `--version` | | |\n";
  return out.str();
}

std::string DefaultConfigFileText() {
  const Config defaults;
  std::ostringstream out;
  out << "# vellbrook-server's configuration (TOML). Each key is a long option of\n"
         "# `vellbrook-server --help`; options given on the command line override this file.\n"
         "# Every option is shown commented out at its default.\n";
  for (const auto& line : WrapLines("`systemctl reload vellbrook-server` reads the file again (" +
                                        RestartOptionsText(false) + " need a restart).",
                                    77)) {
    out << "# " << line << "\n";
  }
  for (const auto& option : kOptions) {
    out << "\n";
    const std::string about = "--" + std::string(option.name) + " " + std::string(option.value_name) + ": " +
                              std::string(option.meaning);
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

// Limits that are not options: fixed in the code (common/limits.h), their values formatted in.
struct FixedLimit {
  std::string name;
  std::string value;
  std::string when_reached;
};

// 4096 as "4,096".
template <typename Integer>
std::string Grouped(Integer n) {
  std::string digits = std::to_string(n);
  for (auto i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// 17 as "17th".
std::string Ordinal(std::uint64_t n) {
  const char* suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

std::string KiB(std::size_t bytes) { return Grouped(bytes / 1024) + " KiB"; }

// "2 s", or "10 ms" for a part of a second.
template <typename Rep, typename Period>
std::string Duration(std::chrono::duration<Rep, Period> duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? Grouped(ms / 1000) + " s" : Grouped(ms) + " ms";
}

static_assert(kConfigFileMax % 1024 == 0 && kAdminHeadBytesMax % 1024 == 0 && kAdminRequestLineMax % 1024 == 0 &&
              kAdminBodyMax % 1024 == 0);

std::vector<FixedLimit> FixedLimits() {
  const std::string admin_connections = Grouped(kAdminConnectionsMax);
  return {
      {"request size", Grouped(kRequestBytesMax) + " bytes", "`ERROR malformed request`."},
      {"after a refusal", Duration(kRefusalLinger),
       "The server waits up to " + Duration(kRefusalLinger) +
           " for the client to close after an `ERROR` line, so that the line is not lost to a reset; then it "
           "closes."},
      {"target connect", Duration(kTargetConnectTimeout),
       "A target that does not answer: the visitor's connection is closed."},
      {"config file",
       KiB(kConfigFileMax) + ", " + Grouped(kConfigDepthMax) + " levels, " + Grouped(kConfigDotsPerLineMax) +
           " dots a line",
       "`PATH:LINE: the file is longer than " + KiB(kConfigFileMax) + "` (or `nested more than " +
           Grouped(kConfigDepthMax) + " levels deep`, `more than " + Grouped(kConfigDotsPerLineMax) +
           " dots in one line`), status 2 at start; on reload the same error is logged and nothing changes."},
      {"admin connections", admin_connections,
       "A " + Ordinal(kAdminConnectionsMax + 1) +
           " connection shuts down the oldest one that is only waiting (for its request to arrive or finish, or "
           "idle between requests), so half-sent requests cannot lock the admin out; when all " +
           admin_connections + " are being answered, the newcomer gets `503` at once. The endpoint holds at most " +
           Grouped(3 * kAdminConnectionsMax + 1) + " descriptors (" + admin_connections + ", " + admin_connections +
           " on their way out, the listener, and for each request that ends a mapping a netlink socket for a "
           "moment, to ask the kernel who sent it), inside the " +
           Grouped(kSpareDescriptors) + " the open-file budget keeps spare, so it never takes the control port's."},
      {"admin request head", Grouped(kAdminHeaderLinesMax) + " lines, " + KiB(kAdminHeadBytesMax),
       "The request line and headers beyond either: `400` (or `414` for a request line over " +
           KiB(kAdminRequestLineMax) + "), then the connection is closed."},
      {"admin request body", KiB(kAdminBodyMax), "`413`."},
      {"admin request time", Duration(kAdminRequestTime),
       "From accept (or from the start of a following request) to the answer written; a request not complete by "
       "then is answered `400` if possible and closed."},
      {"admin keep-alive", Duration(kAdminKeepAliveIdle) + ", " + Grouped(kAdminRequestsPerConnection) + " requests",
       "An idle kept-alive connection is closed after " + Duration(kAdminKeepAliveIdle) + ", and any after " +
           Grouped(kAdminRequestsPerConnection) + " requests."},
      {"relay pipes", Grouped(kRelayPipesPerThreadMax) + " per relay thread",
       "Linux: a direction that finds every pipe of its thread lent (each to a direction waiting for a slow "
       "reader) moves its data through a buffer instead. So the pipes' descriptors (counted in the open-file "
       "budget) and their kernel memory (up to 1 MiB each) are bounded; " +
           Grouped(kRelayIdlePipesPerThreadMax) + " idle ones are kept for the next burst."},
      {"log queue", Grouped(kQueuedLogLinesMax) + " lines",
       "Lines are dropped and counted; once the output takes lines again, `lost N log lines: ...` follows."},
      {"repeated log lines", Grouped(kRepeatsShown) + " per " + Duration(kRepeatWindow),
       "For each kind of event and source (a refusal reason and address, a mapping's accept errors, ...), " +
           Grouped(kRepeatsShown) + " lines per " + Duration(kRepeatWindow) +
           " are written, then `<what>: ... and 12,345 more like this in the last " + Duration(kRepeatWindow) + "`."},
  };
}

std::string WithUnit(const OptionEntry& option, const Values& values) {
  std::string value = Join(values, "", "", ", ");
  if (option.value_name == "SECONDS") return value + " s";
  if (option.value_name == "MS") return value + " ms";
  return value;
}

const GeneratedPart kReadmeParts[] = {
    {"<!-- option table: generated by vellbrook-option-docs update-readme, do not edit -->\n",
     "<!-- end of option table -->\n", OptionsMarkdown},
    {"<!-- limits table: generated by vellbrook-option-docs update-readme, do not edit -->\n",
     "<!-- end of limits table -->\n", LimitsMarkdown},
};

// Where the text between a part's markers starts and ends in `readme`.
std::optional<std::pair<std::size_t, std::size_t>> PartBounds(const std::string& readme, const GeneratedPart& part) {
  const auto begin = readme.find(part.begin);
  if (begin == std::string::npos) return std::nullopt;
  const auto start = begin + part.begin.size();
  const auto end = readme.find(part.end, start);
  if (end == std::string::npos) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

std::string RestartOptionsText(bool dashes) {
  Values names;
  for (const auto& option : kOptions) {
    if (option.reload == Reload::kRestart) {
      names.push_back((dashes ? "--" : "") + std::string(option.name));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::string LimitsMarkdown() {
  const Config defaults;
  std::ostringstream out;
  out << "| limit | default | when reached |\n|---|---|---|\n";
  for (const auto& option : kOptions) {
    if (option.when_reached.empty()) continue;
    out << "| `--" << option.name << "` | " << WithUnit(option, option.show(defaults)) << " | " << option.when_reached
        << " |\n";
  }
  for (const auto& limit : FixedLimits()) {
    out << "| " << limit.name << " | " << limit.value << " | " << limit.when_reached << " |\n";
  }
  Config one_thread = defaults;  // the default thread count is the machine's
  one_thread.relay_threads = 1;
  out << "| open files | raised to the hard limit | At start the server raises its soft "
         "`RLIMIT_NOFILE` to the hard limit and logs it with what the caps need: (pending) + "
      << kMappingDescriptors << " per mapping (its control connection and its listener) + 2 per relayed connection + "
      << Grouped(kRelayThreadDescriptors) << " per relay thread (its pipes and event loop) + "
      << Grouped(kSpareDescriptors) << ". With the defaults and one relay thread that is "
      << DescriptorsNeeded(one_thread)
      << ". If the limit is lower, a warning says how many relayed connections fit. When "
         "descriptors run out anyway, accepting pauses ("
      << Duration(kAcceptPauseShortest) << ", doubling up to " << Duration(kAcceptPauseLongest)
      << ") instead of spinning, and the failures are logged as repeated events. |\n";
  return out.str();
}

std::span<const GeneratedPart> ReadmeParts() { return kReadmeParts; }

std::optional<std::string> PartIn(const std::string& readme, const GeneratedPart& part) {
  auto bounds = PartBounds(readme, part);
  if (!bounds) return std::nullopt;
  return readme.substr(bounds->first, bounds->second - bounds->first);
}

bool UpdateReadme(std::string& readme) {
  for (const auto& part : kReadmeParts) {
    auto bounds = PartBounds(readme, part);
    if (!bounds) return false;
    readme.replace(bounds->first, bounds->second - bounds->first, part.text());
  }
  return true;
}

}  // namespace vellbrook::server
