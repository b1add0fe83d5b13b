#pragma once
// Text helpers every program shares: UTF-8 checks with their fixed messages,
// white-space trimming, quoted text for messages, strict number reading and
// the two number forms written into tables and messages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sl_nexrad::text {

/// Where and how a byte sequence stops being UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;           ///< index of the first byte of the bad sequence
  std::optional<std::size_t> error_len;  ///< its length; absent when the input ends inside it

  /// "invalid utf-8 sequence of {} bytes from index {}" or
  /// "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

/// The first UTF-8 fault of the bytes, or nothing when they are valid.
std::optional<Utf8Error> utf8_error(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

/// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// lossy_utf8() when its result holds at most `cap` bytes, else nothing;
/// the length is found first, so a refused text is never built.
std::optional<std::string> lossy_utf8_within(std::string_view bytes, std::size_t cap);

/// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// Whether the code point is Unicode White_Space.
bool is_white_space(char32_t c);

/// The text without Unicode white space at either end (the text must be UTF-8;
/// invalid bytes are never trimmed).
std::string_view trim(std::string_view text);

/// The text with a-z turned into A-Z, every other byte unchanged.
std::string ascii_upper(std::string_view text);

/// The text in double quotes with backslash escapes, as messages quote it.
std::string quoted(std::string_view text);

/// The text with every control character spelled out as quoted() spells
/// it, without the quotes (invalid UTF-8 replaced by U+FFFD): a line that
/// names a path holding a line feed or an escape stays one line.
std::string spelled_out(std::string_view text);

/// Items quoted and listed in square brackets, separated by ", ".
std::string quoted_list(const std::vector<std::string>& items);

/// The texts of strict number reading.
inline constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
inline constexpr const char* kTooLarge = "number too large to fit in target type";
inline constexpr const char* kTooSmall = "number too small to fit in target type";
inline constexpr const char* kEmptyFloat = "cannot parse float from empty string";
inline constexpr const char* kInvalidFloat = "invalid float literal";

/// Unsigned decimal: an optional "+", then digits and nothing else. The
/// error is one of kEmptyInteger, kInvalidDigit, kTooLarge.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view word);
/// The same with a bound: values above `max` are kTooLarge.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view word, std::uint64_t max);
/// Signed decimal: an optional "+" or "-", then digits. Errors as above,
/// plus kTooSmall below the range.
std::expected<std::int64_t, std::string> parse_i64(std::string_view word);
std::expected<std::int64_t, std::string> parse_signed(std::string_view word, std::int64_t min,
                                                      std::int64_t max);

/// Decimal float: optional sign, digits with at most one point (".5" and "5."
/// accepted), optional exponent; or inf, infinity, nan in any case. A value
/// beyond the range is an infinity of its sign. Errors: kEmptyFloat, kInvalidFloat.
std::expected<double, std::string> parse_f64(std::string_view word);

/// The exact value rounded to `decimals` places, ties to even, the sign
/// kept ("-0.00000"); NaN is "NaN", the infinities "inf" and "-inf".
std::string fixed(double value, int decimals);
/// fixed() appended to `out` without a temporary.
void append_fixed(std::string& out, double value, int decimals);

/// The shortest digits that read back as the same value, in positional form
/// with no exponent ("1", "0.0000001", "-0"); NaN, inf, -inf as words.
std::string shortest(double value);
/// shortest() appended to `out` without a temporary.
void append_shortest(std::string& out, double value);

}  // namespace sl_nexrad::text
