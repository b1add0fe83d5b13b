// make_atms_granules DIR PAIRS SCANS [--deflate]: writes PAIRS builder
// granule pairs of SCANS scans each into DIR and DIR/pairs.txt.

#include <cstdio>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_testing/atms_granules.hpp"

int main(int argc, char** argv) {
  const bool deflate = argc == 5 && std::string_view(argv[4]) == "--deflate";
  auto pairs =
      argc >= 4 ? sl_nexrad::text::parse_unsigned(argv[2], 100000) : std::unexpected(std::string());
  auto scans = argc >= 4 ? sl_nexrad::text::parse_unsigned(argv[3], 1000000)
                         : std::unexpected(std::string());
  if ((argc != 4 && !deflate) || !pairs || !scans) {
    std::fputs("usage: make_atms_granules DIR PAIRS SCANS [--deflate]\n", stderr);
    return 2;
  }
  sl_testing::atms::write_pairs(argv[1], *pairs, *scans, deflate);
  return 0;
}
