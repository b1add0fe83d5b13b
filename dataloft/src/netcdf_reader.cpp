/*
 * Wraps the netCDF C library: opens files from a path or from bytes, describes dimensions,
 * variables and attributes, and reads values as doubles. The open functions return a NetcdfHandle
 * that closes its id on destruction; the other public functions take the bare id, so the handle
 * must stay alive while the id is in use. Lookups by name find the id first and then build the
 * description with the list of unlimited dimensions. Whole-variable reads pass the limits check
 * and go slab by slab, while row reads fill the caller's span directly. Failures are netCDF status
 * codes, except in read_variable, which returns Error.
 */
#include "netcdf_reader.hpp"

#include <netcdf.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <cstring>

#include "dataloft/limits.hpp"

namespace dataloft {

namespace {

// A name that netCDF's C interface can take without cutting it short.
bool usable_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

void set_chunk_cache(const ReaderOptions& options) {
  // The reader keeps this setting process-wide and applies it to each
  // netCDF-4 variable it opens; every open sets the same numbers.
  nc_set_chunk_cache(options.chunk_cache_bytes, options.chunk_cache_slots, 0.75f);
}

// Asks twice, first for the count and then for the ids, because the vector must be sized before
// the library fills it. The result is a list since a netCDF-4 file can have several unlimited
// dimensions.
std::expected<std::vector<int>, int> unlimited_ids(int ncid) {
  int count = 0;
  if (int st = nc_inq_unlimdims(ncid, &count, nullptr); st != NC_NOERR) {
    return std::unexpected(st);
  }
  std::vector<int> ids(static_cast<std::size_t>(count));
  if (count > 0) {
    if (int st = nc_inq_unlimdims(ncid, &count, ids.data()); st != NC_NOERR) {
      return std::unexpected(st);
    }
  }
  return ids;
}

std::expected<ReaderDimension, int> describe_dimension(int ncid, int dimid,
                                                       const std::vector<int>& unlimited) {
  // NC_MAX_NAME does not count the terminator, hence the extra byte.
  char name[NC_MAX_NAME + 1] = {};
  std::size_t len = 0;
  if (int st = nc_inq_dim(ncid, dimid, name, &len); st != NC_NOERR) return std::unexpected(st);
  bool is_unlimited = std::find(unlimited.begin(), unlimited.end(), dimid) != unlimited.end();
  return ReaderDimension{name, len, is_unlimited};
}

std::expected<ReaderVariable, int> describe_variable(int ncid, int varid,
                                                     const std::vector<int>& unlimited) {
  char name[NC_MAX_NAME + 1] = {};
  int ndims = 0;
  if (int st = nc_inq_varname(ncid, varid, name); st != NC_NOERR) return std::unexpected(st);
  if (int st = nc_inq_varndims(ncid, varid, &ndims); st != NC_NOERR) return std::unexpected(st);
  // The clamp keeps a negative count from turning into a huge size in the cast.
  std::vector<int> dimids(static_cast<std::size_t>(std::max(ndims, 0)));
  if (ndims > 0) {
    if (int st = nc_inq_vardimid(ncid, varid, dimids.data()); st != NC_NOERR) {
      return std::unexpected(st);
    }
  }
  ReaderVariable variable{name, {}};
  // Keeps the variable's own dimension order, outermost first, which the shape and slab code below
  // depends on. One dimension that cannot be described fails the whole variable.
  for (int dimid : dimids) {
    auto dim = describe_dimension(ncid, dimid, unlimited);
    if (!dim) return std::unexpected(dim.error());
    variable.dimensions.push_back(std::move(*dim));
  }
  return variable;
}

// Sizes the list to the attribute's length and lets `get` fill it. T also settles the kind of the
// resulting AttributeValue, so each caller must pair it with the getter for the same C type.
template <class T, class Get>
std::expected<AttributeValue, int> typed_values(std::size_t len, Get get) {
  std::vector<T> list(len);
  if (int st = get(list.data()); st != NC_NOERR) return std::unexpected(st);
  return AttributeValue{std::move(list)};
}

std::expected<AttributeValue, int> string_values(int ncid, int varid, const char* name,
                                                 std::size_t len) {
  std::vector<char*> raw(len, nullptr);
  if (int st = nc_get_att_string(ncid, varid, name, raw.data()); st != NC_NOERR) {
    return std::unexpected(st);
  }
  std::vector<std::string> list;
  list.reserve(len);
  // A null entry becomes an empty string, since std::string cannot be built from a null pointer.
  for (char* s : raw) list.emplace_back(s ? s : "");
  // The library allocated these strings, so they go back to it, and only after the copies above
  // are made.
  nc_free_string(len, raw.data());
  return AttributeValue{std::move(list)};
}

// The attribute's values as the kind of its netCDF type; NC_EBADTYPE for a
// type the library has no kind for (the netCDF-4 user-defined types).
std::expected<AttributeValue, int> attribute_values(int ncid, int varid, const char* name) {
  nc_type type = 0;
  std::size_t len = 0;
  if (int st = nc_inq_att(ncid, varid, name, &type, &len); st != NC_NOERR) {
    return std::unexpected(st);
  }
  // Each case reads with the getter of the stored type, so the values reach the caller without a
  // numeric conversion.
  switch (type) {
    case NC_BYTE:
      return typed_values<std::int8_t>(len, [&](auto* p) {
        return nc_get_att_schar(ncid, varid, name, reinterpret_cast<signed char*>(p));
      });
    case NC_CHAR: {
      // The length comes from the attribute and not from a terminator, so NUL characters inside or
      // at the end of the text are kept.
      std::string text(len, '\0');
      if (int st = nc_get_att_text(ncid, varid, name, text.data()); st != NC_NOERR) {
        return std::unexpected(st);
      }
      return AttributeValue{std::move(text)};
    }
    case NC_SHORT:
      return typed_values<std::int16_t>(
          len, [&](auto* p) { return nc_get_att_short(ncid, varid, name, p); });
    case NC_INT:
      return typed_values<std::int32_t>(
          len, [&](auto* p) { return nc_get_att_int(ncid, varid, name, p); });
    case NC_FLOAT:
      return typed_values<float>(len,
                                 [&](auto* p) { return nc_get_att_float(ncid, varid, name, p); });
    case NC_DOUBLE:
      return typed_values<double>(len,
                                  [&](auto* p) { return nc_get_att_double(ncid, varid, name, p); });
    case NC_UBYTE:
      return typed_values<std::uint8_t>(
          len, [&](auto* p) { return nc_get_att_uchar(ncid, varid, name, p); });
    case NC_USHORT:
      return typed_values<std::uint16_t>(
          len, [&](auto* p) { return nc_get_att_ushort(ncid, varid, name, p); });
    case NC_UINT:
      return typed_values<std::uint32_t>(
          len, [&](auto* p) { return nc_get_att_uint(ncid, varid, name, p); });
    case NC_INT64:
      return typed_values<std::int64_t>(len, [&](auto* p) {
        // Where std::int64_t is long, it differs from long long as a type though not in width, so
        // the C function needs the cast. The unsigned case below is the same.
        return nc_get_att_longlong(ncid, varid, name, reinterpret_cast<long long*>(p));
      });
    case NC_UINT64:
      return typed_values<std::uint64_t>(len, [&](auto* p) {
        return nc_get_att_ulonglong(ncid, varid, name, reinterpret_cast<unsigned long long*>(p));
      });
    case NC_STRING:
      return string_values(ncid, varid, name, len);
    default:
      return std::unexpected(NC_EBADTYPE);
  }
}

// How many outer rows one slab read takes: whole chunks along the outer
// dimension, about a million values per slab.
std::size_t slab_rows(int ncid, int varid, std::size_t rank, std::uint64_t inner) {
  // Stays 1 when the variable is not chunked or the query fails, so the rounding below then
  // changes nothing. The rank must be at least 1, because chunks[0] is read.
  std::uint64_t chunk_rows = 1;
  int storage = NC_CONTIGUOUS;
  std::vector<std::size_t> chunks(rank, 0);
  if (nc_inq_var_chunking(ncid, varid, &storage, chunks.data()) == NC_NOERR &&
      storage == NC_CHUNKED && chunks[0] > 0) {
    chunk_rows = chunks[0];
  }
  constexpr std::uint64_t kSlabValues = 1 << 20;
  // With inner = 1000 this gives 1048576 / 1000 = 1048 rows. Both lower bounds matter: the inner
  // one prevents a division by zero, the outer one keeps at least one row when a single row
  // exceeds the slab size.
  std::uint64_t rows = std::max<std::uint64_t>(kSlabValues / std::max<std::uint64_t>(inner, 1), 1);
  // Rounds down to whole chunks, so that no chunk is split between two slabs: 1048 rows with
  // chunks of 100 become 1000. If one chunk is already larger than the target, as with 1 row and
  // chunks of 10, the division yields 0 and the maximum restores 10.
  return static_cast<std::size_t>(std::max(chunk_rows, rows / chunk_rows * chunk_rows));
}

// Reads every value into `out` slab by slab along the outermost dimension,
// so the reader's own conversion buffer stays the size of one slab rather
// than of the whole variable.
int read_values(int ncid, int varid, const std::vector<std::uint64_t>& shape, std::uint64_t count,
                double* out) {
  // A scalar has no outer dimension to step along. Handling a zero count here also guarantees that
  // shape[0] is not zero in the division below.
  if (shape.empty() || count == 0) return nc_get_var_double(ncid, varid, out);
  std::uint64_t inner = count / shape[0];
  std::size_t step = slab_rows(ncid, varid, shape.size(), inner);
  std::vector<std::size_t> start(shape.size(), 0);
  std::vector<std::size_t> edge(shape.begin(), shape.end());
  for (std::uint64_t row = 0; row < shape[0]; row += step) {
    start[0] = row;
    // The last slab may be shorter: 1050 rows with a step of 1000 are read as 1000 and then 50.
    edge[0] = std::min<std::uint64_t>(step, shape[0] - row);
    // Each row holds `inner` values, so row * inner is where this slab starts in the row-major
    // output.
    if (int st = nc_get_vara_double(ncid, varid, start.data(), edge.data(), out + row * inner);
        st != NC_NOERR) {
      return st;
    }
  }
  return NC_NOERR;
}

}  // namespace

// Takes over the open id, and the buffer behind it if there is one. Files opened by path pass
// null.
NetcdfHandle::NetcdfHandle(int ncid, std::unique_ptr<char[]> memory)
    : ncid_(ncid), memory_(std::move(memory)) {}

// The destructor body runs before the members are destroyed, so the file is closed while memory_
// still exists.
NetcdfHandle::~NetcdfHandle() { nc_close(ncid_); }

std::expected<std::shared_ptr<const NetcdfHandle>, int> open_netcdf_path(
    const std::string& path, const ReaderOptions& options) {
  // Comes before the open so that the variables opened with this file take these settings.
  set_chunk_cache(options);
  int ncid = -1;
  if (int st = nc_open(path.c_str(), NC_NOWRITE, &ncid); st != NC_NOERR) {
    return std::unexpected(st);
  }
  return std::make_shared<const NetcdfHandle>(ncid, nullptr);
}

std::expected<std::shared_ptr<const NetcdfHandle>, int> open_netcdf_bytes(
    std::string_view bytes, const ReaderOptions& options) {
  set_chunk_cache(options);
  // The reader reads from this copy, in place, until the file is closed.
  auto memory = std::make_unique<char[]>(bytes.size());
  std::memcpy(memory.get(), bytes.data(), bytes.size());
  int ncid = -1;
  // The first argument is only a label for the dataset; no file of that name is opened.
  int st = nc_open_mem("dataloft-bytes", NC_NOWRITE, bytes.size(), memory.get(), &ncid);
  // On failure `memory` frees the copy on return; on success the handle takes it over below.
  if (st != NC_NOERR) return std::unexpected(st);
  return std::make_shared<const NetcdfHandle>(ncid, std::move(memory));
}

// Builds the full description or none: the first dimension or variable that cannot be described
// ends the call with its status.
std::expected<RootMetadata, int> root_metadata(int ncid) {
  auto unlimited = unlimited_ids(ncid);
  if (!unlimited) return std::unexpected(unlimited.error());
  int ndims = 0;
  int nvars = 0;
  // The final 0 leaves out the dimensions of parent groups. As in unlimited_ids, this first call
  // only fetches the count.
  if (int st = nc_inq_dimids(ncid, &ndims, nullptr, 0); st != NC_NOERR) {
    return std::unexpected(st);
  }
  if (int st = nc_inq_varids(ncid, &nvars, nullptr); st != NC_NOERR) return std::unexpected(st);
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  std::vector<int> varids(static_cast<std::size_t>(nvars));
  if (ndims > 0 && nc_inq_dimids(ncid, &ndims, dimids.data(), 0) != NC_NOERR) {
    return std::unexpected(NC_EBADDIM);
  }
  if (nvars > 0 && nc_inq_varids(ncid, &nvars, varids.data()) != NC_NOERR) {
    return std::unexpected(NC_ENOTVAR);
  }
  // Puts the dimensions in id order, whatever order the library lists them in.
  std::sort(dimids.begin(), dimids.end());
  RootMetadata root;
  for (int dimid : dimids) {
    auto dim = describe_dimension(ncid, dimid, *unlimited);
    if (!dim) return std::unexpected(dim.error());
    root.dimensions.push_back(std::move(*dim));
  }
  for (int varid : varids) {
    auto var = describe_variable(ncid, varid, *unlimited);
    if (!var) return std::unexpected(var.error());
    root.variables.push_back(std::move(*var));
  }
  return root;
}

std::expected<ReaderDimension, int> lookup_dimension(int ncid, std::string_view name) {
  if (!usable_name(name)) return std::unexpected(NC_EBADDIM);
  int dimid = -1;
  // A string_view need not end in a NUL, so the C call gets a terminated copy.
  if (int st = nc_inq_dimid(ncid, std::string(name).c_str(), &dimid); st != NC_NOERR) {
    return std::unexpected(st);
  }
  auto unlimited = unlimited_ids(ncid);
  if (!unlimited) return std::unexpected(unlimited.error());
  return describe_dimension(ncid, dimid, *unlimited);
}

std::expected<ReaderVariable, int> lookup_variable(int ncid, std::string_view name, int* varid) {
  if (!usable_name(name)) return std::unexpected(NC_ENOTVAR);
  int id = -1;
  if (int st = nc_inq_varid(ncid, std::string(name).c_str(), &id); st != NC_NOERR) {
    return std::unexpected(st);
  }
  // Written as soon as the name is found, so it may be set even when the description below fails.
  if (varid) *varid = id;
  auto unlimited = unlimited_ids(ncid);
  if (!unlimited) return std::unexpected(unlimited.error());
  return describe_variable(ncid, id, *unlimited);
}

std::expected<std::vector<Attribute>, int> variable_attributes(int ncid, int varid) {
  int natts = 0;
  if (int st = nc_inq_varnatts(ncid, varid, &natts); st != NC_NOERR) return std::unexpected(st);
  std::vector<Attribute> out;
  for (int i = 0; i < natts; ++i) {
    char name[NC_MAX_NAME + 1] = {};
    if (int st = nc_inq_attname(ncid, varid, i, name); st != NC_NOERR) {
      return std::unexpected(st);
    }
    auto value = attribute_values(ncid, varid, name);
    // Only the unsupported type is skipped; another failure ends the call, so a returned list
    // lacks nothing but such attributes.
    if (!value && value.error() == NC_EBADTYPE) continue;
    if (!value) return std::unexpected(value.error());
    out.push_back(Attribute{name, std::move(*value)});
  }
  return out;
}

std::expected<Attribute, int> read_attribute(int ncid, int varid, std::string_view name) {
  if (!usable_name(name)) return std::unexpected(NC_ENOTATT);
  std::string wanted(name);
  int attnum = -1;
  if (int st = nc_inq_attid(ncid, varid, wanted.c_str(), &attnum); st != NC_NOERR) {
    return std::unexpected(st);
  }
  // The result carries the name as the library returns it, not the caller's spelling.
  char stored[NC_MAX_NAME + 1] = {};
  if (int st = nc_inq_attname(ncid, varid, attnum, stored); st != NC_NOERR) {
    return std::unexpected(st);
  }
  // Here an unsupported type is an error, NC_EBADTYPE, unlike in variable_attributes, because the
  // caller asked for this very attribute.
  auto value = attribute_values(ncid, varid, stored);
  if (!value) return std::unexpected(value.error());
  return Attribute{stored, std::move(*value)};
}

Result<ArrayF64> read_variable(int ncid, std::string_view name) {
  int varid = -1;
  auto variable = lookup_variable(ncid, name, &varid);
  if (!variable) return std::unexpected(netcdf_error(variable.error()));
  ArrayF64 array;
  for (const ReaderDimension& dim : variable->dimensions) array.shape.push_back(dim.len);
  // The reader's own extents bound the allocation as well as the resolved ones.
  auto count = checked_array_elements(name, array.shape);
  if (!count) return std::unexpected(count.error());
  // Keeps at least one slot so that the library gets a real pointer even for an empty variable.
  // For shape (0, 5) the count is 0, one slot is allocated, and the resize after the read removes
  // it again.
  array.values.resize(std::max<std::uint64_t>(*count, 1));
  if (int st = read_values(ncid, varid, array.shape, *count, array.values.data()); st != NC_NOERR) {
    return std::unexpected(netcdf_error(st));
  }
  array.values.resize(*count);
  return array;
}

std::uint64_t variable_chunk_rows(int ncid, std::string_view name) {
  int varid = -1;
  int ndims = 0;
  // The order of the tests matters: varid is valid only after the name lookup succeeds, and ndims
  // must be at least 1 for chunks[0] to exist.
  if (!usable_name(name) || nc_inq_varid(ncid, std::string(name).c_str(), &varid) != NC_NOERR ||
      nc_inq_varndims(ncid, varid, &ndims) != NC_NOERR || ndims < 1) {
    return 1;
  }
  int storage = NC_CONTIGUOUS;
  std::vector<std::size_t> chunks(static_cast<std::size_t>(ndims), 0);
  if (nc_inq_var_chunking(ncid, varid, &storage, chunks.data()) != NC_NOERR ||
      storage != NC_CHUNKED || chunks[0] == 0) {
    return 1;
  }
  return chunks[0];
}

int read_variable_rows(int ncid, std::string_view name, std::uint64_t first, std::uint64_t rows,
                       std::span<double> out) {
  int varid = -1;
  auto variable = lookup_variable(ncid, name, &varid);
  if (!variable) return variable.error();
  if (variable->dimensions.empty()) {
    // A scalar counts as a single row, so only first = 0 and rows = 1 with one output slot fits.
    if (first != 0 || rows != 1 || out.size() != 1) return NC_EEDGE;
    return nc_get_var_double(ncid, varid, out.data());
  }
  std::vector<std::size_t> start(variable->dimensions.size(), 0);
  std::vector<std::size_t> edge;
  std::uint64_t count = rows;
  for (const ReaderDimension& dim : variable->dimensions) edge.push_back(dim.len);
  for (std::size_t i = 1; i < edge.size(); ++i) count *= edge[i];
  // Comparing rows with edge[0] - first avoids the sum first + rows, which could wrap, and testing
  // first beforehand keeps the subtraction from wrapping. For extents (10, 4), first = 8 and rows
  // = 2 need 8 output slots, while rows = 3 is refused because only 2 rows remain.
  if (count != out.size() || first > edge[0] || rows > edge[0] - first) return NC_EEDGE;
  // Zero rows, or an inner extent of zero, succeed without a read.
  if (count == 0) return NC_NOERR;
  start[0] = static_cast<std::size_t>(first);
  edge[0] = static_cast<std::size_t>(rows);
  return nc_get_vara_double(ncid, varid, start.data(), edge.data(), out.data());
}

}  // namespace dataloft
