/*
 * Checks hashing and hex output against fixed answers, empty input included.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <array>

namespace ingress {
namespace {

TEST(Digest, SHA256AndHexMatchKnownValues) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These bytes show that leading zeros and digit order are kept.
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace ingress
