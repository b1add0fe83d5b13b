#pragma once
// A test-only BUFR encoder: a bit writer for data sections and a message
// builder that lays out sections 0 to 5 (editions 3 and 4). Header-only, so
// that only the tests that include it need the sl_obs tables it reads.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/bufr/tables.hpp"

namespace sl_testing::bufr {

/// Writes fields most significant bit first.
class BitWriter {
 public:
  /// The low `bits` bits of `value` (bits may be 0 to 64).
  BitWriter& put(std::uint64_t value, unsigned bits) {
    for (unsigned i = bits; i > 0; --i) push_bit((value >> (i - 1)) & 1);
    return *this;
  }
  /// `bits` one-bits: the missing value of a field that wide.
  BitWriter& ones(unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) push_bit(1);
    return *this;
  }
  /// Each byte as 8 bits, at whatever bit position the writer stands.
  BitWriter& put_bytes(std::string_view bytes) {
    for (char c : bytes) put(static_cast<unsigned char>(c), 8);
    return *this;
  }
  /// A text field of `bytes` bytes, the text padded with blanks.
  BitWriter& put_text(std::string_view text, std::size_t bytes) {
    std::string s(text.substr(0, bytes));
    s.resize(bytes, ' ');
    return put_bytes(s);
  }

  /// A Table B element holding `value` in its unit: raw = round(value *
  /// 10^scale) - reference, in the Table B width. No value writes all ones.
  BitWriter& element(std::uint32_t code, std::optional<double> value) {
    const auto* e = sl_obs::bufr::Tables::get().element(code);
    if (e == nullptr) return *this;
    if (e->kind == sl_obs::bufr::ElementKind::Text) return ones(e->width);
    if (!value) return ones(e->width);
    double raw = std::round(*value * std::pow(10.0, e->scale)) - static_cast<double>(e->reference);
    return put(static_cast<std::uint64_t>(static_cast<std::int64_t>(raw)), e->width);
  }
  /// A Table B text element, padded with blanks to its width.
  BitWriter& text(std::uint32_t code, std::string_view value) {
    const auto* e = sl_obs::bufr::Tables::get().element(code);
    return e == nullptr ? *this : put_text(value, e->width / 8);
  }
  /// A compressed field: base value, 6-bit increment width, increments.
  BitWriter& compressed(unsigned width, std::uint64_t r0, unsigned nbinc,
                        const std::vector<std::uint64_t>& increments) {
    put(r0, width);
    put(nbinc, 6);
    if (nbinc != 0)
      for (std::uint64_t inc : increments) put(inc, nbinc);
    return *this;
  }

  std::uint64_t bits() const { return bits_; }
  /// The bytes written, the last one padded with zero bits.
  const std::string& bytes() const { return bytes_; }

 private:
  void push_bit(std::uint64_t b) {
    if (bits_ % 8 == 0) bytes_.push_back('\0');
    if (b) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (bits_ % 8)));
    ++bits_;
  }
  std::string bytes_;
  std::uint64_t bits_ = 0;
};

/// What goes into sections 1 and 3 of a message.
struct MessagePlan {
  std::uint8_t edition = 4;
  std::uint8_t master_table = 0;
  std::uint16_t centre = 98;
  std::uint16_t subcentre = 0;
  std::uint8_t update_sequence = 0;
  std::uint8_t category = 0;
  std::uint8_t international_subcategory = 0;  ///< edition 4 only
  std::uint8_t local_subcategory = 0;
  std::uint8_t master_table_version = 46;
  std::uint8_t local_table_version = 0;
  std::uint16_t year = 2024;  ///< as written: edition 3 keeps one byte (the year of the century)
  std::uint8_t month = 1, day = 2, hour = 3, minute = 4, second = 5;
  std::optional<std::string> section2;  ///< the content of an optional section 2
  std::uint16_t subsets = 1;
  bool observed = true;
  bool compressed = false;
  std::vector<std::uint32_t> descriptors;
};

namespace detail {
inline void put24(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void pad_even(std::string& section, std::uint8_t edition) {
  if (edition == 3 && section.size() % 2 == 1) section.push_back('\0');
}
/// A section with its 24-bit length in front of `body`.
inline std::string section(std::string body, std::uint8_t edition) {
  std::string s;
  put24(s, 0);
  s += body;
  pad_even(s, edition);
  s[0] = static_cast<char>(s.size() >> 16);
  s[1] = static_cast<char>(s.size() >> 8);
  s[2] = static_cast<char>(s.size());
  return s;
}
inline std::string section1(const MessagePlan& m) {
  std::string b;
  b.push_back(static_cast<char>(m.master_table));
  if (m.edition == 3) {
    b.push_back(static_cast<char>(m.subcentre));
    b.push_back(static_cast<char>(m.centre));
  } else {
    put16(b, m.centre);
    put16(b, m.subcentre);
  }
  b.push_back(static_cast<char>(m.update_sequence));
  b.push_back(static_cast<char>(m.section2 ? 0x80 : 0));
  b.push_back(static_cast<char>(m.category));
  if (m.edition == 4) b.push_back(static_cast<char>(m.international_subcategory));
  b.push_back(static_cast<char>(m.local_subcategory));
  b.push_back(static_cast<char>(m.master_table_version));
  b.push_back(static_cast<char>(m.local_table_version));
  if (m.edition == 3)
    b.push_back(static_cast<char>(m.year));
  else
    put16(b, m.year);
  for (std::uint8_t v : {m.month, m.day, m.hour, m.minute}) b.push_back(static_cast<char>(v));
  if (m.edition == 4) b.push_back(static_cast<char>(m.second));
  if (m.edition == 3) b.push_back('\0');  // reserved byte closing the 18-byte section
  return section(b, m.edition);
}
inline std::string section3(const MessagePlan& m) {
  std::string b;
  b.push_back('\0');
  put16(b, m.subsets);
  b.push_back(static_cast<char>((m.observed ? 0x80 : 0) | (m.compressed ? 0x40 : 0)));
  for (std::uint32_t d : m.descriptors) {
    std::uint32_t f = d / 100000, x = (d / 1000) % 100, y = d % 1000;
    put16(b, (f << 14) | (x << 8) | y);
  }
  return section(b, m.edition);
}
}  // namespace detail

/// A whole message: "BUFR", sections 1 to 4 over `data`, "7777".
inline std::string encode(const MessagePlan& m, const BitWriter& data) {
  std::string body = detail::section1(m);
  if (m.section2) body += detail::section('\0' + *m.section2, m.edition);
  body += detail::section3(m);
  body += detail::section(std::string(1, '\0') + data.bytes(), m.edition);
  body += "7777";
  std::string out = "BUFR";
  detail::put24(out, 8 + body.size());
  out.push_back(static_cast<char>(m.edition));
  return out + body;
}

}  // namespace sl_testing::bufr
