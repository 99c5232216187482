// The daemon's answer bodies that several suites expect, written out byte for byte.
#pragma once

#include <string>

#include "support/e2e.h"

namespace ingress::test {

// The message goes between the quotes unescaped, so it must already be valid inside a JSON string.
// The key order and the closing newline count too, because the body is compared byte for byte.
inline std::string succeeded(const std::string& message) {
  return R"({"data":null,"error":null,"message":")" + message +
         R"(","status":"success","task_id":""})" + "\n";
}

// `message` as it stands inside a JSON string.
inline std::string failedWithMessage(const std::string& message) {
  // The same text fills both the error object and the top-level message.
  return R"({"data":null,"error":{"message":")" + message + R"("},"message":")" + message +
         R"(","status":"failed","task_id":""})" + "\n";
}

// The node ID comes from kTestNodeID, which the Daemon fixture also passes as NODE_ID, so this
// body fits a daemon started without overriding that variable.
inline const std::string kHealth =
    "{\"data\":{\"daemon_version\":\"0.3.11\",\"message\":\"ingress active API reachable\","
    "\"node_id\":\"" +
    std::string(kTestNodeID) +
    "\",\"node_type\":\"ingress\"},\"error\":null,"
    "\"message\":\"ingress node healthy\",\"status\":\"success\",\"task_id\":\"\"}\n";
inline const std::string kUnauthorized =
    "{\"data\":null,\"error\":{\"code\":\"unauthorized\"},\"message\":\"unauthorized\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
inline const std::string kNotFound =
    "{\"data\":null,\"error\":{\"code\":\"not_found\"},\"message\":\"not found\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
// Only the message differs from kNotFound; the code is the same, so a check of the code cannot
// tell them apart.
inline const std::string kTaskNotFound =
    "{\"data\":null,\"error\":{\"code\":\"not_found\"},\"message\":\"task not found\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
inline const std::string kAcknowledged = succeeded("task acknowledged");
inline const std::string kConfigured = succeeded("Sevlo reverse proxy configured");
inline const std::string kCleanupAccepted = succeeded("cleanup accepted");
inline const std::string kLetsEncryptAnswer =
    "{\"data\":{\"ssl_managed_by\":\"lets_encrypt\",\"ssl_status\":\"lets_encrypt\"},"
    "\"error\":null,\"message\":\"SSL configured\",\"status\":\"success\",\"task_id\":\"\"}\n";

}  // namespace ingress::test
