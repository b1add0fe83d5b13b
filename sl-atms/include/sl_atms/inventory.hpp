#pragma once
// A JSON description of any HDF5 file: digest, user block, every group and
// dataset in walk order with shapes, datatypes and attributes. No dataset
// value is read.

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sl_atms/hdf5.hpp"
#include "sl_atms/json.hpp"

namespace sl_atms {

/// The most elements an attribute (or a dataset read) may hold.
inline constexpr std::uint64_t kMaxElements = 134217728;
/// The deepest nesting of groups the walk descends into.
inline constexpr std::size_t kMaxGroupDepth = 1000;

/// One group: its path and its attribute map.
struct GroupRecord {
  std::string path;
  Json attributes;  ///< object, keys ascending
};

/// One dataset: path, current shape (slowest first), dtype text, attributes.
struct DatasetRecord {
  std::string path;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  Json attributes;
};

/// The inventory record.
struct Inventory {
  ToolStamp metadata;
  std::string file;
  std::string sha256;
  std::uint64_t user_block_bytes = 0;
  std::vector<GroupRecord> groups;
  std::vector<DatasetRecord> datasets;

  /// The record with its keys in order, "schema" first.
  Json to_json() const;
};

inline constexpr std::string_view kInventorySchema = "nimbo-sl-atms-inventory-v1";

/// Opens and hashes FILE and walks it from the root. Failures: the opening's
/// and the digest's messages, "{file}: root group: {}", "{file}: {path}:
/// members: {}".
Result<Inventory> inventory(std::string_view file, const ToolStamp& stamp);

/// The inventory of an opened file, for callers that hold the bytes (the
/// digest and user block are left to the caller).
Result<Inventory> inventory_of(const Hdf5File& file, std::string_view label,
                               const ToolStamp& stamp);

/// Walk state: the groups already listed (hard links are followed once).
struct WalkState {
  std::unordered_set<std::uint64_t> visited;
  std::size_t depth = 0;
  bool variable_texts = true;  ///< whether variable-length texts may be read
};

/// Appends the group's record, its datasets' records and then its
/// subgroups' (pre-order). `path` is empty for the root. Soft, external and
/// user-defined links are neither followed nor listed.
Result<void> walk(hid_t group, const std::string& path, Inventory& record, WalkState& state);

/// The display text of a datatype: int16, uint8, float32, string,
/// compound[3], array[2, 3]<float32>, enum<int8>, varlen<uint8>,
/// opaque[16], reference, bitfield8.
std::string dtype_name(hid_t type);

/// One value as a number (null when not finite); any other count a list.
Json numbers(const std::vector<double>& values);

/// The attribute map of an object; "<attributes unreadable>" with the
/// reader's text when its attributes cannot be listed.
/// With `variable_texts` false a variable-length text attribute is
/// "<unreadable string>" (its file's global heaps are damaged).
Json attribute_map(hid_t object, bool variable_texts = true);

/// One attribute converted by the attribute rules; never fails.
Json attribute_value(hid_t attribute, bool variable_texts = true);

}  // namespace sl_atms
