/*
 * Issues a self-signed test pair and stores it on a RecordingHost under the names selfSignedFiles
 * gives, in the folder whose name makePrivateDirectory would build.
 */
#include "support/openssl_output.h"

#include "cert/self_signed.h"
#include "core/files.h"
#include "pki.h"
#include "site/certificate_files.h"

namespace ingress::test {

std::string opensslWorkDir(std::string_view certDir) {
  return pathJoin(certDir,
                  std::string(kSelfSignedWorkPrefix) + std::string(RecordingHost::kPrivateSuffix));
}

void addOpensslOutput(RecordingHost& host, std::string_view certDir,
                      const std::vector<std::string>& names) {
  const testpki::Issued pair = testpki::selfSigned({.commonName = "test", .dnsNames = names});
  // `names` must not be empty: front() has no meaning on an empty vector.
  const SelfSignedFiles files = selfSignedFiles(opensslWorkDir(certDir), names.front());
  host.addFile(files.key, pair.keyPEM);
  host.addFile(files.cert, pair.certPEM);
}

}  // namespace ingress::test
