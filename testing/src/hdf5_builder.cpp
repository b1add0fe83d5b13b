/*
 * Builds small HDF5 files for tests: groups, datasets, attributes and links of several kinds, with
 * control over how they are stored. Each handle is wrapped in an Id, which closes it with the call
 * that fits its kind, and failures of the library are reported as test failures without stopping
 * the test. A caller creates a file first and passes it, or a group within it, as the location for
 * everything else. Damaging a signature is a separate step on the finished bytes, to be done after
 * the handles are closed.
 */
#include "sl_testing/hdf5_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace sl_testing::hdf5 {

namespace fs = std::filesystem;

namespace {

void ok(herr_t status, const char* what) { EXPECT_GE(status, 0) << what; }

// A failed call still yields an Id. Its negative value makes close() skip it, so cleaning up needs
// no special case.
Id checked(hid_t id, const std::string& what) {
  EXPECT_GE(id, 0) << what;
  return Id(id);
}

// Empty dims mean a scalar, which holds one element. Without max_dims the extent is fixed at dims.
Id space_of(const std::vector<hsize_t>& dims, const std::vector<hsize_t>& max_dims = {}) {
  if (dims.empty()) return checked(H5Screate(H5S_SCALAR), "H5Screate");
  return checked(H5Screate_simple(static_cast<int>(dims.size()), dims.data(),
                                  max_dims.empty() ? nullptr : max_dims.data()),
                 "H5Screate_simple");
}

}  // namespace

Id::~Id() { close(); }

Id& Id::operator=(Id&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released first, and the source is then emptied, so each handle is
    // closed just once. The self-assignment test keeps an Id from closing the handle it is about
    // to keep.
    close();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void Id::close() {
  if (id_ < 0) return;
  // HDF5 has a separate close call for each kind of object, so the library is asked what the
  // handle refers to.
  switch (H5Iget_type(id_)) {
    case H5I_FILE:
      // Closing the file is checked because buffered data may only be written at this point, where
      // an error would otherwise go unnoticed.
      ok(H5Fclose(id_), "H5Fclose");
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
  // This makes a second close(), such as the one from the destructor, do nothing.
  id_ = H5I_INVALID_HID;
}

Id create_file(const fs::path& path, const FileOptions& options) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  Id fcpl = checked(H5Pcreate(H5P_FILE_CREATE), "H5Pcreate");
  // HDF5 accepts a user block of 512 bytes or a larger power of two; 0 means none and is not
  // passed on.
  if (options.user_block > 0) ok(H5Pset_userblock(fcpl, options.user_block), "H5Pset_userblock");
  Id fapl = checked(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate");
  if (options.latest_format) {
    // With both bounds at the latest version the library writes its newest object formats rather
    // than the most widely readable ones.
    ok(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), "H5Pset_libver_bounds");
  }
  return checked(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl), "H5Fcreate " + path.string());
}

Id add_group(hid_t loc, const std::string& name, bool dense_attributes) {
  Id gcpl = checked(H5Pcreate(H5P_GROUP_CREATE), "H5Pcreate");
  // A compact limit of 0 sends attributes to dense storage from the first one on, instead of only
  // after several have been added.
  if (dense_attributes) ok(H5Pset_attr_phase_change(gcpl, 0, 0), "H5Pset_attr_phase_change");
  return checked(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT),
                 "H5Gcreate2 " + name);
}

void add_dataset(hid_t loc, const std::string& name, hid_t file_type, hid_t mem_type,
                 const std::vector<hsize_t>& dims, const void* data, const Layout& layout) {
  Id space = space_of(dims, layout.max_dims);
  Id dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
  // A chunk shape takes precedence over compact. Shuffle and deflate are looked at only here,
  // because HDF5 applies filters to chunked data alone. A max_dims beyond dims needs chunks as
  // well.
  if (!layout.chunk.empty()) {
    ok(H5Pset_chunk(dcpl, static_cast<int>(layout.chunk.size()), layout.chunk.data()),
       "H5Pset_chunk");
    // Filters run in the order they are added, so the bytes are regrouped first and then
    // compressed. A deflate level of 0 still adds the filter; a negative one leaves it out.
    if (layout.shuffle) ok(H5Pset_shuffle(dcpl), "H5Pset_shuffle");
    if (layout.deflate >= 0)
      ok(H5Pset_deflate(dcpl, static_cast<unsigned>(layout.deflate)), "H5Pset_deflate");
  } else if (layout.compact) {
    ok(H5Pset_layout(dcpl, H5D_COMPACT), "H5Pset_layout");
  }
  // The fill value is read as mem_type, the same type as the data in memory.
  if (layout.fill != nullptr)
    ok(H5Pset_fill_value(dcpl, mem_type, layout.fill), "H5Pset_fill_value");
  Id dataset =
      checked(H5Dcreate2(loc, name.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT),
              "H5Dcreate2 " + name);
  // Null data leaves the dataset unwritten, so readers get the fill value.
  if (data != nullptr)
    ok(H5Dwrite(dataset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
}

void add_attribute(hid_t object, const std::string& name, hid_t file_type, hid_t mem_type,
                   const std::vector<hsize_t>& dims, const void* data, bool null_space) {
  // A null dataspace has no elements at all, unlike a scalar, which has one. The dims are ignored
  // for it and nothing is written.
  Id space = null_space ? checked(H5Screate(H5S_NULL), "H5Screate") : space_of(dims);
  Id attribute =
      checked(H5Acreate2(object, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT),
              "H5Acreate2 " + name);
  if (data != nullptr && !null_space) ok(H5Awrite(attribute, mem_type, data), "H5Awrite");
}

void add_text_attribute(hid_t object, const std::string& name,
                        const std::vector<std::string>& texts, bool variable_length, bool scalar) {
  Id type = checked(H5Tcopy(H5T_C_S1), "H5Tcopy");
  // A scalar attribute has a single element, so only the first text is stored.
  const std::vector<hsize_t> dims =
      scalar ? std::vector<hsize_t>{} : std::vector<hsize_t>{texts.size()};
  if (variable_length) {
    ok(H5Tset_size(type, H5T_VARIABLE), "H5Tset_size");
    // Variable-length strings are passed to HDF5 as an array of char pointers. These lead into
    // texts, which outlives the write.
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    add_attribute(object, name, type, type, dims, pointers.empty() ? nullptr : pointers.data());
    return;
  }
  // The size starts at 1 because HDF5 rejects a string type of size 0, which empty texts would ask
  // for.
  std::size_t size = 1;
  for (const std::string& text : texts) size = std::max(size, text.size());
  ok(H5Tset_size(type, size), "H5Tset_size");
  // Null padding lets the longest text fill its slot completely; the default form reserves the
  // last byte for a terminator.
  ok(H5Tset_strpad(type, H5T_STR_NULLPAD), "H5Tset_strpad");
  // The texts lie end to end in slots of equal size: "ab" and "c" give size 2 and the bytes "ab",
  // "c" and one zero.
  std::string bytes(texts.size() * size, '\0');
  for (std::size_t i = 0; i < texts.size(); ++i) bytes.replace(i * size, texts[i].size(), texts[i]);
  add_attribute(object, name, type, type, dims, bytes.empty() ? nullptr : bytes.data());
}

// The target must already exist, since a hard link is a second name for the object itself. Both
// paths start from loc.
void add_hard_link(hid_t loc, const std::string& target_path, const std::string& name) {
  ok(H5Lcreate_hard(loc, target_path.c_str(), loc, name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
     "H5Lcreate_hard");
}

// Only the path is stored, so the target may be missing or be added later.
void add_soft_link(hid_t loc, const std::string& target_path, const std::string& name) {
  ok(H5Lcreate_soft(target_path.c_str(), loc, name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
     "H5Lcreate_soft");
}

// File and object names are stored as text and looked up when the link is followed, so neither has
// to exist now.
void add_external_link(hid_t loc, const std::string& file, const std::string& object,
                       const std::string& name) {
  ok(H5Lcreate_external(file.c_str(), object.c_str(), loc, name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
     "H5Lcreate_external");
}

// A user-defined link leads nowhere: traversing it fails.
hid_t refuse_traversal(const char*, hid_t, const void*, size_t, hid_t, hid_t) {
  return H5I_INVALID_HID;
}

void add_user_link(hid_t loc, const std::string& name) {
  constexpr H5L_type_t kClass = static_cast<H5L_type_t>(200);
  // A registration lasts for the whole process, so later calls find the class and only create the
  // link.
  if (H5Lis_registered(kClass) <= 0) {
    static const H5L_class_t link_class = {H5L_LINK_CLASS_T_VERS,
                                           kClass,
                                           "sl-testing-user-link",
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           refuse_traversal,
                                           nullptr,
                                           nullptr};
    ok(H5Lregister(&link_class), "H5Lregister");
  }
  const char payload[] = "opaque";
  // The payload size includes the terminating zero, so 7 bytes are stored with the link.
  ok(H5Lcreate_ud(loc, name.c_str(), kClass, payload, sizeof payload, H5P_DEFAULT, H5P_DEFAULT),
     "H5Lcreate_ud");
}

// Replaces occurrence nth of a signature, counted from 0, so nth = 1 changes the second one. Both
// texts must be 4 bytes long: with equal lengths, all offsets within the file stay valid. If there
// are too few occurrences the result is false and the file is left untouched.
bool overwrite_signature(const fs::path& path, std::string_view from, std::string_view to,
                         std::size_t nth) {
  EXPECT_EQ(from.size(), 4u);
  EXPECT_EQ(to.size(), 4u);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t at = bytes.find(from);
  for (std::size_t i = 0; i < nth && at != std::string::npos; ++i) at = bytes.find(from, at + 1);
  if (at == std::string::npos) return false;
  bytes.replace(at, 4, to);
  // Opening with trunc empties the file, so the whole content must be in memory and the reader
  // closed by now.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace sl_testing::hdf5
