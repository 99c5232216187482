/*
 * Builds certbot's argument list as separate words, with no shell quoting involved.
 * certbotCertonlyArgs assembles the whole line and takes its plugin part from
 * certbotSevloConnectorArgs, which asks certbotArgsSelectPlugin whether the setting already picks
 * a plugin.
 */
#include "cert/certbot_args.h"

#include <array>

#include "core/unicode.h"

namespace ingress {

std::vector<std::string> certbotSevloConnectorArgs(std::string_view setting) {
  if (trimSpace(setting).empty()) return {"--authenticator", "sevlo"};
  std::vector<std::string> words = splitFields(setting);
  if (certbotArgsSelectPlugin(words)) return words;
  // The original words are kept behind the pair: "--sevlo" becomes "--authenticator", "sevlo",
  // "--sevlo".
  words.insert(words.begin(), {"--authenticator", "sevlo"});
  return words;
}

bool certbotArgsSelectPlugin(const std::vector<std::string>& args) {
  // Compared as whole words, so "-asevlo" is no match and still gets the default pair in front.
  static constexpr std::array<std::string_view, 9> kChoosers = {
      "--authenticator", "-a",      "--installer", "-i",      "--standalone",
      "--webroot",       "--nginx", "--apache",    "--manual"};
  static constexpr std::array<std::string_view, 4> kChooserPrefixes = {
      "--authenticator=", "--installer=", "-a=", "-i="};
  for (const std::string& arg : args) {
    for (std::string_view word : kChoosers) {
      if (arg == word) return true;
    }
    for (std::string_view prefix : kChooserPrefixes) {
      if (arg.starts_with(prefix)) return true;
    }
  }
  return false;
}

std::vector<std::string> certbotCertonlyArgs(const NodeSettings& cfg,
                                             const std::vector<std::string>& domains) {
  std::vector<std::string> args{"certonly"};
  // The loop keeps the returned temporary vector alive, so its words can be moved out.
  for (std::string& word : certbotSevloConnectorArgs(cfg.certbotConnectorArgs)) {
    args.push_back(std::move(word));
  }
  // The address is an argument of its own, so blanks in it cannot split it.
  args.push_back("--email");
  args.push_back(cfg.certbotAccountEmail);
  args.insert(args.end(), {"--agree-tos", "--no-eff-email", "--non-interactive"});
  for (const std::string& domain : domains) {
    args.push_back("-d");
    args.push_back(domain);
  }
  return args;
}

}  // namespace ingress
