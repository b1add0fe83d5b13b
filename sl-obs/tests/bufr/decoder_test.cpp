/*
 * Checks the BUFR decoder at two levels. Most tests write single fields with BitWriter, walk a
 * short descriptor list over them through run, and compare the items, the error text and the final
 * bit position. The later ones decode whole messages, either encoded from a plan or read from
 * sample files, where section offsets and several subsets come into play. The small tables made
 * here are shared by the walk tests; the message tests use the decoder's own. Error texts are
 * compared exactly in most cases, so a change of wording in the decoder shows up here.
 */
#include "sl_obs/bufr/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_obs/bufr/message.hpp"
#include "sl_testing/bufr_encoder.hpp"
#include "sl_testing/bufr_samples.hpp"
#include "sl_testing/support.hpp"

using namespace sl_obs::bufr;
using sl_testing::bufr::BitWriter;

namespace sl_obs::bufr {
// GoogleTest finds this through the namespace of Item, so it must stay in sl_obs::bufr; with it, a
// failed comparison prints readable items.
void PrintTo(const Item& item, std::ostream* os) {
  *os << item.descriptor << " " << diagnostic_text(item.value) << " [";
  for (auto i : item.path) *os << i << " ";
  *os << "]";
}
}  // namespace sl_obs::bufr

namespace {

using Items = std::vector<Item>;
using sl_obs::bufr::Path;

// A small Table B whose entries show one property each, and a Table D with
// a self-naming sequence and a chain of 65 nested sequences (340000 ->
// 340001 -> ... -> 340064 -> 001001).
constexpr std::string_view kTableB =
    "001001|blockNumber|long|BLOCK|Numeric|0|0|7\n"
    "012101|airTemperature|double|T|K|2|0|16\n"
    "010004|pressure|long|P|Pa|-1|0|14\n"
    "099001|e12|long|E12|x|0|0|12\n"
    "099002|e2|long|E2|x|0|0|2\n"
    "099003|tempish|double|X|K|1|-40|12\n"
    "099004|code8|table|C8|CODE TABLE|0|0|8\n"
    "099005|flag1|flag|F1|FLAG TABLE|0|0|1\n"
    "099006|text4|string|T4|CCITT IA5|0|0|32\n"
    "099007|num8|long|N8|x|0|0|8\n"
    "099008|num1|long|N1|x|0|0|1\n"
    "031000|shortFactor|long|F|Numeric|0|0|1\n"
    "031001|factor|long|F|Numeric|0|0|8\n"
    "031002|extendedFactor|long|F|Numeric|0|0|16\n"
    "031011|repetition|long|F|Numeric|0|0|8\n"
    "031012|extendedRepetition|long|F|Numeric|0|0|16\n"
    "031021|associatedFieldSignificance|table|A|CODE TABLE|0|0|6\n"
    "031031|dataPresentIndicator|flag|D|FLAG TABLE|0|0|1\n"
    "031099|class31Numeric|long|N|Numeric|0|0|12\n";

// The chain has 65 links so that it covers both sides of the depth limit: from 340001 there are 64
// sequences to open, which must work, and from 340000 there are 65, which must be refused.
std::string chain_table_d() {
  std::string d = "\"300001\" = [  300001 ]\n";
  for (int k = 0; k <= 64; ++k) {
    std::string next = k == 64 ? "001001" : std::to_string(340001 + k);
    d += "\"" + std::to_string(340000 + k) + "\" = [  " + next + " ]\n";
  }
  return d;
}

const Tables& test_tables() {
  // Both objects are static: the tables are loaded once for all tests, and their source text lives
  // as long as they do.
  static const std::string table_d = chain_table_d();
  static const Tables tables = Tables::load(kTableB, table_d);
  return tables;
}

// What a walk leaves behind, whether or not it succeeded. items is for the first subset and throws
// if there is none. error is empty on success, so a test can compare it directly with an expected
// message.
struct Walked {
  Result<void> result;
  std::vector<Items> subsets;
  std::uint64_t bit = 0;

  const Items& items() const { return subsets.at(0); }
  std::string error() const { return result ? "" : result.error().message; }
};

/// Walks `descriptors` over the written bits, as one subset or compressed.
Walked run(const std::vector<std::uint32_t>& descriptors, const BitWriter& w,
           std::uint64_t count = 1, bool compressed = false, const Tables& tables = test_tables()) {
  // The reader ends at the number of bits written, not at the end of the last byte, so reading
  // into the padding counts as running past the data.
  Decoder d(tables, BitReader{w.bytes(), 0, w.bits()}, count, compressed);
  // An uncompressed walk appends to the last subset, so one has to exist before it starts.
  if (!compressed) d.subsets.emplace_back();
  Path path;
  Walked r;
  r.result = d.walk(descriptors, path, 0, "w");
  // Taken over after a failure as well, which lets the tests look at the items read before a
  // refusal.
  r.subsets = std::move(d.subsets);
  r.bit = d.reader.bit;
  return r;
}

// The default path is the empty one, which means the item stands outside any replication.
Item item(std::uint32_t d, Value v, Path path = {}) {
  return Item{d, std::move(v), std::move(path)};
}

}  // namespace

TEST(BufrDecoder, ElementValues) {
  struct Case {
    std::uint32_t code;
    std::uint64_t raw;
    unsigned bits;
    Value value;
  };
  // A number is (raw + reference) / 10^scale. For 012101 that is 27315 / 100 = 273.15; for 010004
  // the scale of -1 multiplies, so 10132 gives 101320; for 099003 it is (0 - 40) / 10 = -4. A
  // field with all bits set is missing, as with 16383 in 14 bits or 255 in 8, but 254 is an
  // ordinary code. One-bit fields are the exception: a lone 1 is a value, because otherwise they
  // could say nothing but 0.
  const Case cases[] = {
      {12101, 27315, 16, Number{273.15}}, {10004, 10132, 14, Number{101320.0}},
      {10004, 16383, 14, Missing{}},      {99005, 1, 1, Code{1}},
      {99008, 1, 1, Number{1}},           {99004, 255, 8, Missing{}},
      {99007, 255, 8, Missing{}},         {99004, 254, 8, Code{254}},
      {99003, 0, 12, Number{-4.0}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.put(c.raw, c.bits);
    Walked r = run({c.code}, w);
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_EQ(r.items(), Items{item(c.code, c.value)}) << c.code << " " << c.raw;
    // The position shows that the full width was consumed, also where the value is missing.
    EXPECT_EQ(r.bit, c.bits);
  }
}

TEST(BufrDecoder, Replications) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::vector<std::pair<std::uint64_t, unsigned>> bits;
    Items items;
  };
  // 1XXYYY repeats the next XX descriptors YYY times, and YYY of 000 takes the count from the
  // factor that follows. The path holds the repetition index of each enclosing replication,
  // outermost first and counted from 0. In the nested case 102002 repeats "101002 099007" twice,
  // so the third value has path {1, 0}. The factor itself is recorded with the path outside its
  // replication, and a factor of 0 reads nothing for the body.
  const Case cases[] = {
      {"fixed",
       {101003, 99007, 99004},
       {{1, 8}, {2, 8}, {3, 8}, {4, 8}},
       {item(99007, Number{1}, {0}), item(99007, Number{2}, {1}), item(99007, Number{3}, {2}),
        item(99004, Code{4})}},
      {"nested",
       {102002, 101002, 99007},
       {{1, 8}, {2, 8}, {3, 8}, {4, 8}},
       {item(99007, Number{1}, {0, 0}), item(99007, Number{2}, {0, 1}),
        item(99007, Number{3}, {1, 0}), item(99007, Number{4}, {1, 1})}},
      {"delayed",
       {101000, 31001, 12101},
       {{2, 8}, {27315, 16}, {27316, 16}},
       {item(31001, Number{2}), item(12101, Number{273.15}, {0}),
        item(12101, Number{273.16}, {1})}},
      {"delayed zero",
       {101000, 31001, 12101, 99007},
       {{0, 8}, {9, 8}},
       {item(31001, Number{0}), item(99007, Number{9})}},
      {"short factor",
       {101000, 31000, 99007},
       {{1, 1}, {7, 8}},
       {item(31000, Number{1}), item(99007, Number{7}, {0})}},
      {"extended factor of 65535 over operators",
       {101000, 31002, 201000},
       {{65535, 16}},
       {item(31002, Number{65535})}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (auto [v, n] : c.bits) w.put(v, n);
    Walked r = run(c.descriptors, w);
    ASSERT_TRUE(r.result) << c.name << ": " << r.error();
    EXPECT_EQ(r.items(), c.items) << c.name;
    // All bits written must have been used; a wrong width can otherwise hide behind matching
    // values.
    EXPECT_EQ(r.bit, w.bits()) << c.name;
  }
  BitWriter ones;
  ones.put(255, 8);
  // The repeated descriptor is an operator, which takes no bits, so 255 repetitions need no
  // further data.
  Walked all = run({101000, 31001, 201000}, ones);
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.items(), Items{item(31001, Number{255})});  // no missing rule on a factor

  // Replications of no descriptors at all, each with a factor of 65535:
  // only the factors are recorded, and the walk does not spin through the
  // empty repetitions (2,000 of them would take 131 million turns).
  std::vector<std::uint32_t> empty_bodies;
  BitWriter factors;
  for (int k = 0; k < 2000; ++k) {
    empty_bodies.insert(empty_bodies.end(), {100000, 31002});
    factors.put(65535, 16);
  }
  // An ordinary element at the end proves that the walk goes on at the right bit, after 2000 x 16
  // = 32000 bits of factors.
  empty_bodies.push_back(99007);
  factors.put(9, 8);
  Walked empty = run(empty_bodies, factors);
  ASSERT_TRUE(empty.result) << empty.error();
  ASSERT_EQ(empty.items().size(), 2001u);
  EXPECT_EQ(empty.items()[1999], item(31002, Number{65535}));
  EXPECT_EQ(empty.items()[2000], item(99007, Number{9}));
  EXPECT_EQ(empty.bit, factors.bits());
}

TEST(BufrDecoder, Refusals) {
  struct Case {
    std::vector<std::uint32_t> descriptors;
    std::vector<std::pair<std::uint64_t, unsigned>> bits;
    std::string message;
  };
  const std::string not_in_tables =
      "descriptor 012345 is not in the WMO master tables (version 46); a centre's local "
      "descriptor is decodable only where the message skips it with operator 206";
  // The bits given reach just far enough to get to the refusal. 001001 fails as a factor because
  // its class is 01 and not 31, while 031011 is of class 31 but is not supported. The last case
  // nests three replications of 255: 255 x 255 x 255 is 16581375, which is over the ceiling of
  // 10000000 even though the repeated operator reads no data, so the count alone must stop the
  // walk.
  const Case cases[] = {
      {{102005, 99007}, {}, "w: a replication of 2 descriptors runs past the template"},
      {{101000}, {}, "w: a delayed replication without its factor"},
      {{101000, 99007},
       {},
       "w: delayed replication followed by 099007 instead of a class 31 factor"},
      {{101000, 1001},
       {},
       "w: delayed replication followed by 001001 instead of a class 31 factor"},
      {{101000, 31011, 99007},
       {{1, 8}},
       "w: delayed replication factor 031011 is not one this reader carries (031000, 031001, "
       "031002)"},
      {{101000, 31012, 99007},
       {{1, 16}},
       "w: delayed replication factor 031012 is not one this reader carries (031000, 031001, "
       "031002)"},
      {{101000, 31031, 99007},
       {{1, 1}},
       "w: delayed replication factor 031031 is not one this reader carries (031000, 031001, "
       "031002)"},
      {{12345}, {}, not_in_tables},
      {{301001}, {}, "sequence descriptor 301001 is not in the WMO master tables (version 46)"},
      {{400000}, {}, "w: descriptor 400000 has an F outside 0 to 3"},
      {{99007}, {{1, 7}}, "w: the data run past the end of section 4 (bit 0 + 8 > 7)"},
      {{300001}, {}, "w: the descriptor expansion is deeper than 64; a sequence names itself"},
      {{340000}, {}, "w: the descriptor expansion is deeper than 64; a sequence names itself"},
      {{223255},
       {},
       "w: operator 223255 (a substituted, first-order-statistics or difference marker) needs the "
       "bitmap machinery this reader does not carry; the report's own values were read before it"},
      {{225255},
       {},
       "w: operator 225255 (a substituted, first-order-statistics or difference marker) needs the "
       "bitmap machinery this reader does not carry; the report's own values were read before it"},
      {{232255},
       {},
       "w: operator 232255 (a replaced or retained value marker) needs the bitmap machinery this "
       "reader does not carry; the report's own values were read before it"},
      {{221002, 99007, 99007},
       {},
       "w: operator 221002 (data not present for the following descriptors) changes what the data "
       "section holds, which this reader does not carry"},
      {{209000}, {}, "w: data description operator 209000 is not one this reader carries"},
      {{200001}, {}, "w: data description operator 200001 is not one this reader carries"},
      {{244010}, {}, "w: data description operator 244010 is not one this reader carries"},
      {{103255, 102255, 101255, 201000},
       {},
       "w: the descriptor expansion passes 10000000 items, the ceiling of this reader"},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (auto [v, n] : c.bits) w.put(v, n);
    Walked r = run(c.descriptors, w);
    // The expected messages are not empty, so a walk that wrongly succeeds fails this comparison
    // too.
    EXPECT_EQ(r.error(), c.message);
  }
}

// The counterpart of the 340000 case in Refusals: together they fix the limit at exactly 64.
TEST(BufrDecoder, DepthOf64Decodes) {
  // 340001 starts a chain of 64 nested expansions ending in 001001.
  BitWriter w;
  w.put(5, 7);
  Walked r = run({340001}, w);
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.items(), Items{item(1001, Number{5})});
}

TEST(BufrDecoder, IgnoredOperators) {
  // These must neither consume bits nor change the element after them. Several have a refused
  // relative in the list above: 221000 passes but 221002 does not, and 225007 passes but 225255
  // does not.
  for (std::uint32_t op : {222000u, 236000u, 237000u, 223000u, 224000u, 225007u, 221000u, 232000u,
                           235000u, 242000u, 243000u}) {
    BitWriter w;
    w.put(3, 8);
    Walked r = run({op, 99007}, w);
    ASSERT_TRUE(r.result) << op << ": " << r.error();
    EXPECT_EQ(r.items(), Items{item(99007, Number{3})}) << op;
  }
}

// 201YYY adds YYY - 128 bits to numeric elements, so 201132 turns 12 bits into 16; 201126 would
// turn 2 bits into 0, and the width is then held at 1. 202129 adds 1 to the scale, so 25 reads as
// 2.5. 207001 adds 1 to the scale, multiplies the reference by 10 and adds 4 bits, which makes
// 099003 read (500 - 400) / 100 = 1.0 from 16 bits. After 207000 the same raw value is (500 - 40)
// / 10 = 46.0.
TEST(BufrDecoder, WidthScaleAndReferenceOperators) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::vector<std::pair<std::uint64_t, unsigned>> bits;
    Items items;
  };
  // 203014 reads a 14-bit reference whose top bit is the sign: here -1000, so 1100 gives (1100 -
  // 1000) x 10 = 1000, and after 203000 it gives 11000 again. 204008 puts 8 extra bits before an
  // element, which are read and dropped. 205004 is text of 4 bytes, trimmed of spaces, and its
  // item has no path even inside a replication. 206012 passes over a local element of 12 bits.
  // 208002 makes text fields 2 bytes long until 208000.
  const Case cases[] = {
      {"201132 widens a numeric element",
       {201132, 99001},
       {{40000, 16}},
       {item(99001, Number{40000})}},
      {"201000 restores it", {201132, 201000, 99001}, {{4000, 12}}, {item(99001, Number{4000})}},
      {"201126 on 2 bits reads 1", {201126, 99002}, {{1, 1}}, {item(99002, Number{1})}},
      {"201132 leaves code tables", {201132, 99004}, {{7, 8}}, {item(99004, Code{7})}},
      {"201132 leaves class 31", {201132, 31099}, {{9, 12}}, {item(31099, Number{9})}},
      {"202129 scales by ten", {202129, 99001}, {{25, 12}}, {item(99001, Number{2.5})}},
      {"207001 on reference -40, scale 1, width 12",
       {207001, 99003},
       {{500, 16}},
       {item(99003, Number{1.0})}},
      {"207001 overrides 201", {201132, 207001, 99003}, {{500, 16}}, {item(99003, Number{1.0})}},
      {"207000 ends it", {207001, 207000, 99003}, {{500, 12}}, {item(99003, Number{46.0})}},
      {"203014 defines, 203255 ends the definition",
       {203014, 10004, 203255, 10004, 203000, 10004},
       {{(1u << 13) | 1000u, 14}, {1100, 14}, {1100, 14}},
       {item(10004, Number{1000.0}), item(10004, Number{11000.0})}},
      {"204008 before a numeric element",
       {204008, 99007, 204000, 99007},
       {{0xAB, 8}, {5, 8}, {6, 8}},
       {item(99007, Number{5}), item(99007, Number{6})}},
      {"204008 before class 31 reads nothing extra",
       {204008, 31021},
       {{3, 6}},
       {item(31021, Code{3})}},
      {"205004 inside a replication",
       {102002, 205004, 99007},
       {{0x41424344, 32}, {1, 8}, {0x20202045, 32}, {2, 8}},
       {item(205004, Text{"ABCD"}), item(99007, Number{1}, {0}), item(205004, Text{"E"}),
        item(99007, Number{2}, {1})}},
      {"206012 skips a local element",
       {206012, 12345, 99007},
       {{0xFFF, 12}, {8, 8}},
       {item(99007, Number{8})}},
      {"206016 before a known element decodes it",
       {206016, 12101},
       {{27315, 16}},
       {item(12101, Number{273.15})}},
      {"206 is kept across a factor",
       {101000, 31001, 206004, 12345},
       {{1, 8}, {0xF, 4}},
       {item(31001, Number{1})}},
      {"208002 widens text",
       {208002, 99006, 208000, 99006},
       {{0x4142, 16}, {0x43444546, 32}},
       {item(99006, Text{"AB"}), item(99006, Text{"CDEF"})}},
      {"208 leaves numbers", {208002, 99007}, {{4, 8}}, {item(99007, Number{4})}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (auto [v, n] : c.bits) w.put(v, n);
    Walked r = run(c.descriptors, w);
    ASSERT_TRUE(r.result) << c.name << ": " << r.error();
    EXPECT_EQ(r.items(), c.items) << c.name;
    // Catches bits that are left unread or read twice without affecting the listed items.
    EXPECT_EQ(r.bit, w.bits()) << c.name;
  }
}

TEST(BufrDecoder, OperatorStateOutlivesSequencesAndResets) {
  // 201132 set inside a replication stays in force after it ends; reset()
  // turns it off for the next subset.
  Decoder d(test_tables(), BitReader{}, 1, false);
  // All eight operator settings get a value other than their default, so a field that reset
  // forgets is noticed. A new setting in Decoder belongs in this list too.
  d.width_change = 4;
  d.scale_change = 1;
  d.reference_width = 8;
  d.new_references[10004] = 5;
  d.associated_width = 2;
  d.skip_width = 3;
  d.scale_increase = 1;
  d.text_width = 2;
  d.reset();
  EXPECT_EQ(d.width_change, 0);
  EXPECT_EQ(d.scale_change, 0);
  EXPECT_FALSE(d.reference_width);
  EXPECT_TRUE(d.new_references.empty());
  EXPECT_EQ(d.associated_width, 0u);
  EXPECT_FALSE(d.skip_width || d.scale_increase || d.text_width);

  BitWriter w;
  // 40000 does not fit the 12 bits of 099001, so the values come out right only if the 4 extra
  // bits still apply to both elements after the replication has ended.
  w.put(40000, 16).put(40001, 16);
  Walked r = run({101001, 201132, 99001, 99001}, w);
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.items(), (Items{item(99001, Number{40000}), item(99001, Number{40001})}));
}

// The listing of refused messages depends on this: items read before the failing descriptor stay
// in the subset and are not rolled back.
TEST(BufrDecoder, RefusalKeepsWhatWasRead) {
  BitWriter w;
  w.put(3, 8);
  Walked r = run({99007, 209000}, w);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.items(), Items{item(99007, Number{3})});
}

TEST(BufrDecoder, ElementOf) {
  // Uses the built-in tables instead of the small ones. The message carries no location in front,
  // because element_of is not told where it is called from.
  Decoder d(Tables::get(), BitReader{});
  auto e = d.element_of(31002);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->abbreviation, "extendedDelayedDescriptorReplicationFactor");
  EXPECT_EQ(d.element_of(1000).error().message,
            "descriptor 001000 is not in the WMO master tables (version 46); a centre's local "
            "descriptor is decodable only where the message skips it with operator 206");
}

namespace {

/// The value of each subset's items at one position.
std::vector<Value> column(const Walked& r, std::size_t at) {
  std::vector<Value> out;
  // A subset that is too short yields the text "none", so the comparison fails with a readable
  // value instead of an access out of range.
  for (const Items& s : r.subsets) out.push_back(at < s.size() ? s[at].value : Value{Text{"none"}});
  return out;
}

}  // namespace

// A compressed field is a base value, a 6-bit increment width and then one increment per subset,
// absent when the width is 0. The value is base plus increment. It is missing when the increment
// is all ones, as 7 in 3 bits, or when the sum is all ones for the element, as 250 + 5 = 255 in 8
// bits.
TEST(BufrCompressed, NumericAndCodeFields) {
  struct Case {
    const char* name;
    std::uint32_t code;
    unsigned width;
    std::uint64_t r0;
    unsigned nbinc;
    std::vector<std::uint64_t> increments;
    std::vector<Value> values;
  };
  // The two flag cases differ on purpose: a one-bit base of 1 is the value 1 for all subsets when
  // there are no increments, but missing once increments are present. In the scaled case 14 is not
  // all ones in 4 bits, so it counts: 27315 + 14 = 27329 gives 273.29.
  const Case cases[] = {
      {"increments 0, 7 (all ones), 2",
       99007,
       8,
       10,
       3,
       {0, 7, 2},
       {Number{10}, Missing{}, Number{12}}},
      {"base plus increment all ones",
       99007,
       8,
       250,
       3,
       {5, 0, 1},
       {Missing{}, Number{250}, Number{251}}},
      {"base all ones, no increments", 99007, 8, 255, 0, {}, {Missing{}, Missing{}, Missing{}}},
      {"code base all ones", 99004, 8, 255, 0, {}, {Missing{}, Missing{}, Missing{}}},
      {"1-bit flag, no increments", 99005, 1, 1, 0, {}, {Code{1}, Code{1}, Code{1}}},
      {"1-bit flag base 1 with increments",
       99005,
       1,
       1,
       1,
       {0, 0, 0},
       {Missing{}, Missing{}, Missing{}}},
      {"scaled", 12101, 16, 27315, 4, {0, 1, 14}, {Number{273.15}, Number{273.16}, Number{273.29}}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.compressed(c.width, c.r0, c.nbinc, c.increments);
    Walked r = run({c.code}, w, 3, true);
    ASSERT_TRUE(r.result) << c.name << ": " << r.error();
    EXPECT_EQ(column(r, 0), c.values) << c.name;
    EXPECT_EQ(r.bit, w.bits()) << c.name;
    // Each subset gets exactly one item, including those whose value is missing.
    for (const Items& s : r.subsets) EXPECT_EQ(s.size(), 1u) << c.name;
  }
}

TEST(BufrCompressed, TextFields) {
  // An increment width of 0 means that all subsets share the base text.
  BitWriter same;
  same.put_bytes("ABCD").put(0, 6);
  Walked r = run({99006}, same, 3, true);
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(column(r, 0), (std::vector<Value>{Text{"ABCD"}, Text{"ABCD"}, Text{"ABCD"}}));

  BitWriter own;
  // For text the width counts bytes, not bits: 4 means 4 bytes for each subset. Text of all 0xFF
  // bytes is missing, and spaces are trimmed at both ends, so " Q  " becomes "Q".
  own.put_bytes(std::string(4, '\0')).put(4, 6).put_bytes("WXYZ").put_bytes("\xFF\xFF\xFF\xFF");
  own.put_bytes(" Q  ");
  r = run({99006}, own, 3, true);
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(column(r, 0), (std::vector<Value>{Text{"WXYZ"}, Missing{}, Text{"Q"}}));

  BitWriter op;
  // The base "AB" does not show up in the result: when subsets have texts of their own, those
  // replace the base instead of being added to it.
  op.put_bytes("AB").put(2, 6).put_bytes("CD").put_bytes("EF");
  r = run({205002}, op, 2, true);
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.subsets[0], Items{item(205002, Text{"CD"})});
  EXPECT_EQ(r.subsets[1], Items{item(205002, Text{"EF"})});
}

TEST(BufrCompressed, DelayedFactors) {
  struct Case {
    const char* name;
    std::uint32_t factor;
    unsigned width;
    std::uint64_t r0;
    unsigned nbinc;
    std::vector<std::uint64_t> increments;
    std::string message;
    std::size_t repetitions;
  };
  // The subsets share one bit stream, so they must all repeat equally often. Base 1 with
  // increments of 2 gives 3 repetitions for everyone; increments of 2, 2, 3 are refused. In the
  // last case the increment is all ones but still counts as 1, since factors have no missing
  // value, and 65535 + 1 passes what a 16-bit factor can hold.
  const Case cases[] = {
      {"common increments", 31001, 8, 1, 2, {2, 2, 2}, "", 3},
      {"no increments", 31001, 8, 2, 0, {}, "", 2},
      {"disagreeing increments",
       31001,
       8,
       0,
       2,
       {2, 2, 3},
       "w: the subsets disagree on a delayed replication factor (031001), which the compressed "
       "layout forbids",
       0},
      {"past the ceiling",
       31002,
       16,
       65535,
       1,
       {1, 1, 1},
       "w: a delayed replication factor of 65536 is past the ceiling",
       0},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.compressed(c.width, c.r0, c.nbinc, c.increments);
    // Repetition k carries the value k, so the items also show their order. The refused cases have
    // 0 repetitions and write nothing more.
    for (std::size_t k = 0; k < c.repetitions; ++k) w.compressed(8, k, 0, {});
    Walked r = run({101000, c.factor, 99007}, w, 3, true);
    EXPECT_EQ(r.error(), c.message) << c.name;
    // For a refused factor the message is all there is to check.
    if (!c.message.empty()) continue;
    for (const Items& s : r.subsets) {
      ASSERT_EQ(s.size(), 1 + c.repetitions) << c.name;
      // The factor is stored once in every subset, ahead of the repeated items and without a path.
      EXPECT_EQ(s[0], item(c.factor, Number{static_cast<double>(c.repetitions)}));
      for (std::size_t k = 0; k < c.repetitions; ++k)
        EXPECT_EQ(s[1 + k], item(99007, Number{static_cast<double>(k)}, {std::uint32_t(k)}));
    }
  }
}

TEST(BufrCompressed, FieldsWithoutItems) {
  // An 8-bit associated field (8 + 6 + 3 x 2 bits), a skipped local element
  // and a new reference value are read whole and yield nothing.
  BitWriter w;
  w.compressed(8, 0xAA, 2, {1, 2, 3});
  w.compressed(8, 5, 0, {});
  w.compressed(4, 3, 1, {1, 0, 1});
  // The new reference has increments as well, but only its base counts: all three subsets use
  // -1000, so 1100 gives (1100 - 1000) x 10 = 1000 in each of them. The increments must still be
  // read, or the next field would start 9 bits too early.
  w.compressed(14, (1u << 13) | 1000u, 3, {1, 2, 3});
  w.compressed(14, 1100, 0, {});
  Walked r = run({204008, 99007, 204000, 206004, 12345, 203014, 10004, 203255, 10004}, w, 3, true);
  ASSERT_TRUE(r.result) << r.error();
  // The five fields take 20 + 14 + 13 + 29 + 20 = 96 bits.
  EXPECT_EQ(r.bit, w.bits());
  for (const Items& s : r.subsets)
    EXPECT_EQ(s, (Items{item(99007, Number{5}), item(10004, Number{1000.0})}));
}

TEST(BufrCompressed, FailingIncrementKeepsEarlierSubsets) {
  BitWriter w;
  w.compressed(8, 1, 0, {});
  // The first field takes 8 + 6 = 14 bits and this one 8 + 6 + 4 + 4 = 22, so the data end at bit
  // 36, where the third increment is due. Subsets 1 and 2 already have 10 + 1 and 10 + 2; the
  // third keeps its first item alone.
  w.put(10, 8).put(4, 6).put(1, 4).put(2, 4);  // third increment missing
  Walked r = run({99007, 99007}, w, 3, true);
  EXPECT_EQ(r.error(), "w: the data run past the end of section 4 (bit 36 + 4 > 36)");
  EXPECT_EQ(r.subsets[0].size(), 2u);
  EXPECT_EQ(r.subsets[1].size(), 2u);
  EXPECT_EQ(r.subsets[2].size(), 1u);
  EXPECT_EQ(r.subsets[1][1], item(99007, Number{12}));
}

TEST(BufrCompressed, MessageLocationText) {
  sl_testing::bufr::MessagePlan plan;
  plan.subsets = 2;
  plan.compressed = true;
  // The template asks for two temperatures but the data hold one, so the second field runs out and
  // forces an error with the message's location in it.
  plan.descriptors = {12101, 12101};
  BitWriter w;
  w.compressed(16, 27315, 2, {0, 1});
  auto m = decode_with_partial(sl_testing::bufr::encode(plan, w), "lab");
  ASSERT_FALSE(m);
  // Finding the text at position 0 makes this a test of the beginning alone; the bit numbers after
  // it depend on the encoder's layout.
  EXPECT_EQ(m.error().error.message.rfind("lab (compressed, 2 subsets): the data run past", 0), 0u);
  ASSERT_EQ(m.error().subsets.size(), 2u);
  EXPECT_EQ(m.error().subsets[1], Items{item(12101, Number{273.16})});
}

TEST(BufrMessageDecode, UncompressedSubsetsResetOperators) {
  sl_testing::bufr::MessagePlan plan;
  plan.subsets = 3;
  plan.descriptors = {101000, 31001, 201132, 12101};
  BitWriter w;
  // The extra width from subset 1 must not reach subset 2. Its factor is 0, so 201132 is not met
  // again and the temperature takes the normal 16 bits.
  w.put(1, 8).put(27315, 20);  // 201132 replicated once: 20 bits in subset 1 only
  w.put(0, 8).put(27316, 16);
  w.put(0, 8);
  // The three subsets use 28 + 24 + 8 = 60 bits, padded to 64. The third one stops after its
  // factor at bit 392 + 60 = 452, where 16 more bits would pass the end at 392 + 64 = 456.
  auto m = decode_with_partial(sl_testing::bufr::encode(plan, w), "lab");
  ASSERT_FALSE(m);
  // Section 4 starts at byte 45; its data at bit 8 x 49 = 392 and 64 bits long.
  EXPECT_EQ(m.error().error.message,
            "lab subset 3: the data run past the end of section 4 (bit 452 + 16 > 456)");
  ASSERT_EQ(m.error().subsets.size(), 3u);
  EXPECT_EQ(m.error().subsets[0], (Items{item(31001, Number{1}), item(12101, Number{273.15})}));
  EXPECT_EQ(m.error().subsets[1], (Items{item(31001, Number{0}), item(12101, Number{273.16})}));
  EXPECT_EQ(m.error().subsets[2], Items{item(31001, Number{0})});
}

TEST(BufrMessageDecode, RealFiles) {
  using sl_testing::sample;
  using sl_testing::slurp;
  // The edition-4 TEMP decodes whole: station 94461 at 25.0341 S 128.301 E.
  auto temp = decode_all(slurp(sample("bufr/IUSK73_AMMC_182300.bufr")), "f");
  ASSERT_TRUE(temp) << temp.error().message;
  ASSERT_EQ(temp->size(), 1u);
  ASSERT_EQ((*temp)[0].subsets.size(), 1u);
  // The checks go by fixed index, so an item added or lost anywhere before one of them makes it
  // fail.
  const Items& t = (*temp)[0].subsets[0];
  ASSERT_EQ(t.size(), 1310u);
  EXPECT_EQ(t[0], item(1001, Number{94}));
  EXPECT_EQ(t[1], item(1002, Number{461}));
  EXPECT_EQ(t[14], item(5001, Number{-25.0341}));
  EXPECT_EQ(t[15], item(6001, Number{128.301}));
  // The replication factor of the levels. The items with path {1} below belong to its second
  // repetition.
  EXPECT_EQ(t[28], item(31002, Number{127}));
  EXPECT_EQ(t[41], item(7004, Number{94360}, {1}));
  EXPECT_EQ(t[45], item(12101, Number{298.05}, {1}));
  EXPECT_EQ(t[46], item(12103, Number{282.01}, {1}));
  EXPECT_EQ(t[47], item(11001, Number{137}, {1}));
  EXPECT_EQ(t[48], item(11002, Number{8.2}, {1}));
  EXPECT_EQ(t[1300], item(1081, Text{"K0833153"}));
  EXPECT_EQ(t[1309], item(205060, Text{"Manual stop"}));

  // The compressed SYNOP bulletin was written with an older table version
  // whose radiation elements are narrower: against version 46 its data run
  // out, and the partial decode keeps the 7 subsets read so far.
  std::string okpr = slurp(sample("bufr/ISMD01_OKPR.bufr"));
  const std::string okpr_error =
      "f (compressed, 7 subsets): the data run past the end of section 4 (bit 5482 + 32 > 5504)";
  EXPECT_EQ(decode_all(okpr, "f").error().message, okpr_error);
  auto partial = decode_with_partial(okpr, "f");
  // decode_all reports the same message but gives no items; the partial decode is what keeps them.
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().error.message, okpr_error);
  const auto& subsets = partial.error().subsets;
  ASSERT_EQ(subsets.size(), 7u);
  // The first subset has one item more than the last: the data ended among the increments of one
  // field, after some subsets had received theirs.
  EXPECT_EQ(subsets[0].size(), 102u);
  EXPECT_EQ(subsets[6].size(), 101u);
  EXPECT_EQ(subsets[0][1], item(1002, Number{423}));
  EXPECT_EQ(subsets[0][2], item(1015, Text{"Primda"}));
  EXPECT_EQ(subsets[0][13], item(10004, Number{92520}));
  EXPECT_EQ(subsets[0][21], item(12101, Number{270.85}));
  EXPECT_EQ(subsets[0][86], item(11001, Number{110}));
  EXPECT_EQ(subsets[1][1], item(1002, Number{487}));
  EXPECT_EQ(subsets[1][13], item(10004, Number{95220}));
  EXPECT_EQ(subsets[1][14], item(10051, Number{101620}));

  // The edition-3 files carry ECMWF local descriptors.
  struct Refused {
    const char* file;
    std::string message;
    std::size_t items;
  };
  const Refused refused[] = {
      {"bufr/syno_1.bufr",
       "descriptor 020192 is not in the WMO master tables (version 46); a centre's local "
       "descriptor is decodable only where the message skips it with operator 206",
       0},
      {"bufr/ship_9.bufr",
       "descriptor 010197 is not in the WMO master tables (version 46); a centre's local "
       "descriptor is decodable only where the message skips it with operator 206",
       33},
      {"bufr/temp_102.bufr",
       "sequence descriptor 309196 is not in the WMO master tables (version 46)", 0},
  };
  for (const Refused& c : refused) {
    std::string bytes = slurp(sample(c.file));
    EXPECT_EQ(decode_all(bytes, "f").error().message, c.message) << c.file;
    // A count of 0 marks files whose partial decode is not checked here. For syno_1 it could not
    // be: decode_with_partial returns a single message, and the first one in that file decodes,
    // while decode_all meets the refused descriptor later on.
    if (c.items == 0) continue;
    auto p = decode_with_partial(bytes, "f");
    ASSERT_FALSE(p);
    ASSERT_EQ(p.error().subsets.size(), 1u);
    EXPECT_EQ(p.error().subsets[0].size(), c.items);
  }
  // syno_1's first message (the classic 307005 SYNOP of station 91334) decodes.
  auto syno = decode_with_partial(slurp(sample("bufr/syno_1.bufr")), "f");
  ASSERT_TRUE(syno) << syno.error().error.message;
  const Items& s = syno->subsets.at(0);
  EXPECT_EQ(s[1], item(1002, Number{334}));
  EXPECT_EQ(s[8], item(5001, Number{7.45}));
  EXPECT_EQ(s[11], item(10004, Number{100910}));
  EXPECT_EQ(s[17], item(12004, Number{302.7}));
  // The ship message is refused as a whole, yet its first item can still be read from the error.
  auto ship = decode_with_partial(slurp(sample("bufr/ship_9.bufr")), "f");
  EXPECT_EQ(ship.error().subsets[0][0], item(1011, Text{"WYM9567"}));
}

TEST(BufrMessageDecode, DamagedSamplesAreRefusedOrDecodedSafely) {
  // Deterministic damage to the real messages: flipped bytes anywhere after
  // section 0 and cut lengths. Every outcome is a message or a refusal;
  // the sanitizer build checks that no read strays.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const char* file :
       {"bufr/IUSK73_AMMC_182300.bufr", "bufr/syno_1.bufr", "bufr/ISMD01_OKPR.bufr"}) {
    std::string message =
        sl_testing::bufr::messages_of(sl_testing::slurp(sl_testing::sample(file))).at(0);
    for (int round = 0; round < 200; ++round) {
      std::string damaged = message;
      for (int k = 0; k < 3; ++k)
        damaged[8 + next() % (damaged.size() - 8)] = static_cast<char>(next());
      auto m = decode_with_partial(damaged, "f");
      if (!m) {
        EXPECT_FALSE(m.error().error.message.empty());
      }
      // The length lies between 8 and one less than the full size, so at least one byte is always
      // missing and decoding has to fail.
      std::string cut = message.substr(0, 8 + next() % (message.size() - 8));
      auto c = decode_with_partial(cut, "f");
      EXPECT_FALSE(c.has_value());
    }
  }
}
