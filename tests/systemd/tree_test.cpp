// The container's root file system, made before the tests that boot it (the CTest fixture
// systemd_tree): one test slot pays for the first build while the others go on.
#include <gtest/gtest.h>

#include <string>

#include "support/systemd_container.h"

namespace ingress::test {
namespace {

TEST(SystemdTree, Built) {
  std::string failure;
  EXPECT_NE(systemdTree(&failure), "") << failure;
}

}  // namespace
}  // namespace ingress::test
