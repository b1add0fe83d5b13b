#pragma once
// The decoded form of a BUFR field: its value and the item that carries it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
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

/// The 0-based repetition indices of the replications around an item,
/// outermost first. Up to four are held in place (no allocation per item);
/// deeper paths keep all their indices on the heap.
class Path {
 public:
  Path() = default;
  Path(std::initializer_list<std::uint32_t> indices) {
    for (std::uint32_t i : indices) push_back(i);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint32_t* begin() const { return size_ <= kInline ? near_.data() : far_.data(); }
  const std::uint32_t* end() const { return begin() + size_; }
  std::uint32_t operator[](std::size_t i) const { return begin()[i]; }
  std::uint32_t front() const { return begin()[0]; }

  void push_back(std::uint32_t index) {
    if (size_ < kInline) {
      near_[size_] = index;
    } else {
      if (size_ == kInline) far_.assign(near_.begin(), near_.end());
      far_.push_back(index);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) far_.pop_back();
    if (size_ == kInline + 1) far_.clear();
    --size_;
  }

  bool operator==(const Path& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::uint32_t, kInline> near_{};
  std::size_t size_ = 0;
  std::vector<std::uint32_t> far_;  ///< every index, once there are more than kInline
};

/// One decoded field of a subset.
struct Item {
  std::uint32_t descriptor = 0;  ///< the element, the delayed factor, or 205000 + Y
  Value value;
  Path path;  ///< repetition indices of the enclosing replications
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
