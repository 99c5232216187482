// Test helper: what a successful openssl run leaves in the private folder a RecordingHost hands
// the self-signed generator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/recording_host.h"

namespace ingress::test {

// The recorder's private folder for openssl's work in `certDir`.
std::string opensslWorkDir(std::string_view certDir);

// Puts a matching key and certificate for `names` (the first one names the files, as the
// generator names them) into opensslWorkDir(certDir) on `host`, as openssl would write them.
void addOpensslOutput(RecordingHost& host, std::string_view certDir,
                      const std::vector<std::string>& names);

}  // namespace ingress::test
