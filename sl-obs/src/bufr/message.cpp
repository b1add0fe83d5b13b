#include "sl_obs/bufr/message.hpp"

#include <algorithm>
#include <array>

#include "sl_nexrad/error.hpp"
#include "sl_obs/bufr/decoder.hpp"
#include "sl_obs/bufr/tables.hpp"

namespace sl_obs::bufr {

namespace {

using Bytes = std::string_view;

std::unexpected<Refusal> refuse(std::string text) {
  return std::unexpected(Refusal{sl_nexrad::s3::boxed_error(std::move(text)), {}});
}

std::uint64_t byte_at(Bytes b, std::uint64_t at) { return static_cast<unsigned char>(b[at]); }
std::uint64_t u16_at(Bytes b, std::uint64_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
std::uint64_t u24_at(Bytes b, std::uint64_t at) {
  return byte_at(b, at) << 16 | byte_at(b, at + 1) << 8 | byte_at(b, at + 2);
}

/// The offset of the first "BUFR" that lies whole inside `bytes` from `from`.
std::optional<std::size_t> find_indicator(Bytes bytes, std::size_t from) {
  std::size_t at = bytes.find("BUFR", from);
  if (at == Bytes::npos) return std::nullopt;
  return at;
}

/// One section-1 field: its name in messages and its offsets per edition.
struct Field {
  const char* name;
  int ed3;  ///< offset in edition 3, or -1 when the edition has none
  int ed4;
  int size;  ///< bytes in edition 4 (edition 3 fields are one byte)
};

constexpr Field kSection1[] = {
    {"master table", 11, 11, 1},
    {"centre", 13, 12, 2},
    {"subcentre", 12, 14, 2},
    {"update sequence", 14, 16, 1},
    {"optional flag", 15, 17, 1},
    {"category", 16, 18, 1},
    {"international subcategory", -1, 19, 1},
    {"local subcategory", 17, 20, 1},
    {"master table version", 18, 21, 1},
    {"local table version", 19, 22, 1},
    {"year", 20, 23, 2},
    {"month", 21, 25, 1},
    {"day", 22, 26, 1},
    {"hour", 23, 27, 1},
    {"minute", 24, 28, 1},
    {"second", -1, 29, 1},
};

/// The value of every section-1 field (absent ones 0), or the refusal
/// naming the first field that does not lie inside the message.
std::expected<std::array<std::uint64_t, std::size(kSection1)>, Refusal> section1(
    Bytes msg, std::uint8_t edition, std::string_view label) {
  std::array<std::uint64_t, std::size(kSection1)> values{};
  std::uint64_t total = msg.size();
  if (edition == 3 && total <= 20) return refuse(std::string(label) + ": section 1 lacks its year");
  for (std::size_t i = 0; i < std::size(kSection1); ++i) {
    const Field& f = kSection1[i];
    int at = edition == 3 ? f.ed3 : f.ed4;
    if (at < 0) continue;
    int size = edition == 3 ? 1 : f.size;
    if (static_cast<std::uint64_t>(at + size - 1) >= total)
      return refuse(std::string(label) + ": section 1 lacks its " + f.name);
    values[i] = size == 2 ? u16_at(msg, at) : byte_at(msg, at);
  }
  return values;
}

void fill_header(Message& m, const std::array<std::uint64_t, std::size(kSection1)>& v) {
  m.master_table = static_cast<std::uint8_t>(v[0]);
  m.centre = static_cast<std::uint16_t>(v[1]);
  m.subcentre = static_cast<std::uint16_t>(v[2]);
  m.update_sequence = static_cast<std::uint8_t>(v[3]);
  m.category = static_cast<std::uint8_t>(v[5]);
  if (m.edition == 4) m.international_subcategory = static_cast<std::uint8_t>(v[6]);
  m.local_subcategory = static_cast<std::uint8_t>(v[7]);
  m.master_table_version = static_cast<std::uint8_t>(v[8]);
  m.local_table_version = static_cast<std::uint8_t>(v[9]);
  std::uint64_t year = v[10];
  if (m.edition == 3) year += year < 100 ? 2000 : 1900;
  m.year = static_cast<std::uint16_t>(year);
  m.month = static_cast<std::uint8_t>(v[11]);
  m.day = static_cast<std::uint8_t>(v[12]);
  m.hour = static_cast<std::uint8_t>(v[13]);
  m.minute = static_cast<std::uint8_t>(v[14]);
  m.second = m.edition == 4 ? static_cast<std::uint8_t>(v[15]) : 0;
}

/// Section 3's descriptor words: 16 bits each while a whole word lies in
/// the section; a zero word that ends the section exactly is dropped.
std::vector<std::uint32_t> descriptor_words(Bytes msg, std::uint64_t s3, std::uint64_t l3) {
  std::vector<std::uint32_t> out;
  std::uint64_t end = s3 + l3;
  for (std::uint64_t at = s3 + 7; at + 2 <= end; at += 2) {
    std::uint64_t word = u16_at(msg, at);
    if (word == 0 && at + 2 == end) break;
    std::uint32_t f = static_cast<std::uint32_t>(word >> 14);
    std::uint32_t x = static_cast<std::uint32_t>((word >> 8) & 63);
    std::uint32_t y = static_cast<std::uint32_t>(word & 255);
    out.push_back(f * 100000 + x * 1000 + y);
  }
  return out;
}

/// Where sections 3 and 4 lie, once sections 0 to 2 are checked.
struct Layout {
  std::uint64_t s3 = 0, l3 = 0, s4 = 0, l4 = 0;
};

std::expected<Layout, Refusal> sections(Bytes msg, bool optional_section, std::string_view label) {
  std::string lab(label);
  std::uint64_t total = msg.size();
  std::uint64_t l1 = u24_at(msg, 8);
  Layout at;
  at.s3 = 8 + l1;
  if (optional_section) {
    if (l1 + 11 > total) return refuse(lab + ": section 2 is cut");
    at.s3 += u24_at(msg, 8 + l1);
  }
  if (at.s3 + 3 > total) return refuse(lab + ": section 3 is cut");
  at.l3 = u24_at(msg, at.s3);
  if (at.l3 < 7 || at.s3 + at.l3 > total) return refuse(lab + ": section 3 runs past the message");
  at.s4 = at.s3 + at.l3;
  if (at.s4 + 3 > total) return refuse(lab + ": section 4 is cut");
  at.l4 = u24_at(msg, at.s4);
  if (at.l4 < 4 || at.s4 + at.l4 > total) return refuse(lab + ": section 4 runs past the message");
  return at;
}

/// Reads sections 0 to 4 of the message at the start of `msg`.
std::expected<std::pair<Message, Layout>, Refusal> header(Bytes msg, std::string_view label) {
  std::string lab(label);
  if (msg.size() < 8)
    return refuse(lab + ": " + std::to_string(msg.size()) + " bytes after BUFR is no message");
  std::uint64_t total = u24_at(msg, 4);
  if (total > msg.size())
    return refuse(lab + ": section 0 states " + std::to_string(total) + " bytes and " +
                  std::to_string(msg.size()) + " are here");
  msg = msg.substr(0, total);
  if (total < 11) return refuse(lab + ": section 1 is cut");
  Message m;
  m.length = total;
  m.edition = static_cast<std::uint8_t>(byte_at(msg, 7));
  if (m.edition != 3 && m.edition != 4)
    return refuse(lab + ": BUFR edition " + std::to_string(m.edition) +
                  " is not one this reader carries (3 and 4)");
  auto fields = section1(msg, m.edition, label);
  if (!fields) return std::unexpected(fields.error());
  fill_header(m, *fields);
  auto layout = sections(msg, ((*fields)[4] & 0x80) != 0, label);
  if (!layout) return std::unexpected(layout.error());
  m.descriptors = descriptor_words(msg, layout->s3, layout->l3);
  std::uint64_t flags = byte_at(msg, layout->s3 + 6);
  m.observed = (flags & 0x80) != 0;
  m.compressed = (flags & 0x40) != 0;
  return std::pair{std::move(m), *layout};
}

}  // namespace

namespace {

/// Steps up to the data section: the first message's fields and where its
/// sections lie, or the refusal (with no subsets).
std::expected<std::pair<Message, Layout>, Refusal> first_message(std::string_view bytes,
                                                                 std::string_view label) {
  std::string lab(label);
  auto start = bytes.size() < 4 ? std::nullopt : find_indicator(bytes, 0);
  if (!start)
    return refuse(lab + ": no BUFR indicator in " + std::to_string(bytes.size()) + " bytes");
  Bytes msg = bytes.substr(*start);
  auto read = header(msg, label);
  if (!read) return std::unexpected(read.error());
  std::uint64_t count = u16_at(msg, read->second.s3 + 4);
  if (count == 0) return refuse(lab + ": section 3 states zero subsets");
  return read;
}

}  // namespace

Result<Message> read_header(std::string_view bytes, std::string_view label) {
  auto read = first_message(bytes, label);
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(read->first);
}

namespace {

/// The first message of the buffer, its decoder's expansion count starting
/// at `spent` (what earlier messages of the same buffer used) and ending in
/// `spent` again.
std::expected<Message, Refusal> decode_counted(std::string_view bytes, std::string_view label,
                                               const DecodeLimits& limits, std::uint64_t& spent) {
  auto read = first_message(bytes, label);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& [m, at] = *read;
  Bytes msg = bytes.substr(bytes.find("BUFR"), m.length);
  std::uint64_t count = u16_at(msg, at.s3 + 4);
  std::string lab(label);
  Decoder decoder(Tables::get(), BitReader{msg, 8 * (at.s4 + 4), 8 * (at.s4 + at.l4)}, count,
                  m.compressed);
  decoder.expansion = spent;
  decoder.ceiling = limits.max_items;
  Path path;
  Result<void> done;
  if (m.compressed) {
    done = decoder.walk(m.descriptors, path, 0,
                        lab + " (compressed, " + std::to_string(count) + " subsets)");
  } else {
    // Room for the items up front: the first subset's guess is one item per
    // 12 bits of its share of the data, later ones take the size before.
    std::size_t guess = std::min<std::uint64_t>(8 * at.l4 / 12 / count + 1, 1u << 16);
    decoder.subsets.reserve(std::min<std::uint64_t>(count, 1u << 16));
    for (std::uint64_t i = 1; i <= count && done; ++i) {
      if (i > 1) guess = decoder.subsets.back().size();
      decoder.subsets.emplace_back();
      decoder.subsets.back().reserve(guess);
      decoder.reset();
      done = decoder.walk(m.descriptors, path, 0, lab + " subset " + std::to_string(i));
    }
  }
  spent = decoder.expansion;
  if (!done) return std::unexpected(Refusal{done.error(), std::move(decoder.subsets)});
  m.subsets = std::move(decoder.subsets);
  return std::move(m);
}

}  // namespace

std::expected<Message, Refusal> decode_with_partial(std::string_view bytes, std::string_view label,
                                                    const DecodeLimits& limits) {
  std::uint64_t spent = 0;
  return decode_counted(bytes, label, limits, spent);
}

Result<std::optional<Message>> MessageReader::next() {
  if (ended_) return std::nullopt;
  std::optional<std::size_t> at;
  if (bytes_.size() >= 4) at = find_indicator(bytes_, pos_);
  if (!at) {
    ended_ = true;
    if (read_ > 0) return std::nullopt;
    return sl_nexrad::s3::fail(std::string(label_) + ": no BUFR indicator in " +
                               std::to_string(bytes_.size()) + " bytes");
  }
  // One ceiling for the whole buffer: a count per message would let a
  // buffer of many small hostile messages grow without bound wherever its
  // messages are kept.
  auto m = decode_counted(bytes_.substr(*at), label_, limits_, spent_);
  if (!m) {
    ended_ = true;
    return std::unexpected(std::move(m.error().error));
  }
  pos_ = *at + m->length;
  ++read_;
  if (pos_ >= bytes_.size() || bytes_.size() - pos_ < 4) ended_ = true;
  return std::optional<Message>(std::move(*m));
}

Result<std::vector<Message>> decode_all(std::string_view bytes, std::string_view label,
                                        const DecodeLimits& limits) {
  MessageReader reader(bytes, label, limits);
  std::vector<Message> out;
  for (;;) {
    auto m = reader.next();
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

}  // namespace sl_obs::bufr
