// list and close through cpp-httplib's client, with short timeouts: the endpoint answers from
// memory, so a slow answer means something is wrong.
#include "admin_commands.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>

#include <httplib.h>

#include "common/translation.h"

namespace vellbrook::map_client {
namespace {

// The connection, the read and the write each get this limit of their own.
constexpr time_t kTimeoutSeconds = 5;

// Only plain decimal text for a port from 1 to 65535 is accepted. "8080" gives 8080. "0", "65536",
// "80x", "+80", " 80" and "" give nullopt, because from_chars must consume the whole text and
// reads no sign or space.
std::optional<std::uint16_t> ParseMappedPort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Strings are shown without quotes and null is shown as "-". Numbers and any other value are shown
// as their compact JSON text.
std::string Cell(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Each list or close request builds its own client with these three timeouts.
httplib::Client Connect(const ServerArgument& admin) {
  httplib::Client client(admin.host, admin.port);
  client.set_connection_timeout(kTimeoutSeconds, 0);
  client.set_read_timeout(kTimeoutSeconds, 0);
  client.set_write_timeout(kTimeoutSeconds, 0);
  return client;
}

// A host containing a colon is taken as IPv6 and bracketed, so "::1" with port 9 prints "[::1]:9".
std::string Where(const ServerArgument& admin) {
  const bool v6 = admin.host.find(':') != std::string::npos;
  return (v6 ? "[" + admin.host + "]" : admin.host) + ":" + std::to_string(admin.port);
}

// If there was a response, the reason is its HTTP status. Without one, the reason is httplib's
// name for the transport error, such as a failed connection or a timeout.
int Unreachable(const ServerArgument& admin, const httplib::Result& result) {
  const std::string why = result ? "HTTP " + std::to_string(result->status) : httplib::to_string(result.error());
  std::cerr << "vellbrook-map: " << i18n::Format(_("no answer from the admin endpoint %s: %s"), Where(admin), why)
            << "\n";
  return kAdminUnreachable;
}

int RunList(const ListCommand& command) {
  auto client = Connect(command.admin);
  auto result = client.Get("/api/mappings");
  if (!result || result->status != 200) return Unreachable(command.admin, result);
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an array. A
  // malformed body therefore takes the same path as valid JSON of the wrong shape.
  const auto mappings = nlohmann::ordered_json::parse(result->body, nullptr, /*allow_exceptions=*/false);
  if (!mappings.is_array()) {
    std::cerr << "vellbrook-map: "
              << i18n::Format(_("the admin endpoint %s sent something other than a list of mappings"),
                              Where(command.admin))
              << "\n";
    return kAdminUnreachable;
  }
  std::cout << (command.json ? mappings.dump(2) + "\n" : MappingsTable(mappings));
  return kAdminDone;
}

int RunClose(const CloseCommand& command) {
  auto client = Connect(command.admin);
  // Both 200 and 204 count as closed. 404 and 403 get statuses of their own, and any other status
  // or no answer at all is reported as unreachable.
  auto result = client.Delete("/api/mappings/" + std::to_string(command.mapped_port));
  if (result && (result->status == 200 || result->status == 204)) {
    std::cout << i18n::Format(_("closed the mapping on port %s"), std::to_string(command.mapped_port)) << "\n";
    return kAdminDone;
  }
  if (result && result->status == 404) {
    std::cerr << "vellbrook-map: " << i18n::Format(_("no mapping on port %s"), std::to_string(command.mapped_port))
              << "\n";
    return kAdminNoSuchMapping;
  }
  if (result && result->status == 403) {
    std::cerr << "vellbrook-map: "
              << _("this user may not end mappings: run it as root, or as a user the server's "
                   "admin-close-users names")
              << "\n";
    return kAdminForbidden;
  }
  return Unreachable(command.admin, result);
}

}  // namespace

bool IsAdminCommand(const std::string& first_argument) { return first_argument == "list" || first_argument == "close"; }

AdminCommand ParseAdminCommand(const std::vector<std::string>& args) {
  // Errors come back as the AdminUsageError alternative rather than as exceptions, so parsing can
  // be tested without running anything.
  if (args.empty() || !IsAdminCommand(args[0])) return AdminUsageError{_("expects list or close")};
  const bool list = args[0] == "list";
  ServerArgument admin{"127.0.0.1", kDefaultAdminPort};
  bool json = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only a "--name=value" argument is split. "--admin=h:1" gives name "--admin" with value
    // "h:1", while "-x=1" stays whole and is reported as an unknown option.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--admin") {
      // "--admin ADDRESS" takes the next argument. A trailing "--admin" with nothing after it
      // leaves value empty and becomes a usage error.
      if (!value && i + 1 < args.size()) value = args[++i];
      auto parsed = value ? ParseServerArgument(*value, kDefaultAdminPort) : std::nullopt;
      if (!parsed) return AdminUsageError{_("--admin expects ADDRESS[:PORT]")};
      admin = *parsed;
    } else if (name == "--json" && list && !value) {
      json = true;
    } else if (name.rfind("-", 0) == 0 && name.size() > 1) {
      return AdminUsageError{i18n::Format(_("unknown option: %s"), args[i])};
    } else {
      positional.push_back(args[i]);
    }
  }
  if (list) {
    if (!positional.empty()) return AdminUsageError{i18n::Format(_("list takes no argument: %s"), positional[0])};
    return ListCommand{admin, json};
  }
  if (positional.size() != 1) return AdminUsageError{_("close expects one MAPPED_PORT")};
  const auto port = ParseMappedPort(positional[0]);
  if (!port) return AdminUsageError{_("MAPPED_PORT must be a port from 1 to 65535")};
  return CloseCommand{admin, *port};
}

std::string MappingsTable(const nlohmann::ordered_json& mappings) {
  struct Column {
    const char* title;
    const char* field;
    bool number;
  };
  static const Column columns[] = {
      {"PORT", "mapped_port", true},
      {"CLIENT", "client", false},
      {"LOCAL", "local_port", true},
      {"FORWARD", "forward", false},
      {"SINCE", "since", false},
      {"OPEN", "connections_open", true},
      {"TOTAL", "connections_total", true},
      {"TO CLIENT", "bytes_to_client", true},
      {"FROM CLIENT", "bytes_from_client", true},
  };
  // Row 0 holds the titles, and each mapping adds one row with one cell per column, in the order
  // of columns.
  std::vector<std::vector<std::string>> rows(1);
  for (const auto& column : columns) rows[0].push_back(column.title);
  for (const auto& mapping : mappings) {
    auto& row = rows.emplace_back();
    for (const auto& column : columns) {
      // An entry that is not an object, or lacks the field, shows "?" in that column.
      row.push_back(mapping.is_object() && mapping.contains(column.field) ? Cell(mapping[column.field]) : "?");
    }
  }
  // A column's width is the longest cell in it, titles included. Every pad below is therefore zero
  // or more spaces.
  std::vector<std::size_t> width(std::size(columns), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string pad(width[i] - row[i].size(), ' ');
      if (i > 0) line += "  ";
      // Number columns get their padding on the left so their digits line up on the right. Text
      // columns get it on the right.
      line += columns[i].number ? pad + row[i] : row[i] + pad;
    }
    // Drops the padding that a left-aligned last column leaves at the end of each line.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }
  // An empty array still prints the title row, followed by this note.
  if (mappings.empty()) out << _("(no mappings)") << "\n";
  return out.str();
}

int RunAdminCommand(const AdminCommand& command) {
  if (const auto* list = std::get_if<ListCommand>(&command)) return RunList(*list);
  if (const auto* close = std::get_if<CloseCommand>(&command)) return RunClose(*close);
  // Whatever is neither list nor close is the usage error. Its message goes to stderr and the
  // status is 2.
  std::cerr << "vellbrook-map: " << std::get<AdminUsageError>(command).message << "\n";
  return kAdminUsage;
}

}  // namespace vellbrook::map_client
