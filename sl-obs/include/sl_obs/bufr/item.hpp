#pragma once
// The decoded form of a BUFR field: its value and the item that carries it.
//
// An item is 32 bytes, so that the ceiling on items per buffer is also a
// bound on memory: a text is shared between copies (the base text of a
// compressed message is held once for all its subsets), and a repetition
// path lives in place up to three levels deep, deeper levels being nodes
// shared by every item of one repetition.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sl_obs::bufr {

/// An immutable text whose copies share one buffer (a copy costs a
/// reference count, not the characters); up to 7 bytes are held in place.
/// It reads as a std::string_view and converts to std::string.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : word_(other.word_) {
    if (on_heap()) add_ref();
  }
  SharedText(SharedText&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText() {
    if (on_heap()) release();
  }

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  template <class T>
  requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const SharedText& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  friend std::string operator+(const SharedText& a, const SharedText& b) {
    return std::string(a.view()).append(b.view());
  }
  template <class T>
  requires std::convertible_to<const T&, std::string_view>
  friend std::string operator+(const SharedText& a, const T& b) {
    return std::string(a.view()).append(std::string_view(b));
  }
  template <class T>
  requires std::convertible_to<const T&, std::string_view>
  friend std::string operator+(const T& a, const SharedText& b) {
    return std::string(std::string_view(a)).append(b.view());
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& text);

 private:
  struct Block;
  bool on_heap() const { return word_ != 0 && (word_ & 1) == 0; }
  void add_ref() const noexcept;
  void release() noexcept;
  /// 0: empty; low bit set: the length in bits 1-3 and the bytes in the
  /// seven upper bytes; otherwise a Block pointer.
  std::uintptr_t word_ = 0;
};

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
  SharedText value;
  bool operator==(const Text&) const = default;
};
/// A field whose bits say it holds no value.
struct Missing {
  bool operator==(const Missing&) const = default;
};

/// One decoded value: Number, Code, Text or Missing, in that order.
using Value = std::variant<Number, Code, Text, Missing>;

/// The 0-based repetition indices of the replications around an item,
/// outermost first. Up to three indices below 65536 are held in place (no
/// allocation); each deeper level is a node that refers to the path above
/// it, so copies of a path share its nodes.
class Path {
 public:
  /// The levels held in place; a push beyond them allocates a node.
  static constexpr std::size_t kInPlace = 3;

  /// Reads the indices outermost first.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint32_t;

    const_iterator() = default;
    const_iterator(const Path* path, std::size_t at) : path_(path), at_(at) {}
    std::uint32_t operator*() const { return (*path_)[at_]; }
    std::uint32_t operator[](difference_type n) const { return (*path_)[at_ + n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --at_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.at_ <=> b.at_;
    }

   private:
    const Path* path_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::uint32_t;
  using size_type = std::size_t;

  Path() = default;
  Path(std::initializer_list<std::uint32_t> indices) {
    for (std::uint32_t i : indices) push_back(i);
  }
  Path(const Path& other) noexcept : word_(other.word_) {
    if (is_node(word_)) add_ref(word_);
  }
  Path(Path&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  Path& operator=(const Path& other) noexcept;
  Path& operator=(Path&& other) noexcept;
  ~Path() {
    if (is_node(word_)) release(word_);
  }

  std::size_t size() const;
  bool empty() const { return word_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  /// The index at level `i` (0 the outermost); `i` must be below size().
  std::uint32_t operator[](std::size_t i) const;
  std::uint32_t front() const { return (*this)[0]; }
  std::uint32_t back() const { return (*this)[size() - 1]; }

  void push_back(std::uint32_t index);
  void pop_back();

  bool operator==(const Path& other) const;

 private:
  struct Node;
  static bool is_node(std::uintptr_t word) { return word != 0 && (word & 1) == 0; }
  static void add_ref(std::uintptr_t word) noexcept;
  static void release(std::uintptr_t word) noexcept;
  /// 0: empty; low bit set: the size in bits 1-2 and 16-bit indices in
  /// bits 16-31, 32-47 and 48-63; otherwise a Node pointer.
  std::uintptr_t word_ = 0;
};

/// One decoded field of a subset.
struct Item {
  std::uint32_t descriptor = 0;  ///< the element, the delayed factor, or 205000 + Y
  Value value;
  Path path;  ///< repetition indices of the enclosing replications
  bool operator==(const Item&) const = default;
};

/// The value as a 64-bit float when it is a Number or a Code, else none.
/// Inline: the report conversions call it for every item they search.
inline std::optional<double> numeric(const Value& value) {
  if (auto n = std::get_if<Number>(&value)) return n->value;
  if (auto c = std::get_if<Code>(&value)) return static_cast<double>(c->value);
  return std::nullopt;
}

/// The diagnostic text of a value: Number(5.0), Code(3), Text("AB"), Missing.
std::string diagnostic_text(const Value& value);

/// CCITT IA5 bytes as a value: Missing when every byte is 0xFF or nothing is
/// left after bytes outside 0x20-0x7E become blanks and blanks are trimmed;
/// else Text of what is left.
Value text_value(std::string_view bytes);

}  // namespace sl_obs::bufr
