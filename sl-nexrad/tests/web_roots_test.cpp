#include "sl_nexrad/web_roots.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(WebRoots, AreTheEmbeddedPemBundle) {
  std::string_view pem = sl_nexrad::s3::web_roots_pem();
  std::size_t certs = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++certs;
  }
  // Any bundle the build names holds at least one root.
  EXPECT_GT(certs, 0u);
  EXPECT_NE(pem.rfind("-----END CERTIFICATE-----"), std::string_view::npos);
}
