#include "sl_obs/wis2/dump.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_obs/bufr/item.hpp"

namespace sl_obs::wis2 {

namespace {

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The number right-aligned in `width` columns.
void append_right(std::string& out, std::uint64_t n, std::size_t width) {
  std::string digits;
  append_number(digits, n);
  if (digits.size() < width) out.append(width - digits.size(), ' ');
  out += digits;
}

// FXXYYY as six digits with leading zeros.
std::string six_digits(std::uint32_t descriptor) {
  std::string digits;
  append_number(digits, descriptor);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits;
}

void append_header(std::string& out, std::string_view label, const bufr::Message& m) {
  std::vector<std::string> descriptors;
  descriptors.reserve(m.descriptors.size());
  for (std::uint32_t d : m.descriptors) descriptors.push_back(six_digits(d));
  out += label;
  out += ": edition ";
  append_number(out, m.edition);
  out += " centre ";
  append_number(out, m.centre);
  out += '/';
  append_number(out, m.subcentre);
  out += " category ";
  append_number(out, m.category);
  out += " master table version ";
  append_number(out, m.master_table_version);
  out += " subsets ";
  append_number(out, m.subsets.size());
  out += m.compressed ? " compressed true" : " compressed false";
  out += " descriptors ";
  out += sl_nexrad::text::quoted_list(descriptors);
  out += '\n';
}

void append_item(std::string& out, std::size_t number, const bufr::Item& item,
                 const bufr::Tables& tables) {
  out += "  ";
  append_right(out, number, 5);
  out += ' ';
  out += six_digits(item.descriptor);
  out += ' ';
  std::string_view abbreviation;
  if (const bufr::Element* e = tables.element(item.descriptor)) abbreviation = e->abbreviation;
  out += abbreviation;
  if (abbreviation.size() < 40) out.append(40 - abbreviation.size(), ' ');
  out += ' ';
  out += bufr::diagnostic_text(item.value);
  out += " path=[";
  bool first = true;
  for (auto index : item.path) {
    if (!first) out += ", ";
    first = false;
    append_number(out, index);
  }
  out += "]\n";
}

void append_subset_line(std::string& out, std::size_t number, std::size_t items, bool partial) {
  out += " subset ";
  append_number(out, number);
  out += " (";
  append_number(out, items);
  out +=
      partial ? " items decoded before the refusal; the first 120 and the last 40)\n" : " items)\n";
}

template <class Subset>
void append_refused_subset(std::string& out, const Subset& items, const bufr::Tables& tables) {
  const std::size_t count = items.size();
  const std::size_t head = std::min(count, kRefusedHead);
  for (std::size_t i = 0; i < head; ++i) append_item(out, i, items[i], tables);
  if (count <= kRefusedHead) return;
  out += "  ...\n";
  const std::size_t from = std::max(count - kRefusedTail, kRefusedHead);
  for (std::size_t i = from; i < count; ++i) append_item(out, i - from, items[i], tables);
}

}  // namespace

void append_listing(std::string& out, std::string_view label, const Decoded& decoded,
                    const bufr::Tables& tables) {
  if (decoded) {
    append_header(out, label, *decoded);
    std::size_t number = 0;
    for (const auto& subset : decoded->subsets) {
      append_subset_line(out, ++number, subset.size(), false);
      std::size_t i = 0;
      for (const bufr::Item& item : subset) append_item(out, i++, item, tables);
    }
    return;
  }
  out += label;
  out += ": REFUSED: ";
  out += decoded.error().error.message;
  out += '\n';
  std::size_t number = 0;
  for (const auto& subset : decoded.error().subsets) {
    append_subset_line(out, ++number, subset.size(), true);
    append_refused_subset(out, subset, tables);
  }
}

void append_dump(std::string& out, std::string_view label, std::string_view bytes,
                 const bufr::Tables& tables) {
  append_listing(out, label, bufr::decode_with_partial(bytes, label), tables);
}

}  // namespace sl_obs::wis2
