// The server's command line and config file, read into a Config through the option table.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "common/limits.h"
#include "config/config.h"

namespace vellbrook::server {

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;
  bool in_config_file = false;  // the message names the file; --help would not help
};
using CommandLine = std::variant<Config, ShowHelp, ShowVersion, UsageError>;

// `args` without argv[0]. The config file is --config's, else `default_config_path` when that
// file exists; options on the command line override the file. A file's errors are UsageErrors
// naming the file, the line and the key.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& default_config_path = "");

// Reads the TOML config file at `path` into `config`, over what is there. Returns the error
// ("PATH:LINE: KEY: what is wrong", or "PATH: cannot read ...") or an empty string; on an
// error `config` is left as it was. A file longer than kConfigFileMax, or nested deeper than
// a config ever needs, is refused before it is parsed.
std::string ReadConfigFile(const std::string& path, Config& config);

}  // namespace vellbrook::server
