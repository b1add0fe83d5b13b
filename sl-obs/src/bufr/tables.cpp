/*
 * Parses the embedded texts of Tables B and D into lookup tables. Loading splits Table B into
 * lines and puts the usable ones in one vector, found through slots that hold index plus one, then
 * feeds Table D to a loader that gathers members until a list closes. The shared tables are built
 * once, on first use. Lookups return pointers into them, or null for an unknown code.
 */
#include "sl_obs/bufr/tables.hpp"

#include <limits>

#include "sl_nexrad/text.hpp"

// Each text lies between a start and an end symbol. The arrays have no size here, so the length
// can only come from the distance between the two.
extern "C" const unsigned char sl_wmo_table_b[], sl_wmo_table_b_end[];
extern "C" const unsigned char sl_wmo_table_d[], sl_wmo_table_d_end[];

namespace sl_obs::bufr {

namespace {

namespace text = sl_nexrad::text;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

/// The value of exactly six ASCII digits, or none.
std::optional<std::uint32_t> six_digits(std::string_view s) {
  // The fixed length also keeps the value at or below 999999, so the sum below cannot overflow.
  if (s.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

/// Calls `f` with every line of the text, split at line feeds, a carriage
/// return just before the line feed removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A text that ends in a line feed gives no extra empty line after it, while an empty line in the
  // middle is still passed on.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed keeps its carriage return; the callers here trim it off
    // where it matters.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The match is exact, spaces included, and whatever is not one of the three words counts as
// numeric.
ElementKind kind_of(std::string_view type) {
  if (type == "table") return ElementKind::CodeTable;
  if (type == "flag") return ElementKind::FlagTable;
  if (type == "string") return ElementKind::Text;
  return ElementKind::Numeric;
}

/// One Table B line as an entry, or none when the line is to be dropped.
std::optional<Element> element_line(std::string_view line) {
  // The hash marks a comment only in the first column, since it is looked for before trimming.
  if (line.empty() || line.front() == '#' || trim_ascii(line).empty()) return std::nullopt;
  std::string_view fields[8];
  std::size_t count = 0;
  std::string_view rest = line;
  // Splits off at most eight fields. Text after an eighth bar is ignored, and a line with fewer
  // than seven bars is dropped below.
  while (count < 8) {
    std::size_t bar = rest.find('|');
    fields[count++] = rest.substr(0, bar);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (count < 8) return std::nullopt;
  auto code = six_digits(trim_ascii(fields[0]));
  auto scale = text::parse_signed(trim_ascii(fields[5]), std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
  auto reference = text::parse_i64(trim_ascii(fields[6]));
  auto width =
      text::parse_unsigned(trim_ascii(fields[7]), std::numeric_limits<std::uint32_t>::max());
  // A heading line falls out here as well, because its columns do not parse as numbers.
  if (!code || !scale || !reference || !width) return std::nullopt;
  Element e;
  e.code = *code;
  e.abbreviation = fields[1];
  e.name = fields[3];
  e.unit = fields[4];
  e.reference = *reference;
  e.scale = static_cast<std::int32_t>(*scale);
  e.width = static_cast<std::uint32_t>(*width);
  e.kind = kind_of(fields[2]);
  return e;
}

bool is_member_separator(char c) { return is_space(c) || c == ',' || c == '[' || c == ']'; }

// Collects the six-digit codes of one line and passes over other words: "301001, 004001]" adds
// 301001 and 4001.
void append_members(std::string_view member_text, std::vector<std::uint32_t>& members) {
  std::size_t i = 0;
  while (i < member_text.size()) {
    while (i < member_text.size() && is_member_separator(member_text[i])) ++i;
    std::size_t start = i;
    while (i < member_text.size() && !is_member_separator(member_text[i])) ++i;
    // Separators at the end of the line leave an empty word here, which six_digits refuses.
    if (auto code = six_digits(member_text.substr(start, i - start))) members.push_back(*code);
  }
}

/// Reads Table D: one pending sequence at a time, stored when its list
/// closes, when the next opening line starts or when the text ends.
class SequenceLoader {
 public:
  explicit SequenceLoader(Tables& tables) : tables_(tables) {}

  void line(std::string_view raw) {
    std::string_view line = trim_ascii(raw);
    if (line.empty()) return;
    if (line.front() == '"') {
      // A skipped opening line leaves nothing pending, so the member lines that follow it are
      // ignored until the next opening line.
      if (!open(line)) return;
    } else {
      if (!pending_) return;
      append_members(line, members_);
    }
    // This runs for opening lines too, so a sequence written on one line is stored at once.
    if (line.back() == ']') store();
  }

  void finish() { store(); }

 private:
  /// Starts a sequence from an opening line; false when the line is skipped.
  bool open(std::string_view line) {
    // Stores a sequence whose list never closed before this line can fail, so a bad opening line
    // does not cost the one before it.
    store();
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return false;
    auto code = six_digits(trim_ascii(line.substr(1, close - 1)));
    if (!code) return false;
    pending_ = *code;
    std::string_view rest = line.substr(close + 1);
    // The equals sign is not a member separator. Left in place it could stick to the first code
    // and make six_digits refuse it.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '=' || rest.front() == '['))
      rest.remove_prefix(1);
    append_members(rest, members_);
    return true;
  }

  void store() {
    // A code defined twice keeps its later list.
    if (pending_) tables_.sequences[*pending_] = std::move(members_);
    pending_.reset();
    // Needed after the move, which leaves the vector in an unspecified state, and also drops
    // members when nothing was pending.
    members_.clear();
  }

  Tables& tables_;
  std::optional<std::uint32_t> pending_;
  std::vector<std::uint32_t> members_;
};

std::string_view bytes_between(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

// The FXXYYY numbers of F = 0, which the dense table covers.
constexpr std::uint32_t kDenseCodes = 100000;

}  // namespace

std::string_view embedded_table_b() { return bytes_between(sl_wmo_table_b, sl_wmo_table_b_end); }
std::string_view embedded_table_d() { return bytes_between(sl_wmo_table_d, sl_wmo_table_d_end); }

Tables Tables::load(std::string_view table_b, std::string_view table_d) {
  Tables t;
  t.elements.reserve(2048);
  // Slot 0 means no entry, which is why slots count from one: the first element is stored as 1 and
  // read back at index 0.
  t.element_slots.assign(kDenseCodes, 0);
  for_each_line(table_b, [&t](std::string_view line) {
    auto e = element_line(line);
    if (!e) return;
    // For a code outside the dense range the map lookup creates a zero slot, so both kinds of code
    // go through the same test below.
    std::uint32_t& slot =
        e->code < kDenseCodes ? t.element_slots[e->code] : t.other_elements[e->code];
    if (slot != 0) {
      // A repeated code overwrites its entry in place, so the slot stays right and the vector does
      // not grow.
      t.elements[slot - 1] = *e;
      return;
    }
    t.elements.push_back(*e);
    slot = static_cast<std::uint32_t>(t.elements.size());
  });
  SequenceLoader sequences(t);
  for_each_line(table_d, [&sequences](std::string_view line) { sequences.line(line); });
  sequences.finish();
  return t;
}

const Tables& Tables::get() {
  // A function-local static is initialised once, and concurrent first
  // callers wait for that initialisation.
  static const Tables tables = load(embedded_table_b(), embedded_table_d());
  return tables;
}

const Element* Tables::element(std::uint32_t code) const {
  std::uint32_t slot = 0;
  // The size check also covers tables whose slots were never filled. Larger codes are looked up
  // with find, which adds nothing to the map.
  if (code < element_slots.size()) {
    slot = element_slots[code];
  } else if (auto it = other_elements.find(code); it != other_elements.end()) {
    slot = it->second;
  }
  return slot == 0 ? nullptr : &elements[slot - 1];
}

const std::vector<std::uint32_t>* Tables::sequence(std::uint32_t code) const {
  auto it = sequences.find(code);
  return it == sequences.end() ? nullptr : &it->second;
}

}  // namespace sl_obs::bufr
