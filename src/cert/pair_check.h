// What openssl made, checked before it is put in place: its exit status alone does not say
// that the key and certificate were written (on a full disk it exits 0 beside an empty file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ingress {

// Succeeds when `certPEM` holds a certificate and `keyPEM` its private key, whole (PEM), and
// the certificate's DNS subject alternative names are `names`, in order. Errors: "the new
// certificate is empty", "the new key is empty", "the new certificate is not a whole PEM
// certificate", "the new key is not a whole PEM private key", "the new key does not belong to
// the new certificate", "the new certificate names <a, b> instead of <c, d>".
Status checkNewPair(std::string_view certPEM, std::string_view keyPEM,
                    const std::vector<std::string>& names);

}  // namespace ingress
