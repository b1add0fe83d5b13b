/*
 * Prints decoded BUFR messages as a readable listing: a header line, a line per subset and a line
 * per item, or the refusal followed by the items read before it. All four entry points end in
 * write_listing, which collects lines in a Spill and passes them to the sink in pieces; the dump
 * variants decode the bytes first, and the append variants use a sink that adds to a string.
 * Subsets are numbered from 1 and items from 0.
 */
#include "sl_obs/wis2/dump.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_obs/bufr/item.hpp"

namespace sl_obs::wis2 {

namespace {

void append_number(std::string& out, std::uint64_t n) {
  // The longest 64-bit value has 20 digits, so to_chars cannot run out of room and ec needs no
  // check.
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
  // Stored as a plain number, 1001 has lost its leading zeros and is listed as 001001.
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
  // A descriptor without a table entry leaves the name empty, and the padding below fills its 40
  // columns so that the value still starts in the same place. A longer name is not cut and pushes
  // the value to the right.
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

// The numbers 120 and 40 are fixed in this text, while write_refused_subset works from
// kRefusedHead and kRefusedTail, so a change to the constants has to be made here too.
void append_subset_line(std::string& out, std::size_t number, std::size_t items, bool partial) {
  out += " subset ";
  append_number(out, number);
  out += " (";
  append_number(out, items);
  out +=
      partial ? " items decoded before the refusal; the first 120 and the last 40)\n" : " items)\n";
}

// Collects the listing's lines and hands them to the sink in pieces of about
// kListingPiece bytes, so the text held at any time stays that small.
class Spill {
 public:
  // The extra 4096 bytes leave room for the line that crosses the limit. clear keeps the capacity,
  // so later pieces reuse it.
  explicit Spill(const ListingSink& sink) : sink_(sink) { text_.reserve(kListingPiece + 4096); }
  // Sends the last, shorter piece when write_listing returns from either branch. The sink is held
  // by reference and must outlive this object.
  ~Spill() { flush(); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  std::string& text() { return text_; }
  // Hands on what was collected once it fills a piece.
  void line_done() {
    if (text_.size() >= kListingPiece) flush();
  }
  void flush() {
    if (text_.empty()) return;
    // The buffer is emptied right after this call, so a sink that wants to keep the text must copy
    // it.
    sink_(text_);
    text_.clear();
  }

 private:
  const ListingSink& sink_;
  std::string text_;
};

template <class Subset>
void write_refused_subset(Spill& out, const Subset& items, const bufr::Tables& tables) {
  const std::size_t count = items.size();
  const std::size_t head = std::min(count, kRefusedHead);
  for (std::size_t i = 0; i < head; ++i) {
    append_item(out.text(), i, items[i], tables);
    out.line_done();
  }
  if (count <= kRefusedHead) return;
  out.text() += "  ...\n";
  // Starts no earlier than the end of the head, so no item is listed twice. With a head of 120 and
  // a tail of 40, 200 items resume at 160, while 130 items resume at 120 and not at 90.
  const std::size_t from = std::max(count - kRefusedTail, kRefusedHead);
  for (std::size_t i = from; i < count; ++i) {
    // The tail is numbered from 0 again: the number is a position within the tail, not within the
    // subset.
    append_item(out.text(), i - from, items[i], tables);
    out.line_done();
  }
}

}  // namespace

void write_listing(const ListingSink& sink, std::string_view label, const Decoded& decoded,
                   const bufr::Tables& tables) {
  Spill out(sink);
  if (decoded) {
    append_header(out.text(), label, *decoded);
    std::size_t number = 0;
    for (const auto& subset : decoded->subsets) {
      append_subset_line(out.text(), ++number, subset.size(), false);
      std::size_t i = 0;
      for (const bufr::Item& item : subset) {
        append_item(out.text(), i++, item, tables);
        out.line_done();
      }
    }
    return;
  }
  std::string& text = out.text();
  text += label;
  text += ": REFUSED: ";
  text += decoded.error().error.message;
  text += '\n';
  out.line_done();
  std::size_t number = 0;
  for (const auto& subset : decoded.error().subsets) {
    append_subset_line(out.text(), ++number, subset.size(), true);
    write_refused_subset(out, subset, tables);
  }
}

void write_dump(const ListingSink& sink, std::string_view label, std::string_view bytes,
                const bufr::Tables& tables) {
  write_listing(sink, label, bufr::decode_with_partial(bytes, label), tables);
}

void append_listing(std::string& out, std::string_view label, const Decoded& decoded,
                    const bufr::Tables& tables) {
  // The lambda becomes a temporary sink that lives until write_listing has returned, so the
  // reference held by Spill stays valid.
  write_listing([&out](std::string_view piece) { out += piece; }, label, decoded, tables);
}

void append_dump(std::string& out, std::string_view label, std::string_view bytes,
                 const bufr::Tables& tables) {
  append_listing(out, label, bufr::decode_with_partial(bytes, label), tables);
}

}  // namespace sl_obs::wis2
