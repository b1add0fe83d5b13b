#pragma once
// The station files that an IGRA2 archive's HTML directory index names.

#include <string>
#include <string_view>
#include <vector>

namespace sl_obs::igra2 {

/// One station file named by the index.
struct Listed {
  std::string station_id;  ///< the 11 letters or digits before the first "-", as spelled
  std::string file;        ///< the href value exactly
  std::string url;         ///< the collection directory, "/" and the file name
  bool operator==(const Listed&) const = default;
};

/// Whether an href value names a station file: it ends in ".txt.zip" or
/// ".txt", holds no "/" and no control character (C0, DEL, C1, NUL), and
/// the part before its first "-" (all of it when there is none) is 11 ASCII
/// letters or digits.
bool is_station_file_name(std::string_view name);

/// Every station file of the index text: the values of `href="..."`
/// (exactly that spelling) that name one, each once, sorted byte-wise by
/// file name, with `url` formed below `collection_dir`. A last value
/// without its closing quote ends the scan; nothing else is an error.
std::vector<Listed> scan_index(std::string_view html, std::string_view collection_dir);

}  // namespace sl_obs::igra2
