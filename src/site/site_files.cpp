#include "site/site_files.h"

namespace ingress {

KeyedMutex& siteFileLocks() {
  static KeyedMutex locks;
  return locks;
}

}  // namespace ingress
