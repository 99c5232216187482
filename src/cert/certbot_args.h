// certbot's command line for obtaining a Let's Encrypt certificate through the web server's
// connector plugin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace ingress {

// The plugin arguments from the CERTBOT_SEVLO_CONNECTOR_ARGS setting: split at runs of
// Unicode white space (no quoting); only white space gives "--authenticator", "sevlo"; words
// that choose no plugin get "--authenticator", "sevlo" in front of them.
std::vector<std::string> certbotSevloConnectorArgs(std::string_view setting);

// True when an argument is one of "--authenticator", "-a", "--installer", "-i",
// "--standalone", "--webroot", "--nginx", "--apache", "--manual", or begins with
// "--authenticator=", "--installer=", "-a=" or "-i=" (byte for byte, case-sensitive).
bool certbotArgsSelectPlugin(const std::vector<std::string>& args);

// "certonly", the plugin arguments of cfg.certbotConnectorArgs, "--email" and
// cfg.certbotAccountEmail (unchanged), "--agree-tos", "--no-eff-email", "--non-interactive",
// then "-d" and each domain in list order.
std::vector<std::string> certbotCertonlyArgs(const NodeSettings& cfg,
                                             const std::vector<std::string>& domains);

}  // namespace ingress
