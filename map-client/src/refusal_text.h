// What vellbrook-map prints for the server's refusal line ("ERROR port in use").
#pragma once

#include <string>

namespace vellbrook::map_client {

// The line itself when texts are English (scripts may read it); translated, a sentence in the
// user's language with the server's line after it in brackets.
std::string RefusalText(const std::string& line);

}  // namespace vellbrook::map_client
