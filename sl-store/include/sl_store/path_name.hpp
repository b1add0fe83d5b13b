#pragma once
// The one rule for the name a path ends in: the name by which a fetch
// record's entry and a file a table command reads are matched, and the
// name an object key or a granule path is parsed from.

#include <optional>
#include <string_view>

namespace sl_store::path_name {

/// The last component of a "/"-separated path: trailing separators and "."
/// components do not count, so "dir/file/." and "dir/file/" name "file";
/// none for an empty path, a root, a lone "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path);

}  // namespace sl_store::path_name
