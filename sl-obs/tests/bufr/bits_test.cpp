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

// Every width at every bit position, up to the last bits of the buffer (the
// reader takes whole words where it can and single bytes near the end),
// against the field read one bit at a time.
TEST(BufrBitReader, EveryWidthAtEveryPosition) {
  std::string data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 24; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  auto bit_at = [&](std::uint64_t at) {
    return (static_cast<unsigned char>(data[at / 8]) >> (7 - at % 8)) & 1u;
  };
  const std::uint64_t end = 8 * data.size();
  for (std::uint32_t n = 1; n <= 64; ++n) {
    for (std::uint64_t at = 0; at + n <= end; ++at) {
      std::uint64_t want = 0;
      for (std::uint32_t k = 0; k < n; ++k) want = (want << 1) | bit_at(at + k);
      BitReader r{data, at, end};
      ASSERT_EQ(r.read(n, "w").value(), want) << n << " bits at " << at;
      ASSERT_EQ(r.bit, at + n);
    }
    BitReader past{data, end - n + 1, end};
    ASSERT_FALSE(past.read(n, "w")) << n;
  }
  // A section end before the buffer's end bounds the read, whole word or not.
  BitReader bounded{data, 0, 12};
  EXPECT_EQ(bounded.read(13, "w").error().message,
            "w: the data run past the end of section 4 (bit 0 + 13 > 12)");
}
