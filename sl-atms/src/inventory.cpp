/*
 * Turns an open HDF5 file into a record of its groups, datasets and attributes, and that record
 * into JSON. The walk starts at the root group and recurses through hard links, appending to one
 * shared record, while a shared state carries the nesting depth, the group addresses already seen
 * and whether variable-length text may be read. Attribute values go through a dispatch on datatype
 * class: integers, floats and strings are read, other classes are shown by their type name. An
 * attribute that cannot be read becomes a marker string in its place, whereas a member that cannot
 * be opened ends the whole walk with an error.
 */
#include "sl_atms/inventory.hpp"

#include <cmath>
#include <map>
#include <optional>

namespace sl_atms {

namespace {

// Datatypes nest (arrays of arrays, enums of ...); a crafted file could nest
// them without end, so the display text stops descending here.
constexpr int kMaxTypeDepth = 32;
// Fixed-length text attributes are read whole; their bytes are capped too.
constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 30;

// Declared ahead because the two functions call each other: a nested type asks for its base type's
// name, which may be nested again.
std::string dtype_name_at(hid_t type, int depth);

// Names the type that an array, enum or variable-length type is built on. Each level adds one to
// the depth, so array[3]<enum<uint8>> names the array at depth 0, the enum at 1 and the integer at
// 2. At the limit the text ends in "..." instead of descending.
std::string base_name(hid_t type, int depth) {
  if (depth >= kMaxTypeDepth) return "...";
  H5Id base(H5Tget_super(type));
  if (!base.valid()) return "unknown";
  return dtype_name_at(base.get(), depth + 1);
}

std::string dtype_name_at(hid_t type, int depth) {
  const std::size_t bits = H5Tget_size(type) * 8;
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      return (H5Tget_sign(type) == H5T_SGN_NONE ? "uint" : "int") + std::to_string(bits);
    case H5T_FLOAT:
      return "float" + std::to_string(bits);
    case H5T_STRING:
      return "string";
    case H5T_COMPOUND:
      // The member count is negative when the library call fails; clamping it shows such a type as
      // compound[0].
      return "compound[" + std::to_string(std::max(H5Tget_nmembers(type), 0)) + "]";
    case H5T_ARRAY: {
      const int rank = H5Tget_array_ndims(type);
      std::string text = "array[";
      // The rank is checked before the call below fills the fixed-size array. A rank outside the
      // range leaves the brackets empty, while dimensions 2 and 3 give "array[2, 3]<...>".
      if (rank > 0 && rank <= H5S_MAX_RANK) {
        hsize_t dims[H5S_MAX_RANK] = {};
        H5Tget_array_dims2(type, dims);
        for (int i = 0; i < rank; ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
      }
      return text + "]<" + base_name(type, depth) + ">";
    }
    case H5T_ENUM:
      return "enum<" + base_name(type, depth) + ">";
    case H5T_VLEN:
      return "varlen<" + base_name(type, depth) + ">";
    case H5T_OPAQUE:
      return "opaque[" + std::to_string(H5Tget_size(type)) + "]";
    case H5T_REFERENCE:
      return "reference";
    case H5T_BITFIELD:
      return "bitfield" + std::to_string(bits);
    case H5T_TIME:
      return "time" + std::to_string(bits);
    default:
      return "unknown";
  }
}

// The number of elements of a dataspace as a checked product, nothing when
// it passes the cap or cannot be read. A scalar holds one, a null none.
std::optional<std::uint64_t> element_count(hid_t space) {
  switch (H5Sget_simple_extent_type(space)) {
    case H5S_SCALAR:
      return 1;
    case H5S_NULL:
      return 0;
    case H5S_SIMPLE:
      break;
    default:
      return std::nullopt;
  }
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0 || rank > H5S_MAX_RANK) return std::nullopt;
  hsize_t dims[H5S_MAX_RANK] = {};
  if (H5Sget_simple_extent_dims(space, dims, nullptr) < 0) return std::nullopt;
  std::uint64_t count = 1;
  for (int i = 0; i < rank; ++i) {
    // Dividing the cap tests the product before it is formed, so the multiplication cannot wrap. A
    // zero dimension skips the division and turns the count into 0, where it stays: 4, 0, 5 runs
    // 4, 0, 0.
    if (dims[i] != 0 && count > kMaxElements / dims[i]) return std::nullopt;
    count *= dims[i];
  }
  if (count > kMaxElements) return std::nullopt;
  return count;
}

// The marker takes the place of a value, so one bad attribute does not cost the rest of the
// inventory.
Json unreadable(std::string_view kind) { return "<unreadable " + std::string(kind) + ">"; }

// The library writes count elements of mem_type into a buffer of T, so the two must describe the
// same native type. The result is widened to double, the one form that numbers() takes.
template <class T>
std::optional<std::vector<double>> read_numbers(hid_t attribute, hid_t mem_type,
                                                std::uint64_t count) {
  std::vector<T> values(count);
  // With no elements the read is skipped and an empty vector returned, which callers tell apart
  // from the empty optional of a failed read.
  if (count > 0 && H5Aread(attribute, mem_type, values.data()) < 0) return std::nullopt;
  return std::vector<double>(values.begin(), values.end());
}

// Size and sign of the stored type choose a native type of the same width, so the read converts
// byte order at most and no value is narrowed. Widths such as 3 bytes, or a missing count, give
// the unreadable marker.
Json integer_value(hid_t attribute, hid_t type, std::optional<std::uint64_t> count) {
  const std::size_t size = H5Tget_size(type);
  const bool is_signed = H5Tget_sign(type) != H5T_SGN_NONE;
  if (!count || (size != 1 && size != 2 && size != 4 && size != 8)) return unreadable("integer");
  std::optional<std::vector<double>> values;
  switch (size) {
    case 1:
      values = is_signed ? read_numbers<std::int8_t>(attribute, H5T_NATIVE_INT8, *count)
                         : read_numbers<std::uint8_t>(attribute, H5T_NATIVE_UINT8, *count);
      break;
    case 2:
      values = is_signed ? read_numbers<std::int16_t>(attribute, H5T_NATIVE_INT16, *count)
                         : read_numbers<std::uint16_t>(attribute, H5T_NATIVE_UINT16, *count);
      break;
    case 4:
      values = is_signed ? read_numbers<std::int32_t>(attribute, H5T_NATIVE_INT32, *count)
                         : read_numbers<std::uint32_t>(attribute, H5T_NATIVE_UINT32, *count);
      break;
    default:
      values = is_signed ? read_numbers<std::int64_t>(attribute, H5T_NATIVE_INT64, *count)
                         : read_numbers<std::uint64_t>(attribute, H5T_NATIVE_UINT64, *count);
      break;
  }
  return values ? numbers(*values) : unreadable("integer");
}

Json float_value(hid_t attribute, hid_t type, std::optional<std::uint64_t> count) {
  const std::size_t size = H5Tget_size(type);
  // Other widths are shown by type name, so a two-byte float appears as "<float16>". This comes
  // before the count check and so applies whatever the number of elements.
  if (size != 4 && size != 8) return "<" + dtype_name(type) + ">";
  const char* kind = size == 8 ? "float64" : "float32";
  if (!count) return unreadable(kind);
  std::optional<std::vector<double>> values =
      size == 8 ? read_numbers<double>(attribute, H5T_NATIVE_DOUBLE, *count)
                : read_numbers<float>(attribute, H5T_NATIVE_FLOAT, *count);
  return values ? numbers(*values) : unreadable(kind);
}

// Variable-length texts; the reader's allocations are reclaimed on every path.
// The buffer always holds one pointer per element of the attribute's own
// dataspace: the reader fills (and the reclaim walks) every one of them.
std::optional<std::vector<std::string>> read_variable_texts(hid_t attribute, hid_t type,
                                                            hid_t space, std::uint64_t count) {
  // The memory type is a variable-length C string that takes over the character set of the stored
  // type, so the read need not convert between ASCII and UTF-8.
  H5Id mem(H5Tcopy(H5T_C_S1));
  if (!mem.valid() || H5Tset_size(mem.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(mem.get(), H5Tget_cset(type)) < 0) {
    return std::nullopt;
  }
  // The pointers start as null so that, after a read that fails partway, the reclaim below meets
  // either a real allocation or null, never an indeterminate value.
  std::vector<char*> pointers(count, nullptr);
  if (count == 0) return std::vector<std::string>{};
  const bool ok = H5Aread(attribute, mem.get(), pointers.data()) >= 0;
  std::vector<std::string> texts;
  if (ok) {
    texts.reserve(count);
    // An element that was never written can come back as a null pointer; it is recorded as an
    // empty text, which keeps the list as long as the dataspace.
    for (const char* p : pointers) texts.emplace_back(p != nullptr ? p : "");
  }
  // This must follow the copying above, since it frees the strings the pointers refer to. It also
  // runs after a failed read, to release whatever was allocated before the failure.
  H5Dvlen_reclaim(mem.get(), space, H5P_DEFAULT, pointers.data());
  if (!ok) return std::nullopt;
  return texts;
}

// Cuts at the first NUL whatever the padding mode; without a NUL the whole field is kept. Trailing
// spaces go only for space-padded types, so the four bytes "AB  " become "AB" there and stay as
// they are otherwise.
std::string fixed_text(const char* start, std::size_t size, H5T_str_t pad) {
  std::string_view text(start, size);
  text = text.substr(0, text.find('\0'));
  if (pad == H5T_STR_SPACEPAD) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  return std::string(text);
}

// Fixed-length texts, read in the file's own string type.
std::optional<std::vector<std::string>> read_fixed_texts(hid_t attribute, hid_t type,
                                                         std::uint64_t count) {
  const std::size_t size = H5Tget_size(type);
  // Dividing the cap bounds count * size without computing a product that could wrap. With 8-byte
  // strings, for example, up to 134217728 elements pass. It also rules out a zero size before the
  // division.
  if (size == 0 || count > kMaxTextBytes / size) return std::nullopt;
  H5Id mem(H5Tcopy(type));
  if (!mem.valid()) return std::nullopt;
  std::vector<char> bytes(count * size);
  if (count > 0 && H5Aread(attribute, mem.get(), bytes.data()) < 0) return std::nullopt;
  const H5T_str_t pad = H5Tget_strpad(type);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    texts.push_back(fixed_text(bytes.data() + i * size, size, pad));
  return texts;
}

Json string_value(hid_t attribute, hid_t type, hid_t space, std::optional<std::uint64_t> count,
                  bool variable_texts) {
  const bool variable = H5Tis_variable_str(type) > 0;
  std::optional<std::vector<std::string>> texts;
  // When variable texts are not allowed, such an attribute is never read and falls through to the
  // unreadable marker; fixed-length strings do not depend on that flag.
  if (count && (variable_texts || !variable)) {
    texts = variable ? read_variable_texts(attribute, type, space, *count)
                     : read_fixed_texts(attribute, type, *count);
  }
  if (!texts) return unreadable("string");
  // A single text is stored bare and any other number as an array, so an attribute with no
  // elements gives an empty array. numbers() follows the same rule.
  if (texts->size() == 1) return texts->front();
  Json list = Json::array();
  for (std::string& text : *texts) list.push_back(std::move(text));
  return list;
}

// Passed through the iteration as its untyped user data: it brings the flag into the callback and
// the collected values out.
struct AttributeWalk {
  std::map<std::string, Json> values;
  bool variable_texts = true;
};

// Returning 0 tells the library to go on, so an attribute that cannot be opened leaves a marker
// and the iteration continues with the next one.
herr_t on_attribute(hid_t location, const char* name, const H5A_info_t*, void* data) {
  auto* walk = static_cast<AttributeWalk*>(data);
  H5Id attribute(H5Aopen(location, name, H5P_DEFAULT));
  walk->values[name] = attribute.valid() ? attribute_value(attribute.get(), walk->variable_texts)
                                         : unreadable("attribute");
  return 0;
}

// One hard link of a group. The link callback fills in the name and the address only; walk() later
// sets the type and overwrites the address from the object itself.
struct Member {
  std::string name;
  H5O_type_t type = H5O_TYPE_UNKNOWN;
  haddr_t address = HADDR_UNDEF;
};

// Only hard links are members: soft links, external links (which would open
// the file they name from disk) and user-defined links are never followed.
herr_t on_link(hid_t, const char* name, const H5L_info_t* info, void* data) {
  if (info->type != H5L_TYPE_HARD) return 0;
  static_cast<std::vector<Member>*>(data)->push_back(
      Member{name, H5O_TYPE_UNKNOWN, info->u.address});
  return 0;
}

// A name that the reader would take apart as a path cannot be addressed
// as one member; such links are left out.
bool plain_name(std::string_view name) {
  // Among path components HDF5 gives only "." a special meaning, the group itself; ".." is an
  // ordinary name and passes.
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos;
}

// The root is passed as an empty parent, so its members become "/name" and not "//name".
std::string member_path(const std::string& parent, const std::string& name) {
  return parent + "/" + name;
}

// An empty shape stands for a scalar or null dataspace and also for one that could not be read;
// the dataset is still recorded.
std::vector<std::uint64_t> shape_of(hid_t dataset) {
  H5Id space(H5Dget_space(dataset));
  if (!space.valid()) return {};
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank <= 0 || rank > H5S_MAX_RANK) return {};
  hsize_t dims[H5S_MAX_RANK] = {};
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return {};
  return std::vector<std::uint64_t>(dims, dims + rank);
}

Json group_json(const GroupRecord& group) {
  Json json = Json::object();
  json["path"] = group.path;
  json["attributes"] = group.attributes;
  return json;
}

Json dataset_json(const DatasetRecord& dataset) {
  Json json = Json::object();
  json["path"] = dataset.path;
  json["shape"] = dataset.shape;
  json["dtype"] = dataset.dtype;
  json["attributes"] = dataset.attributes;
  return json;
}

}  // namespace

std::string dtype_name(hid_t type) { return dtype_name_at(type, 0); }

Json numbers(const std::vector<double>& values) {
  if (values.size() == 1) return f64_json(values.front());
  Json list = Json::array();
  for (double v : values) list.push_back(f64_json(v));
  return list;
}

// Enums have a class of their own, so they are not read as integers but shown as, say,
// "<enum<uint8>>"; compounds, arrays and references are likewise shown by type alone.
Json attribute_value(hid_t attribute, bool variable_texts) {
  H5Id type(H5Aget_type(attribute));
  H5Id space(H5Aget_space(attribute));
  if (!type.valid() || !space.valid()) return unreadable("attribute");
  const std::optional<std::uint64_t> count = element_count(space.get());
  switch (H5Tget_class(type.get())) {
    case H5T_INTEGER:
      return integer_value(attribute, type.get(), count);
    case H5T_FLOAT:
      return float_value(attribute, type.get(), count);
    case H5T_STRING:
      return string_value(attribute, type.get(), space.get(), count, variable_texts);
    default:
      return "<" + dtype_name(type.get()) + ">";
  }
}

Json attribute_map(hid_t object, bool variable_texts) {
  AttributeWalk walk;
  walk.variable_texts = variable_texts;
  hsize_t index = 0;
  // If the iteration itself fails, the values gathered so far are dropped and the map holds a
  // single entry with the error text, so a partial list is never taken for a full one.
  if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &index, on_attribute, &walk) < 0) {
    std::map<std::string, Json> only;
    only["<attributes unreadable>"] = hdf5_error_text();
    return object_of(std::move(only));
  }
  return object_of(std::move(walk.values));
}

// Records the group, then its datasets, and only then descends, so a group's own datasets precede
// those of its subgroups. The path is empty for the root and is shown as "/" in records and
// messages.
Result<void> walk(hid_t group, const std::string& path, Inventory& record, WalkState& state) {
  const std::string record_path = path.empty() ? "/" : path;
  record.groups.push_back(GroupRecord{record_path, attribute_map(group, state.variable_texts)});
  auto members_failure = [&](std::string why) { return fail(record_path + ": members: " + why); };
  // Every level is a recursive call, so this limit also bounds the stack that a deeply nested file
  // can use up.
  if (state.depth > kMaxGroupDepth) return members_failure("nesting deeper than 1000 groups");

  std::vector<Member> members;
  // The callback only collects links; objects are opened after the iteration has ended.
  if (H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, on_link, &members) < 0) {
    return members_failure(hdf5_error_text());
  }
  // These point into members, which must therefore not grow or be reordered from here on.
  std::vector<const Member*> groups;
  for (Member& member : members) {
    if (!plain_name(member.name)) continue;
    H5O_info_t info{};
    // The link does not tell what it leads to, so the object is looked up here. One member that
    // fails ends the walk.
    if (H5Oget_info_by_name2(group, member.name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
      return members_failure(hdf5_error_text());
    }
    member.type = info.type;
    member.address = info.addr;
    if (member.type == H5O_TYPE_GROUP) groups.push_back(&member);
    // Groups wait for the second loop, and other objects, such as named datatypes, are left out.
    if (member.type != H5O_TYPE_DATASET) continue;
    H5Id dataset(H5Dopen2(group, member.name.c_str(), H5P_DEFAULT));
    if (!dataset.valid()) return members_failure(hdf5_error_text());
    H5Id type(H5Dget_type(dataset.get()));
    record.datasets.push_back(DatasetRecord{member_path(path, member.name), shape_of(dataset.get()),
                                            type.valid() ? dtype_name(type.get()) : "unknown",
                                            attribute_map(dataset.get(), state.variable_texts)});
  }
  for (const Member* member : groups) {
    // Hard links can form cycles or give a group several names. Keying on the object address
    // visits each group once, under the first path that reaches it. Datasets have no such check,
    // so one with two links is listed twice.
    if (!state.visited.insert(member->address).second) continue;
    H5Id child(H5Gopen2(group, member->name.c_str(), H5P_DEFAULT));
    if (!child.valid()) return members_failure(hdf5_error_text());
    ++state.depth;
    Result<void> below = walk(child.get(), member_path(path, member->name), record, state);
    // The depth is restored before the result is looked at, so it stays balanced on failure too.
    --state.depth;
    if (!below) return below;
  }
  return {};
}

// Fills everything except the digest and the user block size, which an open file handle alone does
// not give; inventory() adds those.
Result<Inventory> inventory_of(const Hdf5File& file, std::string_view label,
                               const ToolStamp& stamp) {
  quiet_hdf5();
  Inventory record;
  record.metadata = stamp;
  record.file = std::string(label);
  H5Id root(H5Gopen2(file.id(), "/", H5P_DEFAULT));
  if (!root.valid()) return fail(std::string(label) + ": root group: " + hdf5_error_text());
  WalkState state;
  // Asked once for the whole walk: the first ask scans the entire image for damaged global heaps,
  // where variable-length data is kept. If one is found, every variable-length string attribute is
  // shown as unreadable.
  state.variable_texts = file.variable_length_readable();
  H5O_info_t info{};
  // The root counts as visited from the start, so a hard link leading back to it is not walked as
  // a new subgroup.
  if (H5Oget_info2(root.get(), &info, H5O_INFO_BASIC) >= 0) state.visited.insert(info.addr);
  // The walk's messages name a group; the file goes in front of it.
  Result<void> walked = walk(root.get(), "", record, state);
  if (!walked) return fail(std::string(label) + ": " + walked.error().message);
  return record;
}

Result<Inventory> inventory(std::string_view file, const ToolStamp& stamp) {
  Result<OpenedHdf5> opened = open_hdf5(file);
  if (!opened) return std::unexpected(opened.error());
  Result<Inventory> record = inventory_of(opened->file, file, stamp);
  if (!record) return record;
  record->sha256 = std::move(opened->sha256);
  // The number of bytes ahead of the HDF5 signature: 0 when the file starts with it, otherwise
  // 512, 1024 and so on by doubling.
  record->user_block_bytes = opened->user_block;
  return record;
}

// Groups and datasets keep the order of the walk, and both lists start as arrays so that a file
// without datasets gives an empty list.
Json Inventory::to_json() const {
  Json json = Json::object();
  json["schema"] = kInventorySchema;
  json["metadata"] = metadata.to_json();
  json["file"] = file;
  json["sha256"] = sha256;
  json["user_block_bytes"] = user_block_bytes;
  Json group_list = Json::array();
  for (const GroupRecord& group : groups) group_list.push_back(group_json(group));
  json["groups"] = std::move(group_list);
  Json dataset_list = Json::array();
  for (const DatasetRecord& dataset : datasets) dataset_list.push_back(dataset_json(dataset));
  json["datasets"] = std::move(dataset_list);
  return json;
}

}  // namespace sl_atms
