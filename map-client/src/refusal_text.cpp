// The server's refusal reasons (server/README.md) are protocol words and stay as they are on
// the wire; only vellbrook-map's rendering of them is translated.
#include "refusal_text.h"

#include <string_view>

#include "common/translation.h"

namespace vellbrook::map_client {
namespace {

struct Reason {
  std::string_view said;  // after "ERROR "; a trailing "(" means a detail follows
  const char* explained;  // a msgid; "%s" takes the detail
};

constexpr Reason kReasons[] = {
    {"malformed request", N_("the request was malformed")},
    {"client not allowed", N_("this computer's address may not map ports on the server")},
    {"port not allowed", N_("the server does not allow mapping that port")},
    {"port in use", N_("that port is already in use on the server")},
    {"too many mappings", N_("the server has too many mappings (in all, or from this address)")},
    {"mapping would loop", N_("the mapping would lead back to the server itself")},
    {"request timed out", N_("the request took too long")},
    {"cannot listen on the port (", N_("the server cannot listen on that port (%s)")},
    {"cannot map the port (", N_("the server cannot map that port (%s)")},
};

}  // namespace

std::string RefusalText(const std::string& line) {
  constexpr std::string_view kPrefix = "ERROR ";
  if (line.rfind(kPrefix, 0) != 0) return line;
  const std::string reason = line.substr(kPrefix.size());
  std::string explained;
  for (const auto& known : kReasons) {
    const bool with_detail = known.said.back() == '(';
    if (with_detail ? reason.rfind(known.said, 0) == 0 && reason.back() == ')' : reason == known.said) {
      const char* text = _(known.explained);
      if (text == known.explained) return line;  // not translated: the line as it came
      explained = with_detail
                      ? i18n::Format(text, reason.substr(known.said.size(), reason.size() - known.said.size() - 1))
                      : std::string(text);
      break;
    }
  }
  const char* refused = _("the server refused the mapping: %s (%s)");
  if (explained.empty()) {
    // A reason this vellbrook-map does not know: the server's own words.
    const char* unknown = _("the server refused the mapping (%s)");
    if (std::string_view(unknown) == "the server refused the mapping (%s)") return line;
    return "vellbrook-map: " + i18n::Format(unknown, line);
  }
  return "vellbrook-map: " + i18n::Format(refused, explained, line);
}

}  // namespace vellbrook::map_client
