#pragma once
// Small tar archives for tests: ustar headers with their data, padded to
// whole blocks, and the two zero blocks that end an archive.

#include <string>
#include <utility>
#include <vector>

namespace sl_testing {

/// A ustar archive of regular files (name, data), in order, with its two
/// end-of-archive blocks. Names must fit the 100-byte name field.
std::string tar_bytes(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace sl_testing
