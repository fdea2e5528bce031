// The table of the server's options. Each entry is written once here and drives the command
// line, --help, the keys of the config file, the packaged default config, what a reload applies,
// and the option and limits tables of server/README.md; the defaults shown anywhere are read
// back from a default Config.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vellbrook::server {

// How a value is written in the config file: "text", 42, or ["text", ...].
enum class ValueKind { kText, kInteger, kTextList };

// What a reload (SIGHUP) does with a changed value.
enum class Reload {
  kApplies,  // applies from now on
  kRestart,  // logged as needing a restart; the old value stays
};

struct OptionEntry {
  std::string_view name;        // the long option without "--"; also the config key
  std::string_view value_name;  // e.g. ADDRESS:PORT
  ValueKind kind;
  std::string_view meaning;  // one sentence for --help and the README
  // Sets the option in `config` from its values (one unless the kind is a list; a list given
  // replaces the previous one). Returns what is wrong with them, or an empty string.
  std::string (*apply)(Config& config, const std::vector<std::string>& values);
  // The option's current value in `config`, as it would be written.
  std::vector<std::string> (*show)(const Config& config);
  // For a limit: what happens when it is reached (a row of the README's limits table).
  std::string_view when_reached = {};
  Reload reload = Reload::kApplies;
};

std::span<const OptionEntry> Options();

// The server's own default config path (empty where there is none).
inline constexpr std::string_view kDefaultConfigPath =
#ifdef _WIN32
    "";
#else
    "/etc/vellbrook/server.conf";
#endif

// The options a reload cannot change, as "--listen, --forward, ... and --admin" (without the
// dashes: "listen, forward, ...").
std::string RestartOptionsText(bool dashes = true);

// The option table of server/README.md, between its markers, and the packaged config file with
// every option commented out at its default.
std::string OptionsMarkdown();
// The limits table of server/README.md: each limit, its default and what happens when it is
// reached; the options' limits first, then the fixed ones.
std::string LimitsMarkdown();
std::string DefaultConfigFileText();
// --help.
std::string HelpText();

// A generated part of the README: it sits between two marker lines.
struct GeneratedPart {
  std::string_view begin;
  std::string_view end;
  std::string (*text)();
};
std::span<const GeneratedPart> ReadmeParts();  // the option table, the limits table
// The text between a part's markers, or nothing when they are missing.
std::optional<std::string> PartIn(const std::string& readme, const GeneratedPart& part);
// Puts every part's text between its markers; false when markers are missing.
bool UpdateReadme(std::string& readme);

}  // namespace vellbrook::server
