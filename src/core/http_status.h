// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace ingress {

// The phrase the IANA HTTP status code registry gives `status` ("451" -> "Unavailable For
// Legal Reasons"), or an empty view for a code the registry does not assign (unassigned,
// marked unused, or outside 100-599).
std::string_view statusReason(int status);

}  // namespace ingress
