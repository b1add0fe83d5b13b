#include "sl_atms/hdf5.hpp"

#include <H5PLpublic.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "sl_nexrad/digest.hpp"
#include "sl_store/child.hpp"
#include "sl_store/files.hpp"

namespace sl_atms {

namespace {

// The reader shares the one buffer of an image instead of copying it: every
// allocation the core driver asks for is answered with that buffer and every
// copy is a no-op. The image is read-only, so no reallocation is allowed.
struct Image {
  std::string bytes;
  int property_lists = 0;  // property lists currently holding the image
  bool opened = false;     // whether the file driver holds it
};

void* image_malloc(size_t size, H5FD_file_image_op_t op, void* udata) {
  auto* image = static_cast<Image*>(udata);
  if (size != image->bytes.size()) return nullptr;
  switch (op) {
    case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_SET:
    case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_COPY:
    case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_GET:
      ++image->property_lists;
      return image->bytes.data();
    case H5FD_FILE_IMAGE_OP_FILE_OPEN:
      if (image->opened) return nullptr;
      image->opened = true;
      return image->bytes.data();
    default:
      return nullptr;
  }
}

void* image_memcpy(void* dest, const void* src, size_t size, H5FD_file_image_op_t, void* udata) {
  auto* image = static_cast<Image*>(udata);
  if (dest != image->bytes.data() || src != image->bytes.data() || size != image->bytes.size()) {
    return nullptr;
  }
  return dest;
}

void* image_realloc(void*, size_t, H5FD_file_image_op_t, void*) { return nullptr; }

herr_t image_free(void* ptr, H5FD_file_image_op_t op, void* udata) {
  auto* image = static_cast<Image*>(udata);
  if (ptr != image->bytes.data()) return -1;
  switch (op) {
    case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_CLOSE:
      if (image->property_lists == 0) return -1;
      --image->property_lists;
      return 0;
    case H5FD_FILE_IMAGE_OP_FILE_CLOSE:
      if (!image->opened) return -1;
      image->opened = false;
      return 0;
    default:
      return -1;
  }
}

// The image outlives every user of it (see Hdf5File::State), so the
// driver's copies of the user data are the same pointer.
void* image_udata_copy(void* udata) { return udata; }
herr_t image_udata_free(void*) { return 0; }

constexpr std::size_t kChunkCacheBytes = 67108864;
constexpr std::size_t kChunkCacheSlots = 521;

herr_t collect_error(unsigned, const H5E_error2_t* err, void* data) {
  auto* texts = static_cast<std::vector<std::string>*>(data);
  std::string text = err->desc != nullptr ? err->desc : "";
  if (text.empty()) {
    char minor[128] = {};
    if (H5Eget_msg(err->min_num, nullptr, minor, sizeof minor) > 0) text = minor;
  }
  if (!text.empty() && (texts->empty() || texts->back() != text)) texts->push_back(std::move(text));
  return 0;
}

}  // namespace

void quiet_hdf5() {
  static std::once_flag plugins_off;
  std::call_once(plugins_off, [] { H5PLset_loading_state(0); });
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

std::string hdf5_error_text() {
  std::vector<std::string> texts;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &texts);
  if (texts.empty()) return "unknown HDF5 failure";
  if (texts.size() == 1) return texts.front();
  return texts.front() + ": " + texts.back();
}

H5Id& H5Id::operator=(H5Id&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void H5Id::reset() {
  if (id_ < 0) return;
  switch (H5Iget_type(id_)) {
    case H5I_FILE:
      H5Fclose(id_);
      break;
    case H5I_GROUP:
      H5Gclose(id_);
      break;
    case H5I_DATATYPE:
      H5Tclose(id_);
      break;
    case H5I_DATASPACE:
      H5Sclose(id_);
      break;
    case H5I_DATASET:
      H5Dclose(id_);
      break;
    case H5I_ATTR:
      H5Aclose(id_);
      break;
    case H5I_GENPROP_LST:
      H5Pclose(id_);
      break;
    default:
      break;
  }
  id_ = H5I_INVALID_HID;
}

namespace {

std::span<const unsigned char> as_bytes(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The image is declared before the identifier and the file is closed in the
// destructor body, so the driver never sees its buffer go first.
struct Hdf5File::State {
  Image image;
  // Taken on the first ask: a decode reads no variable-length data and
  // so never pays for the scan of the whole image.
  std::optional<bool> heaps_sound;
  hid_t file = H5I_INVALID_HID;
  ~State() {
    if (file >= 0) H5Fclose(file);
  }
};

Hdf5File::Hdf5File() = default;
Hdf5File::~Hdf5File() = default;
Hdf5File::Hdf5File(Hdf5File&&) noexcept = default;
Hdf5File& Hdf5File::operator=(Hdf5File&&) noexcept = default;
Hdf5File::Hdf5File(std::unique_ptr<State> state) : state_(std::move(state)) {}
hid_t Hdf5File::id() const { return state_ ? state_->file : H5I_INVALID_HID; }
std::string_view Hdf5File::image() const {
  return state_ ? std::string_view(state_->image.bytes) : std::string_view();
}
bool Hdf5File::variable_length_readable() const {
  if (!state_) return false;
  if (!state_->heaps_sound) {
    const std::span<const unsigned char> bytes = as_bytes(state_->image.bytes);
    state_->heaps_sound = global_heaps_sound(bytes, length_width(bytes));
  }
  return *state_->heaps_sound;
}

namespace {

std::uint64_t little_endian(const unsigned char* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

// One collection at `at` with lengths of `width` bytes: header "GCOL",
// version, 3 reserved bytes, the collection size; then objects of index
// (2), reference count (2), reserved (4), size (width) and the data,
// aligned to 8 bytes. Index 0 is the free space, its size taken whole.
bool collection_sound(std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
  const std::size_t header = 8 + width;
  const std::size_t object_header = 8 + width;
  if (bytes.size() - at < header) return true;  // the reader cannot load it at all
  const std::uint64_t size = little_endian(bytes.data() + at + 8, width);
  if (size < header || size > bytes.size() - at) return true;  // refused by the reader as well
  std::uint64_t p = header;
  while (p < size) {
    if (size - p < object_header) break;  // trailing free space
    const unsigned index = bytes[at + p] | (bytes[at + p + 1] << 8);
    const std::uint64_t object_size = little_endian(bytes.data() + at + p + 8, width);
    std::uint64_t need = object_size;
    if (index > 0) {
      if (object_size > size) return false;
      need = object_header + ((object_size + 7) & ~std::uint64_t{7});
    }
    if (need == 0 || need > size - p) return false;
    p += need;
  }
  return true;
}

}  // namespace

std::size_t length_width(std::span<const unsigned char> image) {
  // The superblock states the size of lengths: byte 14 in versions 0 and 1,
  // byte 10 in versions 2 and 3.
  if (image.size() < 16) return 8;
  const std::size_t width = image[8] <= 1 ? image[14] : image[10];
  return width == 2 || width == 4 || width == 8 ? width : 8;
}

bool global_heaps_sound(std::span<const unsigned char> bytes, std::size_t width) {
  static constexpr unsigned char kCollection[4] = {'G', 'C', 'O', 'L'};
  const unsigned char* start = bytes.data();
  const unsigned char* end = start + bytes.size();
  for (const unsigned char* p = start; p < end;) {
    const void* hit = memmem(p, static_cast<std::size_t>(end - p), kCollection, 4);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - start);
    if (!collection_sound(bytes, at, width)) return false;
    p = start + at + 1;
  }
  return true;
}

std::optional<std::uint64_t> find_signature(std::span<const unsigned char> bytes) {
  const std::uint64_t size = bytes.size();
  for (std::uint64_t offset = 0; size >= 8 && offset <= size - 8;
       offset = offset == 0 ? 512 : offset * 2) {
    if (std::memcmp(bytes.data() + offset, kHdf5Signature, 8) == 0) return offset;
    if (offset > (UINT64_MAX >> 1)) break;
  }
  return std::nullopt;
}

Result<OpenedHdf5> open_hdf5_bytes(std::string bytes, std::string_view label) {
  quiet_hdf5();
  const std::optional<std::uint64_t> offset = find_signature(as_bytes(bytes));
  if (!offset) return fail(std::string(label) + ": no HDF5 signature found");
  // The reader counts addresses from the superblock, so it gets the bytes
  // from the signature on; the move into place needs no second buffer.
  if (*offset > 0) bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*offset));

  auto state = std::make_unique<Hdf5File::State>();
  state->image.bytes = std::move(bytes);
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5FD_file_image_callbacks_t callbacks = {image_malloc, image_memcpy,     image_realloc,
                                           image_free,   image_udata_copy, image_udata_free,
                                           &state->image};
  const bool configured =
      fapl.valid() && H5Pset_fapl_core(fapl.get(), 1 << 16, 0) >= 0 &&
      H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG) >= 0 &&
      H5Pset_cache(fapl.get(), 0, kChunkCacheSlots, kChunkCacheBytes, 0.75) >= 0 &&
      H5Pset_file_image_callbacks(fapl.get(), &callbacks) >= 0 &&
      H5Pset_file_image(fapl.get(), state->image.bytes.data(), state->image.bytes.size()) >= 0;
  if (!configured) return fail(std::string(label) + ": open: " + hdf5_error_text());
  // The core driver treats two opens of one name as one file, so every
  // image is named after its own (live, hence unique) address.
  char name[48];
  std::snprintf(name, sizeof name, "sl-atms-image-%p", static_cast<void*>(&state->image));
  state->file = H5Fopen(name, H5F_ACC_RDONLY, fapl.get());
  if (state->file < 0) return fail(std::string(label) + ": open: " + hdf5_error_text());
  return OpenedHdf5{Hdf5File(std::move(state)), *offset, {}, {}};
}

Result<OpenedHdf5> open_hdf5(std::string_view path, bool aside) {
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::child::read_input(std::filesystem::path(std::string(path)), kHdf5FileCap);
  if (!bytes) return fail(bytes.error().message(path));
  // The digest covers every byte, the user block included, and is taken
  // from the same buffer the reader then opens: the file is read once.
  if (!aside) {
    std::string digest = sl_nexrad::s3::hex_sha256(*bytes);
    Result<OpenedHdf5> opened = open_hdf5_bytes(std::move(*bytes), path);
    if (opened) opened->sha256 = std::move(digest);
    return opened;
  }
  // The user block is hashed here, since the opening drops it from the
  // buffer; the rest is the image, which stays in place while the file is
  // open and is only ever read.
  auto hasher = std::make_shared<sl_nexrad::s3::Sha256>();
  const std::optional<std::uint64_t> offset = find_signature(as_bytes(*bytes));
  if (offset) hasher->update(std::string_view(*bytes).substr(0, *offset));
  Result<OpenedHdf5> opened = open_hdf5_bytes(std::move(*bytes), path);
  if (!opened) return opened;
  auto rest = [hasher, image = opened->file.image()] {
    hasher->update(image);
    return hasher->hex_final();
  };
  try {
    opened->digest_aside = std::async(std::launch::async, rest);
  } catch (const std::system_error&) {
    std::promise<std::string> here;
    here.set_value(rest());
    opened->digest_aside = here.get_future();
  }
  return opened;
}

}  // namespace sl_atms
