/*
 * Checks and repairs UTF-8, trims and escapes text for messages, and converts numbers to and from
 * text. sequence_at is the common judge of byte sequences: validation, lossy conversion and
 * trimming rely on its verdict, while decode_at checks nothing and must be given valid input. The
 * quoting functions therefore run their input through lossy_utf8 before they decode it. The number
 * parsers accept a word only as a whole and return an error string otherwise, and the float
 * writers deal with NaN and the infinities before they format digits. The functions share no
 * mutable state.
 */
#include "sl_nexrad/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sl_nexrad::text {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at `i` of valid UTF-8; returns the code point and
// advances `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length, and the shifted mask drops its length bits: 0x1F, 0x0F or 0x07
  // for two, three or four bytes. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The inverse of decode_at. It does not test for surrogates or values above 0x10FFFF, so it relies
// on code points that came from valid text.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the valid sequence starting at i (>= 1), or the fault: a
// negative value -n for an invalid sequence of n bytes, 0 when the input
// ends inside the sequence.
int sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  // C0 and C1 could only start overlong forms, F5 and up would pass 0x10FFFF, and 80 to BF are
  // continuation bytes with no lead; these get width 0 and count as one bad byte.
  int width = (b0 >= 0xC2 && b0 <= 0xDF)   ? 2
              : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
              : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                           : 0;
  if (width == 0) return -1;
  if (i + 1 >= s.size()) return 0;
  unsigned char b1 = byte(i + 1);
  bool second_ok = false;
  if (width == 2) {
    second_ok = is_cont(b1);
  } else if (width == 3) {
    // The second byte carries the remaining limits. After E0 it starts at A0 to shut out overlong
    // forms, and after ED it stops at 9F to shut out the surrogates D800 to DFFF.
    second_ok = (b0 == 0xE0)   ? (b1 >= 0xA0 && b1 <= 0xBF)
                : (b0 == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                               : is_cont(b1);
  } else {
    // Likewise F0 needs at least 90 to avoid overlong forms, and F4 at most 8F to stay within
    // 0x10FFFF.
    second_ok = (b0 == 0xF0)   ? (b1 >= 0x90 && b1 <= 0xBF)
                : (b0 == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                               : is_cont(b1);
  }
  if (!second_ok) return -1;
  for (int k = 2; k < width; ++k) {
    if (i + k >= s.size()) return 0;
    // The k bytes before this one fit together and form the fault; this byte is left to start the
    // next sequence. E2 82 41 gives -2, and the 41 survives as the letter A.
    if (!is_cont(byte(i + k))) return -k;
  }
  return width;
}

}  // namespace

std::string Utf8Error::message() const {
  // A missing error_len means the input stopped inside a sequence, so more bytes could still
  // complete it.
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// Reports the first fault only. For the bytes 61 62 FF, valid_up_to is 2 and error_len is 1.
std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over plain ASCII, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      // memcpy allows a read at an unaligned address. Byte order is irrelevant, since the mask
      // tests the high bit of all eight bytes alike.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) break;
    int n = sequence_at(bytes, i);
    if (n == 0) return Utf8Error{i, std::nullopt};
    if (n < 0) return Utf8Error{i, static_cast<std::size_t>(-n)};
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

namespace {

/// The length of lossy_utf8(bytes), or nothing once it passes `cap`.
std::optional<std::size_t> lossy_size(std::string_view bytes, std::size_t cap) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // the common case, without the decoder
      if (size == cap) return std::nullopt;
      ++size;
      ++i;
      continue;
    }
    int n = sequence_at(bytes, i);
    std::size_t adds = n > 0 ? static_cast<std::size_t>(n) : 3;
    // Because size never exceeds cap, the subtraction cannot wrap, whereas size + adds could.
    if (adds > cap - size) return std::nullopt;
    size += adds;
    // These steps must match the loop in lossy_utf8_within, or the size checked against cap would
    // not be the size built.
    i = n > 0 ? i + adds : n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
  }
  return size;
}

}  // namespace

// The cap applies to the output, which can be longer than the input: a single bad byte becomes
// three. Measuring first means nothing is allocated for a result that would be refused.
std::optional<std::string> lossy_utf8_within(std::string_view bytes, std::size_t cap) {
  auto size = lossy_size(bytes, cap);
  if (!size) return std::nullopt;
  // Equal sizes do not prove the input valid. F0 90 80 41 holds a three-byte fault that is
  // replaced by three bytes, so both sizes are 4 and the second test is needed.
  if (*size == bytes.size() && is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(*size);
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
      continue;
    }
    // The three bytes of U+FFFD, the replacement character; one stands for each whole fault, not
    // for each bad byte.
    out += "\xEF\xBF\xBD";
    i = n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
      continue;
    }
    out += "\xEF\xBF\xBD";
    i = n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The zero-width space U+200B is not white space here; the range in the default case ends just
// before it.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Changes only a to z. Bytes of multi-byte UTF-8 sequences lie outside that range, so they pass
// through intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into the caller's text, so it lives no longer than that text. Malformed bytes are
// never removed and stop the trimming on their side.
std::string_view trim(std::string_view text) {
  // Leading: decode forward while white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    int n = sequence_at(text, begin);
    if (n <= 0) break;
    std::size_t j = begin;
    if (!is_white_space(decode_at(text, j))) break;
    begin = j;
  }
  // Trailing: step back over one sequence at a time.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Backs up over continuation bytes to a possible lead byte, four bytes from end at most, the
    // longest UTF-8 sequence.
    while (start > begin && is_cont(static_cast<unsigned char>(text[start])) && end - start < 4)
      --start;
    // The sequence must reach exactly to end. In C2 A0 A0 the step back lands on C2, whose
    // sequence is 2 bytes long and not 3, so the stray last byte stays.
    if (sequence_at(text, start) != static_cast<int>(end - start)) break;
    std::size_t j = start;
    if (!is_white_space(decode_at(text, j))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Appends `c` as messages spell it: a control character (C0, DEL, C1, the
// line and paragraph separators, the byte-order mark, the zero-width
// marks) as a backslash and "0", "t", "r", "n" or "u{hex}", anything else
// as itself.
void append_spelled(std::string& out, char32_t c) {
  switch (c) {
    case '\0':
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    default:
      break;
  }
  bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                 c == 0xFEFF || (c >= 0x200B && c <= 0x200F);
  if (control) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

// Backslash and double quote are escaped here and not in append_spelled, so the closing quote
// cannot be confused with one from the text.
std::string quoted(std::string_view text) {
  std::string in = lossy_utf8(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t c = decode_at(in, i);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      append_spelled(out, c);
    }
  }
  out += '"';
  return out;
}

// Like quoted but without the surrounding quotes, and with backslashes and double quotes left as
// they are.
std::string spelled_out(std::string_view text) {
  std::string in = lossy_utf8(text);
  std::string out;
  out.reserve(in.size());
  // decode_at moves i forward itself, so the loop needs no step of its own.
  std::size_t i = 0;
  while (i < in.size()) append_spelled(out, decode_at(in, i));
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += sl_nexrad::text::quoted(items[i]);
  }
  out += ']';
  return out;
}

// Accepts one leading plus sign and leading zeros; a minus sign is an invalid digit.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view word, std::uint64_t max) {
  if (word.empty()) return std::unexpected(kEmptyInteger);
  std::string_view digits = word;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t value = 0;
  // Scanning goes on after an overflow so that a later non-digit is still reported as
  // kInvalidDigit, which takes precedence over kTooLarge.
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(kInvalidDigit);
    unsigned d = static_cast<unsigned>(ch - '0');
    // Tests before multiplying, so value cannot wrap. With max 255 and value 25, the digit 5 gives
    // a bound of 25 and passes, while 6 gives 24 and overflows.
    if (!overflow && (value > (max - d) / 10)) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(kTooLarge);
  return value;
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view word) {
  return parse_unsigned(word, std::numeric_limits<std::uint64_t>::max());
}

// As parse_unsigned, but with a limit for each sign. The magnitude of min is built as -(min + 1) +
// 1 because the lowest int64 has no positive counterpart: for -128 that is 127 + 1.
std::expected<std::int64_t, std::string> parse_signed(std::string_view word, std::int64_t min,
                                                      std::int64_t max) {
  if (word.empty()) return std::unexpected(kEmptyInteger);
  bool negative = word.front() == '-';
  std::string_view digits = word;
  if (negative || word.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  // Accumulate the magnitude, bounded by the limit of the sign.
  std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(kInvalidDigit);
    unsigned d = static_cast<unsigned>(ch - '0');
    if (!overflow && value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(negative ? kTooSmall : kTooLarge);
  // Subtracting 1 before the cast keeps a magnitude of 2^63 within int64, and the final -1
  // restores it. Zero is split off because value - 1 would wrap.
  if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
  return static_cast<std::int64_t>(value);
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view word) {
  return parse_signed(word, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max());
}

namespace {

// Folds only a, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

// The sign is taken off first, since from_chars accepts no leading plus, and is multiplied back in
// at the end. A second sign fails because it leaves no mantissa digits.
std::expected<double, std::string> parse_f64(std::string_view word) {
  if (word.empty()) return std::unexpected(kEmptyFloat);
  bool negative = false;
  std::string_view body = word;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double sign = negative ? -1.0 : 1.0;
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // copysign sets the sign bit of the NaN directly.
  if (iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // Validate the decimal grammar ourselves; from_chars then does the rounding.
  std::size_t i = 0, mantissa_digits = 0, int_digits = 0;
  bool seen_point = false;
  long long significant_exp = 0;  // decimal exponent of the first nonzero digit, roughly
  bool seen_nonzero = false;
  for (; i < body.size(); ++i) {
    char ch = body[i];
    if (ch == '.') {
      if (seen_point) return std::unexpected(kInvalidFloat);
      seen_point = true;
      continue;
    }
    if (ch < '0' || ch > '9') break;
    ++mantissa_digits;
    if (!seen_point) ++int_digits;
    if (ch != '0' && !seen_nonzero) {
      seen_nonzero = true;
      significant_exp = seen_point ? -static_cast<long long>(mantissa_digits - int_digits)
                                   : static_cast<long long>(int_digits);
    }
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, a lone "." does not.
  if (mantissa_digits == 0) return std::unexpected(kInvalidFloat);
  long long exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::unexpected(kInvalidFloat);
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    if (i == body.size()) return std::unexpected(kInvalidFloat);
    for (; i < body.size(); ++i) {
      char ch = body[i];
      if (ch < '0' || ch > '9') return std::unexpected(kInvalidFloat);
      // Stops accumulating at nine digits or so, which keeps exponent below 10^9 and free of
      // overflow; the remaining characters are still checked to be digits.
      if (exponent < 100000000) exponent = exponent * 10 + (ch - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // A mantissa of zeros is zero whatever the exponent, and the product keeps the sign, so "-0"
  // yields negative zero.
  if (!seen_nonzero) return sign * 0.0;
  double value = 0;
  auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    value = significant_exp + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::unexpected(kInvalidFloat);
  }
  return sign * value;
}

namespace {

// Writes NaN and the infinities as words; false for a finite value.
bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  if (append_non_finite(out, value)) return;
  // The largest double has 309 integer digits; with sign and point that leaves room for 89
  // decimals.
  std::array<char, 400> buf;
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  out.append(buf.data(), res.ptr);
}

std::string fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// fixed format rules out an exponent: 5.0 becomes "5" and 1e-300 takes 302 characters.
void append_shortest(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  std::array<char, 400> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  out.append(buf.data(), res.ptr);
}

std::string shortest(double value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

}  // namespace sl_nexrad::text
