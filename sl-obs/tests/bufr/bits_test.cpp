#include "sl_obs/bufr/bits.hpp"

#include <gtest/gtest.h>

using namespace sl_obs::bufr;

TEST(BufrBitReader, ReadsAndBounds) {
  std::string data = "\xA5\x0F\xF0\x81";
  BitReader r{data, 0, 32};
  EXPECT_EQ(r.read(0, "w").value(), 0u);
  EXPECT_EQ(r.bit, 0u);
  EXPECT_EQ(r.read(65, "w").error().message, "w: a 65-bit field is wider than this reader's word");
  r.bit = 3;
  EXPECT_EQ(r.read_bytes(2, "w").value(), std::string("\x28\x7F", 2));  // bits 3 to 18
  EXPECT_EQ(r.bit, 19u);
  r.bit = 0;
  EXPECT_EQ(r.read(32, "w").value(), 0xA50FF081u);
  r.bit = 8;
  auto past = r.read(25, "where");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message,
            "where: the data run past the end of section 4 (bit 8 + 25 > 32)");
  EXPECT_EQ(r.bit, 8u);
  EXPECT_EQ(r.read(24, "w").value(), 0x0FF081u);
  std::string eight = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\x80";
  BitReader wide{eight, 4, 72};
  EXPECT_EQ(wide.read(64, "w").value(), 0x123456789ABCDEF8u);
}
