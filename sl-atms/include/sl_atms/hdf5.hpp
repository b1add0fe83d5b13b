#pragma once
// Opening HDF5 files from memory, whole-file digests, and the small handle
// and error helpers every HDF5 call of sl_atms goes through.

#include <hdf5.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/result.hpp"

namespace sl_atms {

/// Turns HDF5's automatic error printing off for the calling thread (the
/// error stack is per thread) and plugin loading off for the process, so no
/// file can make the program load code. Every thread calls it before its
/// first HDF5 call; it cannot fail.
void quiet_hdf5();

/// The reader's text of the failure on the calling thread's error stack,
/// outermost description first; a fixed text when the stack is empty.
std::string hdf5_error_text();

/// An HDF5 identifier, closed by the call of its kind when the object goes.
class H5Id {
 public:
  H5Id() = default;
  explicit H5Id(hid_t id) : id_(id) {}
  ~H5Id() { reset(); }
  H5Id(H5Id&& other) noexcept : id_(other.id_) { other.id_ = H5I_INVALID_HID; }
  H5Id& operator=(H5Id&& other) noexcept;
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void reset();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

/// The 8 bytes that open an HDF5 superblock.
inline constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', 0x0d, 0x0a, 0x1a, 0x0a};

/// The offset of the signature: 0, 512, then each double, tried while the
/// offset plus 8 fits in the bytes; nothing when no tried offset holds it.
std::optional<std::uint64_t> find_signature(std::span<const unsigned char> bytes);

/// An HDF5 file opened read-only over an in-memory image that it owns;
/// closing the file releases the image. Move-only.
class Hdf5File {
 public:
  Hdf5File();
  ~Hdf5File();
  Hdf5File(Hdf5File&&) noexcept;
  Hdf5File& operator=(Hdf5File&&) noexcept;

  /// The file identifier (invalid for a default-constructed value).
  hid_t id() const;
  /// The image's bytes, from the superblock on (empty for a
  /// default-constructed value); they stay in place while the file lives.
  std::string_view image() const;
  /// Whether every global heap collection in the image is well formed, so
  /// that variable-length data may be read (see global_heaps_sound).
  bool variable_length_readable() const;

  /// The image and the identifier; opaque outside the opening code.
  struct State;
  explicit Hdf5File(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

/// Checks every "GCOL" global heap collection in the bytes (whose lengths
/// take `width` bytes, as the superblock states) the way the
/// reader walks its object list. libhdf5 1.10 loops for ever on an object
/// of index 0 and size 0, and reads past the collection for an object
/// larger than what is left of it; a file holding such a collection must
/// not have its variable-length data read. False when one is found.
bool global_heaps_sound(std::span<const unsigned char> bytes, std::size_t width = 8);

/// The size of lengths that the superblock at the start of `image` states (8 when unclear).
std::size_t length_width(std::span<const unsigned char> image);

/// The largest HDF5 file (inventory or granule) read into memory, 256 MiB:
/// a real ATMS granule pair takes a few MiB; a larger file is refused
/// before it is read.
inline constexpr std::uint64_t kHdf5FileCap = 268435456;

/// An opened file, the size of the user block in front of its superblock,
/// and (when opened from a path) the SHA-256 of every byte of the file.
struct OpenedHdf5 {
  Hdf5File file;
  std::uint64_t user_block = 0;
  std::string sha256;  ///< 64 lower-case hex digits; empty for open_hdf5_bytes
  /// With open_hdf5(path, true): the digest, taken over the image on a
  /// thread of its own while the caller reads the file (sha256 stays empty).
  /// Declared after `file`, so it is waited for before the image goes.
  std::future<std::string> digest_aside;
};

/// Opens the HDF5 file held in `bytes` (which may begin with a user block);
/// the reader takes the buffer over. `label` names the file in messages:
/// "{label}: no HDF5 signature found", "{label}: open: {reader text}".
Result<OpenedHdf5> open_hdf5_bytes(std::string bytes, std::string_view label);

/// Reads the file at `path` once (at most kHdf5FileCap bytes), takes its
/// digest from those bytes and opens them as open_hdf5_bytes does. A read
/// failure is "{path}: {system text}"; a larger file "{path}: the file holds
/// {size} bytes, more than the limit of 268435456 bytes".
/// With `aside`, the digest comes through digest_aside instead of sha256,
/// taken on another thread (in this one when no thread can be started).
Result<OpenedHdf5> open_hdf5(std::string_view path, bool aside = false);

}  // namespace sl_atms
