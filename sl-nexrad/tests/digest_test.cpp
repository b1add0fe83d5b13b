// The digest form every record uses.

#include "sl_nexrad/digest.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sl_testing/support.hpp"

namespace {

// The right length alone is not enough: an upper-case spelling is refused, so one digest has one
// spelling, and a comma or space that brings the text to 64 characters does not pass either.
TEST(IsHexSha256, OnlyTheFormHexSha256Gives) {
  using sl_nexrad::s3::is_hex_sha256;
  EXPECT_TRUE(is_hex_sha256(sl_nexrad::s3::hex_sha256("abc")));
  EXPECT_FALSE(is_hex_sha256(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_sha256(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_sha256(std::string(64, 'A')));
  EXPECT_FALSE(is_hex_sha256(std::string(63, 'a') + ","));
  EXPECT_FALSE(is_hex_sha256(" " + std::string(63, 'a')));
}

// The input is split between two updates, so the hasher has to carry its state from one to the
// next.
TEST(HexSha256, StreamedAndWholeAgree) {
  sl_nexrad::s3::Sha256 hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hasher.hex_final(), sl_nexrad::s3::hex_sha256("abc"));
  EXPECT_EQ(sl_nexrad::s3::hex_sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

TEST(Sha256File, HashesTheFileAsItsBytes) {
  sl_testing::TempDir dir;
  const std::string big(3 << 20, 'q');
  sl_testing::spit(dir / "abc", "abc");
  sl_testing::spit(dir / "big", big);
  EXPECT_EQ(sl_nexrad::s3::sha256_file(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sl_nexrad::s3::sha256_file(dir / "big").value(), sl_nexrad::s3::hex_sha256(big));
  // A file that cannot be opened comes back as the errno value, not as the digest of an empty
  // input.
  EXPECT_EQ(sl_nexrad::s3::sha256_file(dir / "none").error(), ENOENT);
}
