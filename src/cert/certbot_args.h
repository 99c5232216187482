// certbot's command line for obtaining a Let's Encrypt certificate through the web server's
// connector plugin, built from two settings read afresh at every call (LiveSettings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ingress {

// The plugin arguments from CERTBOT_SEVLO_CONNECTOR_ARGS: split at runs of Unicode white
// space (no quoting); only white space gives "--authenticator", "sevlo"; words that choose no
// plugin get "--authenticator", "sevlo" in front of them.
std::vector<std::string> certbotSevloConnectorArgs();

// True when an argument is one of "--authenticator", "-a", "--installer", "-i",
// "--standalone", "--webroot", "--nginx", "--apache", "--manual", or begins with
// "--authenticator=", "--installer=", "-a=" or "-i=" (byte for byte, case-sensitive).
bool certbotArgsSelectPlugin(const std::vector<std::string>& args);

// "certonly", the plugin arguments, "--email" and CERTBOT_ACCOUNT_EMAIL (unchanged, or the
// default), "--agree-tos", "--no-eff-email", "--non-interactive", then "-d" and each domain in
// list order.
std::vector<std::string> certbotCertonlyArgs(const std::vector<std::string>& domains);

}  // namespace ingress
