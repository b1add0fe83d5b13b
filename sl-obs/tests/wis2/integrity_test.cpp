// Payload integrity: strict Base64 in both alphabets and the three digests.

#include "sl_obs/wis2/integrity.hpp"

#include <gtest/gtest.h>

namespace {

using sl_obs::wis2::strict_base64;
using sl_obs::wis2::verify_integrity;

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(Wis2Integrity, StrictBase64) {
  EXPECT_EQ(strict_base64("", kStandard), "");
  EXPECT_EQ(strict_base64("TWFu", kStandard), "Man");
  EXPECT_EQ(strict_base64("TWE=", kStandard), "Ma");
  EXPECT_EQ(strict_base64("TQ==", kStandard), "M");
  EXPECT_EQ(strict_base64("+/+/", kStandard), "\xFB\xFF\xBF");
  for (std::string_view bad : {"TWE", "TQ", "TQ=", "TR==", "TWF=", "TW=u", "TQ===", "TWFu\n",
                               " TWFu", "-_-_", "====", "T===", "TQ==TQ=="}) {
    EXPECT_FALSE(strict_base64(bad, kStandard)) << bad;
  }
}

TEST(Wis2Integrity, DigestsInBothAlphabets) {
  // SHA-256 of "abc": ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad.
  const std::string sha256_abc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  EXPECT_EQ(verify_integrity("sha256", sha256_abc, "abc"), true);
  EXPECT_EQ(verify_integrity("SHA256", sha256_abc, "abd"), false);
  EXPECT_EQ(verify_integrity("sha256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", "abc"),
            true);
  // Unpadded: not canonical in either alphabet.
  EXPECT_EQ(verify_integrity("sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", "abc"),
            std::nullopt);
  // SHA-512 of "abc", in upper case as a method name.
  const std::string sha512_abc =
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
  EXPECT_EQ(verify_integrity("SHA512", sha512_abc, "abc"), true);
  EXPECT_EQ(verify_integrity("sha384", sha512_abc, "abc"), false);  // another length
  EXPECT_EQ(verify_integrity("sha3-256", sha256_abc, "abc"), std::nullopt);
  EXPECT_EQ(verify_integrity("", sha256_abc, "abc"), std::nullopt);
  EXPECT_EQ(verify_integrity("sha512", "", "abc"), false);
  EXPECT_EQ(verify_integrity("sha512", "A2KNxvks...S8qfSCw==", "abc"), std::nullopt);
}

}  // namespace
