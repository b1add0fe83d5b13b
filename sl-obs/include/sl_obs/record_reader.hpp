#pragma once
// The strict reader of the JSON records that one program writes and another
// command reads back. A record kind is declared as a table of keys (its
// `Shape`); the reader demands every required key once, a value of the
// declared kind for each, skips keys it does not know, accepts the values in
// key order as an array instead of an object, and refuses any text after
// the value. Its messages name the key, the kind or the position
// ("... at line L column C").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sl_obs::record {

/// Success, or the reader's message for the first problem it met.
using ReadStatus = std::expected<void, std::string>;
template <class T>
using ReadResult = std::expected<T, std::string>;

/// The kind of the next JSON value by its first byte; `end` when only white
/// space is left, `invalid` when no value can start here.
enum class Kind { null, boolean, number, string, array, object, end, invalid };

/// A cursor over one JSON text. Values are read one at a time; nesting is
/// limited to kMaxDepth levels. The text should be UTF-8 (the callers check
/// it); its bytes are copied into strings unchanged.
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  /// The kind of the value that starts after the white space here.
  Kind peek();
  /// " at line L column C" of the current position (1-based).
  std::string where() const;
  /// The message followed by where().
  std::string error(std::string_view message) const;
  /// "invalid type: {what is here}, expected {expected}" at the current value.
  std::string invalid_type(std::string_view expected);

  /// A string value with its escapes decoded; any other kind is invalid_type.
  ReadResult<std::string> string(std::string_view expected = "a string");
  /// An integer without fraction or exponent from 0 to 2^64 - 1.
  ReadResult<std::uint64_t> u64();
  /// An integer without fraction or exponent from -2^63 to 2^63 - 1.
  ReadResult<std::int64_t> i64();
  /// Any number, as a 64-bit float.
  ReadResult<double> f64();
  /// `true` or `false`; any other kind is invalid_type.
  ReadResult<bool> boolean();
  /// Consumes a null (the caller has peeked it).
  ReadStatus null();
  /// Consumes one well-formed value of any kind.
  ReadStatus skip();

  /// Consumes "{" (the caller has peeked it).
  ReadStatus begin_object();
  /// The next key of the object, or nothing once "}" is consumed. `first`
  /// starts true for each object and is kept by the caller.
  ReadResult<std::optional<std::string>> next_key(bool& first);
  /// Consumes "[" (the caller has peeked it).
  ReadStatus begin_array();
  /// Whether another element follows (false once "]" is consumed).
  ReadResult<bool> next_element(bool& first);

  /// Only blanks, tabs, line feeds and carriage returns may remain.
  ReadStatus finish();

 private:
  void skip_space();
  ReadStatus literal(std::string_view word);
  ReadResult<std::string_view> number_token();
  ReadStatus hex_escape(std::string& out);
  ReadStatus descend();
  ReadResult<std::string> describe_here();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

/// One declared key of a record kind: its name, whether it must be present
/// (an optional key left out keeps its default), and how its value is read.
template <class T>
struct Field {
  std::string_view key;
  bool required = true;
  ReadStatus (*read)(Reader& reader, T& into) = nullptr;
};

/// A record kind: its name in messages ("struct {name}") and its keys in
/// their declared order (the array form's order, and the order in which
/// missing keys are looked for).
template <class T>
struct Shape {
  std::string_view name;
  std::span<const Field<T>> fields;
  /// Refuse the array form: the kind is read as an object only.
  bool object_only = false;
  /// A key repeated within one object is refused, or, with this set, read
  /// again so that its last value stands.
  bool repeated_key_keeps_last = false;
};

/// A string; null and every other kind are refused.
ReadStatus read_text(Reader& reader, std::string& into);
/// A string, or null for none.
ReadStatus read_optional_text(Reader& reader, std::optional<std::string>& into);
/// An unsigned integer (no fraction, no exponent, not negative).
ReadStatus read_u64(Reader& reader, std::uint64_t& into);
/// An unsigned integer from 0 to 255.
ReadStatus read_u8(Reader& reader, std::uint8_t& into);
/// A signed 64-bit integer, or null for none.
ReadStatus read_optional_i64(Reader& reader, std::optional<std::int64_t>& into);
/// true or false.
ReadStatus read_bool(Reader& reader, bool& into);
/// Any number, integer or not.
ReadStatus read_f64(Reader& reader, double& into);
/// An array of strings.
ReadStatus read_text_list(Reader& reader, std::vector<std::string>& into);
/// A lenient member: a string is kept, any other value is skipped and leaves
/// `into` empty (a member given twice counts by its last value, as in a
/// plain JSON value).
ReadStatus read_text_if_string(Reader& reader, std::optional<std::string>& into);

namespace detail {
std::string expected_struct(std::string_view name);
std::string expected_struct_with(std::string_view name, std::size_t count);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view name, std::size_t count);

template <class T>
const Field<T>* field_named(const Shape<T>& shape, std::string_view key, std::size_t& index) {
  for (index = 0; index < shape.fields.size(); ++index) {
    if (shape.fields[index].key == key) return &shape.fields[index];
  }
  return nullptr;
}

template <class T>
ReadStatus read_object_form(Reader& reader, T& into, const Shape<T>& shape) {
  if (ReadStatus s = reader.begin_object(); !s) return s;
  std::vector<bool> seen(shape.fields.size(), false);
  bool first = true;
  while (true) {
    ReadResult<std::optional<std::string>> key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = 0;
    const Field<T>* field = field_named(shape, **key, index);
    if (field == nullptr) {
      if (ReadStatus s = reader.skip(); !s) return s;
      continue;
    }
    if (seen[index] && !shape.repeated_key_keeps_last) {
      return std::unexpected(duplicate_field(field->key) + reader.where());
    }
    seen[index] = true;
    if (ReadStatus s = field->read(reader, into); !s) return s;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return std::unexpected(missing_field(shape.fields[i].key) + reader.where());
    }
  }
  return {};
}

template <class T>
ReadStatus read_array_form(Reader& reader, T& into, const Shape<T>& shape) {
  if (ReadStatus s = reader.begin_array(); !s) return s;
  const std::size_t want = shape.fields.size();
  bool first = true;
  std::size_t got = 0;
  while (true) {
    ReadResult<bool> more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ReadStatus s = got < want ? shape.fields[got].read(reader, into) : reader.skip();
    if (!s) return s;
    ++got;
  }
  if (got != want) return std::unexpected(invalid_length(got, shape.name, want) + reader.where());
  return {};
}
}  // namespace detail

/// One record of the kind, as an object or as the array of its values.
template <class T>
ReadStatus read_struct(Reader& reader, T& into, const Shape<T>& shape) {
  switch (reader.peek()) {
    case Kind::object:
      return detail::read_object_form(reader, into, shape);
    case Kind::array:
      if (shape.object_only) break;
      return detail::read_array_form(reader, into, shape);
    default:
      break;
  }
  return std::unexpected(reader.invalid_type(detail::expected_struct(shape.name)));
}

/// A record of the kind, or null for none.
template <class T>
ReadStatus read_optional_struct(Reader& reader, std::optional<T>& into, const Shape<T>& shape) {
  if (reader.peek() == Kind::null) {
    into.reset();
    return reader.null();
  }
  T value{};
  if (ReadStatus s = read_struct(reader, value, shape); !s) return s;
  into = std::move(value);
  return {};
}

/// An array of records of the kind (possibly empty).
template <class T>
ReadStatus read_list(Reader& reader, std::vector<T>& into, const Shape<T>& shape) {
  if (reader.peek() != Kind::array) return std::unexpected(reader.invalid_type("a sequence"));
  if (ReadStatus s = reader.begin_array(); !s) return s;
  into.clear();
  bool first = true;
  while (true) {
    ReadResult<bool> more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    T value{};
    if (ReadStatus s = read_struct(reader, value, shape); !s) return s;
    into.push_back(std::move(value));
  }
}

/// The whole text as one record of the kind, followed by white space only.
template <class T>
ReadResult<T> read_record(std::string_view text, const Shape<T>& shape) {
  Reader reader(text);
  T value{};
  if (ReadStatus s = read_struct(reader, value, shape); !s) return std::unexpected(s.error());
  if (ReadStatus s = reader.finish(); !s) return std::unexpected(s.error());
  return value;
}

}  // namespace sl_obs::record
