#pragma once
// The contained reader of a program: the executable of its own that holds
// the reading a child does (libhdf5, libnetcdf), so that the program that
// owns the outputs neither links nor maps those libraries and starts fast.
//
// The reader is found beside the program's own executable (as in the build
// tree, where both are built into one folder), else in the helper folder of
// the install layout, given relative to the program's folder; never
// through PATH. Program and reader must be of one build: the parent reads
// the reader's build marker (NIMBO_BRIDGE_SOURCE_REV= and the revision)
// before it starts it, so a reader of another build is refused before any
// of its code runs and whatever its answers would look like.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sl_store::reader {

/// The most bytes of a reader the marker search reads, 1 GiB: far beyond
/// any reader (a few MiB), a bound for a file that is no reader at all.
inline constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 30;

/// Where the reader `name` of the running program is: `name` beside the
/// program's own executable when that file exists, else
/// `{folder}/{from_bin}/{name}` (normalized), where the installed reader
/// is and where a failure to start it then names. Failure: "cannot start
/// the contained reader: the program's own executable was not found (...)".
std::expected<std::filesystem::path, std::string> locate(std::string_view name,
                                                         std::string_view from_bin);

/// Whether the reader at `path` is of the build of `revision`: its first
/// build marker names that revision. Failures, one line each: "{path}:
/// cannot start the contained reader: {os error}", "{path}: the contained
/// reader is of another build (revision {theirs}, this program's
/// {revision})", "{path}: the contained reader carries no build marker".
std::expected<void, std::string> check_build(const std::filesystem::path& path,
                                             std::string_view revision);

/// locate, then check_build: the reader to spawn.
std::expected<std::filesystem::path, std::string> of_this_build(std::string_view name,
                                                                std::string_view from_bin,
                                                                std::string_view revision);

}  // namespace sl_store::reader
