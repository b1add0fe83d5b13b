#pragma once
// The WMO BUFR Table B and Table D that the decoder carries (master table 0,
// version 46), embedded in the program and loaded once per process.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sl_obs::bufr {

/// The master table version of the embedded tables.
inline constexpr std::uint8_t MASTER_TABLE_VERSION = 46;

/// How an element's field is read.
enum class ElementKind : std::uint8_t { Numeric = 0, CodeTable = 1, FlagTable = 2, Text = 3 };

/// One Table B entry; its texts refer into the embedded (or loaded) text.
struct Element {
  std::uint32_t code = 0;  ///< FXXYYY as the number F*100000 + X*1000 + Y
  std::string_view abbreviation;
  std::string_view name;
  std::string_view unit;
  std::int64_t reference = 0;
  std::int32_t scale = 0;
  std::uint32_t width = 0;  ///< bits
  ElementKind kind = ElementKind::Numeric;
};

/// Table B and Table D, looked up by the FXXYYY number. Table B entries
/// are found without hashing: the numbers below 100000 (every F = 0
/// descriptor) index a dense table of positions in `elements`.
struct Tables {
  /// Each Table B descriptor once, in the order first read (a later line
  /// for the same descriptor replaces the entry in place).
  std::vector<Element> elements;
  /// By FXXYYY number below 100000: 1 + the entry's position in
  /// `elements`, or 0 for none.
  std::vector<std::uint32_t> element_slots;
  /// The positions of entries with larger numbers (F above 0).
  std::unordered_map<std::uint32_t, std::uint32_t> other_elements;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> sequences;

  /// The process-wide tables built from the embedded texts on first use;
  /// concurrent first calls load once. Never fails.
  static const Tables& get();

  /// Tables built from the given Table B and Table D texts; malformed lines
  /// are skipped silently. The texts must outlive the result.
  static Tables load(std::string_view table_b, std::string_view table_d);

  /// The Table B entry of `code`, or none.
  const Element* element(std::uint32_t code) const;
  /// The member list of sequence `code`, or none.
  const std::vector<std::uint32_t>* sequence(std::uint32_t code) const;
};

/// The embedded Table B text, byte for byte.
std::string_view embedded_table_b();
/// The embedded Table D text, byte for byte.
std::string_view embedded_table_d();

}  // namespace sl_obs::bufr
