#include "utils/random.hpp"

#include <gtest/gtest.h>

namespace mirawen::utils {
namespace {

// Stored names are made of the digest (private-message claim files), so it must stay the standard
// one: the published test vectors.
TEST(Sha256Hex, GivesTheStandardDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a")) << "the whole text, a NUL byte too";
}

}  // namespace
}  // namespace mirawen::utils
