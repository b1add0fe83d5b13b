#pragma once
// The decoded form of a BUFR field: its value and the item that carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sl_obs::bufr {

/// A numeric element's value in its unit.
struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};
/// The raw entry of a code-table or flag-table element.
struct Code {
  std::uint64_t value = 0;
  bool operator==(const Code&) const = default;
};
/// A CCITT IA5 element or an operator-205 field.
struct Text {
  std::string value;
  bool operator==(const Text&) const = default;
};
/// A field whose bits say it holds no value.
struct Missing {
  bool operator==(const Missing&) const = default;
};

/// One decoded value: Number, Code, Text or Missing, in that order.
using Value = std::variant<Number, Code, Text, Missing>;

/// One decoded field of a subset.
struct Item {
  std::uint32_t descriptor = 0;  ///< the element, the delayed factor, or 205000 + Y
  Value value;
  std::vector<std::uint32_t> path;  ///< repetition indices of the enclosing replications
  bool operator==(const Item&) const = default;
};

/// The value as a 64-bit float when it is a Number or a Code, else none.
std::optional<double> numeric(const Value& value);

/// The diagnostic text of a value: Number(5.0), Code(3), Text("AB"), Missing.
std::string diagnostic_text(const Value& value);

/// CCITT IA5 bytes as a value: Missing when every byte is 0xFF or nothing is
/// left after bytes outside 0x20-0x7E become blanks and blanks are trimmed;
/// else Text of what is left.
Value text_value(std::string_view bytes);

}  // namespace sl_obs::bufr
