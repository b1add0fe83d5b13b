#pragma once
// Typed attribute values, one list per netCDF attribute type.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dataloft {

/// A typed list of values; every kind holds a list, possibly empty.
struct AttributeValue {
  /// The kinds, in the order of the alternatives of `values`.
  enum class Kind { I8, Text, I16, I32, F32, F64, U8, U16, U32, I64, U64, Strings };

  /// `Text` holds the bytes of a char attribute as the reader delivers them,
  /// not decoded; `Strings` holds the texts of a netCDF-4 string attribute.
  std::variant<std::vector<std::int8_t>, std::string, std::vector<std::int16_t>,
               std::vector<std::int32_t>, std::vector<float>, std::vector<double>,
               std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>,
               std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::string>>
      values;

  /// Which kind the value is.
  Kind kind() const { return static_cast<Kind>(values.index()); }
  /// The first element as a 64-bit float (64-bit integers to the nearest);
  /// absent for an empty list and for `Text` and `Strings`.
  std::optional<double> as_f64() const;
  bool operator==(const AttributeValue&) const = default;
};

/// An attribute: its name as stored in the file and its value.
struct Attribute {
  std::string name;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

}  // namespace dataloft
