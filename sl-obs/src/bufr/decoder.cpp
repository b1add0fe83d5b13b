/*
 * Turns a list of BUFR descriptors and a bit stream into items, each with a descriptor, a value
 * and a replication path. walk dispatches on the leading digit F: elements are read, replications
 * and sequences walk their bodies recursively, and operators change state that later elements
 * consult. The bit cursor is shared by all steps, so even a field that yields no item must be
 * consumed exactly, or everything after it is misread. In the compressed layout one pass over the
 * template serves all subsets, each field being a base value, a 6-bit increment width and one
 * increment per subset. Errors travel up as results and end the walk.
 */
#include "sl_obs/bufr/decoder.hpp"

#include <limits>
#include <string>

#include "sl_nexrad/error.hpp"

namespace sl_obs::bufr {

namespace {

using sl_nexrad::s3::fail;

// Descriptors are held as plain decimal numbers, so leading zeros are restored for messages: 1001
// becomes "001001".
std::string code6(std::uint32_t d) {
  std::string s = std::to_string(d);
  return s.size() < 6 ? std::string(6 - s.size(), '0') + s : s;
}

std::string code3(std::uint32_t y) {
  std::string s = std::to_string(y);
  return s.size() < 3 ? std::string(3 - s.size(), '0') + s : s;
}

std::string code2(std::uint32_t x) { return x < 10 ? "0" + std::to_string(x) : std::to_string(x); }

// The six decimal digits split as F, XX and YYY: 301011 gives F = 3, X = 1, Y = 11.
std::uint32_t f_of(std::uint32_t d) { return d / 100000; }
std::uint32_t x_of(std::uint32_t d) { return (d / 1000) % 100; }
std::uint32_t y_of(std::uint32_t d) { return d % 1000; }

// A shift by 64 is undefined, so the full word has its own test. A width of 0 counts as all ones
// for raw 0, and a width of 1 for raw 1, which is why callers guard with width >= 2 where a single
// bit is a real value.
bool all_ones(std::uint64_t raw, std::uint64_t width) {
  if (width >= 64) return raw == std::numeric_limits<std::uint64_t>::max();
  return raw == (std::uint64_t{1} << width) - 1;
}

/// 10 raised to `m` by square-and-multiply.
double power_of_ten(std::uint64_t m) {
  double p = 1.0;
  double base = 10.0;
  while (m != 0) {
    if (m & 1) p *= base;
    base *= base;
    m >>= 1;
  }
  return p;
}

// Divides by 10 to the power `scale`: 2731 with scale 1 gives 273.1, and 5 with scale -1 gives 50.
// The magnitude is negated as unsigned because negating the smallest signed value would overflow.
double scaled(double sum, std::int64_t scale) {
  std::uint64_t magnitude =
      scale < 0 ? 0 - static_cast<std::uint64_t>(scale) : static_cast<std::uint64_t>(scale);
  double p = power_of_ten(magnitude);
  if (scale < 0) p = 1.0 / p;
  return sum / p;
}

// On overflow the result is clamped to the limit that has the sign of the true product.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  bool negative = (a < 0) != (b < 0);
  return negative ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

// 10 to the 18th still fits; from 19 on the result stays at the maximum, so the loop can stop
// there.
std::int64_t saturating_pow10(std::uint32_t y) {
  std::int64_t p = 1;
  for (std::uint32_t i = 0; i < y; ++i) {
    p = saturating_mul(p, 10);
    if (p == std::numeric_limits<std::int64_t>::max()) break;
  }
  return p;
}

bool is_delayed_factor(std::uint32_t d) { return d == 31000 || d == 31001 || d == 31002; }

}  // namespace

/// A numeric, code-table or flag-table field after the operators.
struct Decoder::Field {
  std::uint64_t width = 0;
  std::int64_t reference = 0;
  std::int64_t scale = 0;
  ElementKind kind = ElementKind::Numeric;

  // Code and flag tables keep their raw bits. A number adds the reference before scaling, so raw
  // 50 with reference -10 and scale 1 gives 4.0.
  Value value(std::uint64_t raw) const {
    if (kind == ElementKind::CodeTable || kind == ElementKind::FlagTable) return Code{raw};
    return Number{scaled(static_cast<double>(raw) + static_cast<double>(reference), scale)};
  }
};

// Drops the effect of every operator, leaving the cursor, the items and the expansion count alone.
void Decoder::reset() {
  width_change = 0;
  scale_change = 0;
  reference_width.reset();
  new_references.clear();
  associated_width = 0;
  skip_width.reset();
  scale_increase.reset();
  text_width.reset();
}

Result<Element> Decoder::element_of(std::uint32_t code) const {
  if (const Element* e = tables.element(code)) return *e;
  return fail("descriptor " + code6(code) + " is not in the WMO master tables (version " +
              std::to_string(MASTER_TABLE_VERSION) +
              "); a centre's local descriptor is decodable only where the message skips it with "
              "operator 206");
}

// Callers charge the items before appending them, so the ceiling stops memory growth before it
// happens. Sequences, operators and replications are charged too, which also bounds work that
// appends nothing.
Result<void> Decoder::count(std::uint64_t n, std::string_view where) {
  expansion += n;
  if (expansion <= ceiling) return {};
  return fail(std::string(where) + ": the descriptor expansion passes " + std::to_string(ceiling) +
              " items, the ceiling of this reader");
}

void Decoder::append(std::uint32_t d, Value value, const Path& path, std::size_t subset) {
  if (subsets.empty()) subsets.emplace_back();
  // Uncompressed data fill the last subset and ignore `subset`. Compressed data interleave the
  // subsets, so the argument must be an index that already exists in `subsets`.
  std::vector<Item>& items = subsets[compressed ? subset : subsets.size() - 1];
  // Growth by half rather than doubling keeps the slack of the item lists
  // (and the peak while one is moved) near the items themselves.
  if (items.size() == items.capacity()) items.reserve(items.capacity() + items.capacity() / 2 + 8);
  items.push_back(Item{d, std::move(value), path});
}

// Processes `list` in order, with `path` holding the indices of the enclosing replications. After
// success `path` is as it was on entry, because replication pops what it pushes; after an error it
// may keep extra levels.
Result<void> Decoder::walk(std::span<const std::uint32_t> list, Path& path, unsigned depth,
                           std::string_view where) {
  if (depth > kMaxDepth)
    return fail(std::string(where) + ": the descriptor expansion is deeper than " +
                std::to_string(kMaxDepth) + "; a sequence names itself");
  std::size_t i = 0;
  while (i < list.size()) {
    std::uint32_t d = list[i];
    Result<void> step;
    switch (f_of(d)) {
      case 0:
        step = element(d, path, where);
        ++i;
        break;
      case 1: {
        auto next = replication(list, i, path, depth, where);
        if (!next) return std::unexpected(next.error());
        // A replication consumes its factor and its body as well, so it says where the walk goes
        // on.
        i = *next;
        break;
      }
      case 2:
        step = count(1, where);
        if (step) step = operation(d, where);
        ++i;
        break;
      case 3: {
        const auto* members = tables.sequence(d);
        if (!members)
          return fail("sequence descriptor " + code6(d) +
                      " is not in the WMO master tables (version " +
                      std::to_string(MASTER_TABLE_VERSION) + ")");
        step = count(1, where);
        // The members share the caller's path: a sequence adds depth but no path level.
        if (step) step = walk(*members, path, depth + 1, where);
        ++i;
        break;
      }
      default:
        return fail(std::string(where) + ": descriptor " + code6(d) + " has an F outside 0 to 3");
    }
    if (!step) return step;
  }
  return {};
}

Result<void> Decoder::element(std::uint32_t d, Path& path, std::string_view where) {
  std::optional<std::uint32_t> skip = skip_width;
  // Operator 206 covers one element only, so the width is cleared before the lookup, whether or
  // not it is used. A descriptor found in the tables is decoded normally and the announced width
  // is ignored.
  skip_width.reset();
  const Element* e = tables.element(d);
  if (skip && !e) {
    if (auto c = count(1, where); !c) return c;
    return dropped_field(*skip, std::string(where) + ": skipping local descriptor " + code6(d));
  }
  if (!e) return std::unexpected(element_of(d).error());
  // While reference definitions are open, the element's bits are its new reference and not data.
  // This test comes before the associated field, so none is read here.
  if (reference_width) {
    if (auto c = count(1, where); !c) return c;
    return define_reference(d, *reference_width, where);
  }
  // Class 31 elements carry no associated field and keep their table width and scale, whatever
  // operators are active.
  bool class31 = x_of(d) == 31;
  if (associated_width != 0 && !class31) {
    if (auto r = dropped_field(associated_width, where); !r) return r;
  }
  if (e->kind == ElementKind::Text) {
    // Operator 208 gives the length in characters, while the table width is in bits.
    std::uint64_t bytes = text_width ? *text_width : e->width / 8;
    return text_field(d, bytes, path, where);
  }
  Field f;
  f.width = e->width;
  f.scale = e->scale;
  f.kind = e->kind;
  // The redefined reference is picked up before the scale increase, so that operator 207
  // multiplies it as well.
  auto fresh = new_references.find(d);
  f.reference = fresh != new_references.end() ? fresh->second : e->reference;
  if (e->kind == ElementKind::Numeric && !class31) {
    // An active 207 takes the place of the 201 and 202 changes. With y = 2 a 10-bit field gains
    // (20 + 2) / 3 = 7 bits and becomes 17 wide, its scale rises by 2 and its reference is
    // multiplied by 100.
    if (scale_increase) {
      std::uint32_t y = *scale_increase;
      f.reference = saturating_mul(f.reference, saturating_pow10(y));
      f.scale += y;
      f.width += (10 * std::uint64_t{y} + 2) / 3;
    } else {
      // The sum is signed because a narrowing can go below zero; the width then stops at 1 bit.
      std::int64_t w = static_cast<std::int64_t>(f.width) + width_change;
      f.width = w < 2 ? 1 : static_cast<std::uint64_t>(w);
      f.scale += scale_change;
    }
  }
  return numeric_field(d, f, path, where);
}

Result<void> Decoder::numeric_field(std::uint32_t d, const Field& f, const Path& path,
                                    std::string_view where) {
  // Checked on the 64-bit width, before the narrowing cast could hide an excessive value.
  if (f.width > 64)
    return fail(std::string(where) + ": a " + std::to_string(f.width) +
                "-bit field is wider than this reader's word");
  std::uint32_t width = static_cast<std::uint32_t>(f.width);
  auto r0 = reader.read(width, where);
  if (!r0) return std::unexpected(r0.error());
  if (!compressed) {
    if (auto c = count(1, where); !c) return c;
    // All ones mean missing, except in a one-bit field, where 1 is an ordinary value.
    append(d, width >= 2 && all_ones(*r0, width) ? Value{Missing{}} : f.value(*r0), path, 0);
    return {};
  }
  auto nbinc = reader.read(6, where);
  if (!nbinc) return std::unexpected(nbinc.error());
  if (auto c = count(subset_count, where); !c) return c;
  // An increment width of zero means that no increments follow and all subsets share the base
  // value.
  if (*nbinc == 0) {
    Value v = width >= 2 && all_ones(*r0, width) ? Value{Missing{}} : f.value(*r0);
    for (std::size_t s = 0; s < subset_count; ++s) append(d, v, path, s);
    return {};
  }
  std::uint32_t nb = static_cast<std::uint32_t>(*nbinc);
  for (std::size_t s = 0; s < subset_count; ++s) {
    auto inc = reader.read(nb, where);
    if (!inc) return std::unexpected(inc.error());
    // Increments are added to the raw base, before reference and scale. With base 100 and 4-bit
    // increments, 3 gives raw 103, while 15 is all ones and means missing.
    std::uint64_t sum = *r0 + *inc;
    bool missing =
        all_ones(*r0, width) || all_ones(*inc, nb) || (width >= 2 && all_ones(sum, width));
    append(d, missing ? Value{Missing{}} : f.value(sum), path, s);
  }
  return {};
}

Result<void> Decoder::text_field(std::uint32_t d, std::uint64_t bytes, const Path& path,
                                 std::string_view where) {
  auto r0 = reader.read_bytes(bytes, where);
  if (!r0) return std::unexpected(r0.error());
  if (!compressed) {
    if (auto c = count(1, where); !c) return c;
    append(d, text_value(*r0), path, 0);
    return {};
  }
  auto nbinc = reader.read(6, where);
  if (!nbinc) return std::unexpected(nbinc.error());
  if (auto c = count(subset_count, where); !c) return c;
  if (*nbinc == 0) {
    Value v = text_value(*r0);
    for (std::size_t s = 0; s < subset_count; ++s) append(d, v, path, s);
    return {};
  }
  for (std::size_t s = 0; s < subset_count; ++s) {
    // For text the 6-bit count is in bytes, not bits. Each subset's own text replaces the base,
    // which was read only to get past it.
    auto own = reader.read_bytes(*nbinc, where);
    if (!own) return std::unexpected(own.error());
    append(d, text_value(*own), path, s);
  }
  return {};
}

// Consumes a field without making an item or charging the count. Compressed data still hold the
// count and increments: width 8 with 4-bit increments for 3 subsets takes 8 + 6 + 12 = 26 bits.
Result<void> Decoder::dropped_field(std::uint64_t width, std::string_view where) {
  if (auto r = reader.skip(width, where); !r) return r;
  if (!compressed) return {};
  auto nbinc = reader.read(6, where);
  if (!nbinc) return std::unexpected(nbinc.error());
  if (*nbinc == 0) return {};
  for (std::size_t s = 0; s < subset_count; ++s) {
    auto inc = reader.read(static_cast<std::uint32_t>(*nbinc), where);
    if (!inc) return std::unexpected(inc.error());
  }
  return {};
}

Result<void> Decoder::define_reference(std::uint32_t d, std::uint32_t width,
                                       std::string_view where) {
  auto raw = reader.read(width, where);
  if (!raw) return std::unexpected(raw.error());
  std::int64_t value = static_cast<std::int64_t>(*raw);
  // The top bit is a sign and the rest a magnitude, not two's complement: 10 bits reading
  // 1000000101 give -5.
  if (width >= 1 && (*raw >> (width - 1)) & 1) {
    std::uint64_t rest = width >= 64 ? *raw & ~(std::uint64_t{1} << 63)
                                     : *raw & ((std::uint64_t{1} << (width - 1)) - 1);
    value = -static_cast<std::int64_t>(rest);
  }
  if (compressed) {
    // The base is already read, so a width of 0 leaves just the increment count and any increments
    // to consume.
    if (auto r = dropped_field(0, where); !r) return r;
  }
  new_references[d] = value;
  return {};
}

Result<std::uint64_t> Decoder::factor(std::uint32_t d, std::string_view where) {
  auto e = element_of(d);
  if (!e) return std::unexpected(e.error());
  if (!is_delayed_factor(d))
    return fail(std::string(where) + ": delayed replication factor " + code6(d) +
                " is not one this reader carries (031000, 031001, 031002)");
  auto r0 = reader.read(e->width, where);
  if (!r0) return std::unexpected(r0.error());
  if (!compressed) return *r0;
  auto nbinc = reader.read(6, where);
  if (!nbinc) return std::unexpected(nbinc.error());
  if (*nbinc == 0) return *r0;
  // One template walk serves all subsets, so they must repeat equally often. Base 2 with every
  // increment 3 gives 5; differing increments are refused.
  std::optional<std::uint64_t> common;
  for (std::size_t s = 0; s < subset_count; ++s) {
    auto inc = reader.read(static_cast<std::uint32_t>(*nbinc), where);
    if (!inc) return std::unexpected(inc.error());
    if (common && *inc != *common)
      return fail(std::string(where) + ": the subsets disagree on a delayed replication factor (" +
                  code6(d) + "), which the compressed layout forbids");
    common = *inc;
  }
  return *r0 + *common;
}

// Repeats the X descriptors after position `i` and returns the index just past them. A delayed
// 102000 at 0 with its factor at 1 has its body at 2 and 3 and returns 4; a fixed 102003 at 0
// returns 3.
Result<std::size_t> Decoder::replication(std::span<const std::uint32_t> list, std::size_t i,
                                         Path& path, unsigned depth, std::string_view where) {
  std::uint32_t d = list[i];
  std::size_t x = x_of(d);
  std::uint64_t n = y_of(d);
  std::size_t start = i + 1;
  if (auto c = count(1, where); !c) return std::unexpected(c.error());
  // Y = 0 marks a delayed replication, whose count is read from the data.
  if (n == 0) {
    if (i + 1 >= list.size())
      return fail(std::string(where) + ": a delayed replication without its factor");
    std::uint32_t fd = list[i + 1];
    if (f_of(fd) != 0 || x_of(fd) != 31)
      return fail(std::string(where) + ": delayed replication followed by " + code6(fd) +
                  " instead of a class 31 factor");
    auto value = factor(fd, where);
    if (!value) return std::unexpected(value.error());
    if (*value > kMaxFactor)
      return fail(std::string(where) + ": a delayed replication factor of " +
                  std::to_string(*value) + " is past the ceiling");
    if (auto c = count(compressed ? subset_count : 1, where); !c) return std::unexpected(c.error());
    std::size_t targets = compressed ? subset_count : 1;
    // The factor is listed as an item too, with an empty path even inside another replication.
    for (std::size_t s = 0; s < targets; ++s)
      append(fd, Number{static_cast<double>(*value)}, {}, s);
    n = *value;
    start = i + 2;
  }
  // `start` is at most the list size here, so the unsigned subtraction cannot wrap.
  if (list.size() - start < x)
    return fail(std::string(where) + ": a replication of " + std::to_string(x) +
                " descriptors runs past the template");
  auto body = list.subspan(start, x);
  // Repeating an empty body appends nothing and reads nothing, so one walk
  // (which still meets the depth limit) stands for all of them; without
  // this a stated factor of 65535 would spin that many times per
  // replication while adding nothing to the expansion count.
  if (body.empty()) n = n < 1 ? n : 1;
  // A level past those a path holds in place costs a node per repetition,
  // counted like an item so that the ceiling bounds node memory too.
  bool node_per_repetition = path.size() >= Path::kInPlace;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (node_per_repetition) {
      if (auto c = count(1, where); !c) return std::unexpected(c.error());
    }
    // Repetitions are numbered from 0, and a count of 0 skips the body entirely.
    path.push_back(static_cast<std::uint32_t>(k));
    auto r = walk(body, path, depth + 1, where);
    if (!r) return std::unexpected(r.error());
    path.pop_back();
  }
  return start + x;
}

// Most operators only set state for later elements, and Y = 0 cancels 201, 202, 204, 207 and 208.
// A repeated operator replaces the earlier setting; nothing is stacked.
Result<void> Decoder::operation(std::uint32_t d, std::string_view where) {
  std::uint32_t x = x_of(d);
  std::uint32_t y = y_of(d);
  switch (x) {
    case 1:
      // Y is offset by 128, so 201132 widens by 4 bits and 201124 narrows by 4.
      width_change = y == 0 ? 0 : static_cast<std::int32_t>(y) - 128;
      return {};
    case 2:
      scale_change = y == 0 ? 0 : static_cast<std::int32_t>(y) - 128;
      return {};
    case 3:
      // 203000 forgets all redefined references, 203255 ends the definitions but keeps them in
      // force, and other values open definitions of Y bits each.
      if (y == 0) new_references.clear();
      if (y == 0 || y == 255)
        reference_width.reset();
      else
        reference_width = y;
      return {};
    case 4:
      associated_width = y;
      return {};
    case 5:
      // The Y characters sit in the data at this point, so they are read at once and listed under
      // the operator's own code with an empty path.
      return text_field(205000 + y, y, {}, std::string(where) + ": operator 205" + code3(y));
    case 6:
      skip_width = y;
      return {};
    case 7:
      scale_increase = y == 0 ? std::nullopt : std::optional<std::uint32_t>(y);
      return {};
    case 8:
      text_width = y == 0 ? std::nullopt : std::optional<std::uint32_t>(y);
      return {};
    case 21:
      if (y == 0) return {};
      return fail(std::string(where) + ": operator 221" + code3(y) +
                  " (data not present for the following descriptors) changes what the data "
                  "section holds, which this reader does not carry");
    case 22:
    case 35:
    case 36:
    case 37:
    case 42:
    case 43:
      // These are accepted without reading bits or changing state; the descriptors after them are
      // decoded as ordinary ones.
      return {};
    case 32:
      if (y != 255) return {};
      return fail(std::string(where) +
                  ": operator 232255 (a replaced or retained value marker) needs the bitmap "
                  "machinery this reader does not carry; the report's own values were read before "
                  "it");
    case 23:
    case 24:
    case 25:
      if (y != 255) return {};
      return fail(std::string(where) + ": operator 2" + code2(x) +
                  "255 (a substituted, first-order-statistics or difference marker) needs the "
                  "bitmap machinery this reader does not carry; the report's own values were read "
                  "before it");
    default:
      // An unknown operator could alter the layout of what follows, so decoding stops instead of
      // guessing.
      return fail(std::string(where) + ": data description operator 2" + code2(x) + code3(y) +
                  " is not one this reader carries");
  }
}

}  // namespace sl_obs::bufr
