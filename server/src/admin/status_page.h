// The status page served at "/", compiled in from status_page.html.
#pragma once

#include <string_view>

namespace vellbrook::server::admin {

extern const std::string_view kStatusPage;

}  // namespace vellbrook::server::admin
