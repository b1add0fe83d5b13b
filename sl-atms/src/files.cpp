/*
 * Writes byte strings and flat arrays of numbers to files, and turns a failed write into an error
 * that names the path. The three typed writers share one template, which views the values as raw
 * bytes and passes them to write_file, where the error number becomes text through os_failure.
 */
#include "sl_store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sl_atms/decode.hpp"
#include "sl_store/error.hpp"

namespace sl_atms {

namespace {

// Nothing below swaps bytes, so a big-endian build has to stop here.
static_assert(std::endian::native == std::endian::little,
              "the flat arrays are written as the host holds them");

template <class T>
Result<void> write_values(std::string_view dir, std::string_view name, std::span<const T> values) {
  return write_file(
      joined(dir, name),
      std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()));
}

}  // namespace

// An absolute `name` replaces `dir` altogether, as the path operator / does; an empty `dir` gives
// `name` alone.
std::string joined(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(std::string(dir)) / std::string(name)).string();
}

std::unexpected<Error> os_failure(const std::string& path, int err) {
  return fail(path + ": " + sl_store::error::os_error_text(err));
}

Result<void> write_file(const std::string& path, std::string_view bytes) {
  if (std::expected<void, int> written = sl_store::files::write_file(path, bytes); !written) {
    return os_failure(path, written.error());
  }
  return {};
}

Result<void> write_f32(std::string_view dir, std::string_view name, std::span<const float> values) {
  return write_values(dir, name, values);
}
Result<void> write_f64(std::string_view dir, std::string_view name,
                       std::span<const double> values) {
  return write_values(dir, name, values);
}
Result<void> write_i32(std::string_view dir, std::string_view name,
                       std::span<const std::int32_t> values) {
  return write_values(dir, name, values);
}

}  // namespace sl_atms
