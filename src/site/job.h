// One unit of site work: a request body and the application it names.
#pragma once

#include <string>

namespace ingress {

struct Job {
  std::string PayloadJSON;  // the request body as text (a site payload object)
  std::string DeploymentID;
  std::string AppID;
};

}  // namespace ingress
