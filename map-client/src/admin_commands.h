// vellbrook-map list and close: the admin endpoint of a mapping server, read and used from the
// command line. The parsing and the table are pure, so they are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_argument.h"

namespace vellbrook::map_client {

struct ListCommand {
  ServerArgument admin{"127.0.0.1", kDefaultAdminPort};
  bool json = false;
};
struct CloseCommand {
  ServerArgument admin{"127.0.0.1", kDefaultAdminPort};
  std::uint16_t mapped_port = 0;
};
struct AdminUsageError {
  std::string message;
};
using AdminCommand = std::variant<ListCommand, CloseCommand, AdminUsageError>;

// Whether argv[1] names one of these commands rather than a server.
bool IsAdminCommand(const std::string& first_argument);
// `args` starts with the command's name.
AdminCommand ParseAdminCommand(const std::vector<std::string>& args);

// The mappings (the endpoint's JSON array) as a table with aligned columns; numbers to the right.
std::string MappingsTable(const nlohmann::ordered_json& mappings);

// Exit statuses of list and close.
enum AdminStatus : int {
  kAdminDone = 0,  // listed; closed
  kAdminNoSuchMapping = 1,
  kAdminUsage = 2,
  kAdminUnreachable = 3,  // no answer, or not one the command understands
  kAdminForbidden = 4,    // close: this user may not end mappings there
};

// Runs the command, printing on stdout and errors on stderr; returns the exit status.
int RunAdminCommand(const AdminCommand& command);

}  // namespace vellbrook::map_client
