/*
 * Feeds detect_format short byte strings and checks which format, if any, it reports from the
 * leading bytes.
 */
#include "dataloft/format.hpp"

#include <gtest/gtest.h>

namespace dataloft {
namespace {

TEST(DetectFormat, FirstBytesOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::optional<Format> format;
  };
  // The s suffix keeps embedded NUL bytes: the CDF\x02 case is eight bytes long, where a plain
  // literal would end after four.
  const Case cases[] = {
      {"CDF\x01"s, Format::Cdf1},
      {"CDF\x02\0\0\0\0"s, Format::Cdf2},
      {"CDF\x05 and more"s, Format::Cdf5},
      {"\x89HDF\r\n\x1a\n"s, Format::Netcdf4},
      {"\x89HDF\r\n\x1a\nxyz"s, Format::Netcdf4},
      {"CDF\x03"s, std::nullopt},
      {"CDF"s, std::nullopt},
      {"\x89HDF\r\n\x1a"s, std::nullopt},
      {""s, std::nullopt},
      {"netcdf text {}\n"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(c.head), c.format) << c.head;
}

}  // namespace
}  // namespace dataloft
