#include "sl_obs/bufr/message.hpp"

#include <gtest/gtest.h>

#include "sl_testing/bufr_encoder.hpp"
#include "sl_testing/bufr_hostile.hpp"
#include "sl_testing/bufr_samples.hpp"
#include "sl_testing/support.hpp"

using namespace sl_obs::bufr;
using sl_testing::bufr::BitWriter;
using sl_testing::bufr::MessagePlan;
namespace enc = sl_testing::bufr;

namespace {

/// "BUFR", a 24-bit total, the edition byte, then zeros up to `size` bytes.
std::string raw_message(std::uint64_t total, std::uint8_t edition, std::size_t size) {
  std::string s = "BUFR";
  enc::detail::put24(s, total);
  s.push_back(static_cast<char>(edition));
  s.resize(size, '\0');
  return s;
}

/// A message whose section 3 body (after its length) is given as bytes.
std::string with_section3(const MessagePlan& plan, const std::string& s3_after_length,
                          const std::string& data) {
  std::string body = enc::detail::section1(plan);
  std::string s3;
  enc::detail::put24(s3, 3 + s3_after_length.size());
  s3 += s3_after_length;
  body += s3;
  body += enc::detail::section(std::string(1, '\0') + data, plan.edition);
  body += "7777";
  std::string out = "BUFR";
  enc::detail::put24(out, 8 + body.size());
  out.push_back(static_cast<char>(plan.edition));
  return out + body;
}

/// A one-subset message carrying block number 6 (001001, 7 bits).
std::string block_message(std::uint8_t edition = 4) {
  MessagePlan plan;
  plan.edition = edition;
  plan.descriptors = {1001};
  BitWriter w;
  w.put(6, 7);
  return enc::encode(plan, w);
}

std::string refusal_text(std::string_view bytes) {
  auto m = decode_with_partial(bytes, "lab");
  if (m) return "decoded";
  EXPECT_TRUE(m.error().subsets.empty());
  return m.error().error.message;
}

}  // namespace

TEST(BufrMessage, SectionZeroAndOneRefusals) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string junk = "no indicator here";
  std::string half = "BUFR" + std::string("\0\0\x10", 3);
  std::string big = raw_message(1000, 4, 500);
  const Case cases[] = {
      {"BUF", "lab: no BUFR indicator in 3 bytes"},
      {junk, "lab: no BUFR indicator in 17 bytes"},
      {"xxBUF", "lab: no BUFR indicator in 5 bytes"},
      {half, "lab: 7 bytes after BUFR is no message"},
      {big, "lab: section 0 states 1000 bytes and 500 are here"},
      {raw_message(20, 4, 20), "lab: section 1 lacks its local subcategory"},
      {raw_message(20, 3, 20), "lab: section 1 lacks its year"},
      {raw_message(11, 3, 11), "lab: section 1 lacks its year"},
      {raw_message(24, 3, 24), "lab: section 1 lacks its minute"},
      {raw_message(29, 4, 40), "lab: section 1 lacks its second"},
      {raw_message(10, 4, 10), "lab: section 1 is cut"},
      {raw_message(10, 9, 10), "lab: section 1 is cut"},
      {raw_message(11, 2, 11), "lab: BUFR edition 2 is not one this reader carries (3 and 4)"},
      {raw_message(40, 0, 60), "lab: BUFR edition 0 is not one this reader carries (3 and 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_text(c.bytes), c.message) << c.message;
}

TEST(BufrMessage, SectionTwoToFourRefusals) {
  MessagePlan plan;
  plan.descriptors = {1001};
  std::string good = block_message();
  // Section 1 is 22 bytes: section 3 begins at 30, section 4 at 39.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Section 2 flagged present, section 1 stating the given length.
  auto flagged = [&](std::string l1) {
    std::string s = patched(17, "\x80");
    return s.replace(8, 3, l1);
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {good, "decoded"},
      {patched(17, "\x80"), "lab: section 3 runs past the message"},
      {flagged(std::string("\0\0\x26", 3)), "lab: section 2 is cut"},
      {flagged(std::string("\0\0\x25", 3)), "lab: section 3 is cut"},
      {patched(8, std::string("\0\0\x30", 3)), "lab: section 3 is cut"},
      {patched(30, std::string("\0\0\x06", 3)), "lab: section 3 runs past the message"},
      {patched(30, std::string("\0\x10\x00", 3)), "lab: section 3 runs past the message"},
      {patched(39, std::string("\0\0\x03", 3)), "lab: section 4 runs past the message"},
      {patched(39, std::string("\0\x10\x00", 3)), "lab: section 4 runs past the message"},
      {patched(34, std::string("\0\0", 2)), "lab: section 3 states zero subsets"},
      {patched(4, std::string("\0\0\x29", 3)), "lab: section 4 is cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_text(c.bytes), c.message) << c.message;
}

TEST(BufrMessage, OptionalSectionIsSkipped) {
  MessagePlan plan;
  plan.descriptors = {1001};
  plan.section2 = "local data";
  BitWriter w;
  w.put(6, 7);
  auto m = decode_with_partial(enc::encode(plan, w), "lab");
  ASSERT_TRUE(m) << m.error().error.message;
  ASSERT_EQ(m->subsets.size(), 1u);
  EXPECT_EQ(m->subsets[0][0].value, Value{Number{6}});
}

TEST(BufrMessage, SectionOneFieldsAsWritten) {
  MessagePlan plan;
  plan.master_table = 1;
  plan.centre = 0x1234;
  plan.subcentre = 0x0506;
  plan.update_sequence = 7;
  plan.category = 2;
  plan.international_subcategory = 4;
  plan.local_subcategory = 9;
  plan.master_table_version = 33;
  plan.local_table_version = 3;
  plan.year = 2024;
  plan.month = 13;
  plan.day = 40;
  plan.hour = 25;
  plan.minute = 61;
  plan.second = 62;
  plan.compressed = false;
  plan.observed = false;
  plan.descriptors = {1001};
  BitWriter w;
  w.put(6, 7);
  auto m = decode_with_partial(enc::encode(plan, w), "lab");
  ASSERT_TRUE(m) << m.error().error.message;
  EXPECT_EQ(m->edition, 4);
  EXPECT_EQ(m->master_table, 1);
  EXPECT_EQ(m->centre, 0x1234);
  EXPECT_EQ(m->subcentre, 0x0506);
  EXPECT_EQ(m->update_sequence, 7);
  EXPECT_EQ(m->category, 2);
  EXPECT_EQ(m->international_subcategory, std::optional<std::uint8_t>(4));
  EXPECT_EQ(m->local_subcategory, 9);
  EXPECT_EQ(m->master_table_version, 33);
  EXPECT_EQ(m->local_table_version, 3);
  EXPECT_EQ(m->year, 2024);
  EXPECT_EQ(m->month, 13);
  EXPECT_EQ(m->day, 40);
  EXPECT_EQ(m->hour, 25);
  EXPECT_EQ(m->minute, 61);
  EXPECT_EQ(m->second, 62);
  EXPECT_FALSE(m->observed);
  EXPECT_FALSE(m->compressed);
  EXPECT_EQ(m->length, enc::encode(plan, w).size());
}

TEST(BufrMessage, EditionThreeYearRule) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 2000}, {99, 2099}, {100, 2000}, {101, 2001}};
  for (auto [byte, year] : cases) {
    MessagePlan plan;
    plan.edition = 3;
    plan.year = byte;
    plan.centre = 200;
    plan.subcentre = 7;
    plan.descriptors = {1001};
    BitWriter w;
    w.put(6, 7);
    auto m = decode_with_partial(enc::encode(plan, w), "lab");
    ASSERT_TRUE(m) << m.error().error.message;
    EXPECT_EQ(m->year, year) << byte;
    EXPECT_EQ(m->second, 0);
    EXPECT_FALSE(m->international_subcategory.has_value());
    EXPECT_EQ(m->centre, 200);
    EXPECT_EQ(m->subcentre, 7);
  }
}

TEST(BufrMessage, SectionThreeDescriptorWords) {
  MessagePlan plan;
  // Subset count 1, flags 0x80, then the words.
  std::string head = std::string("\0\0\x01\x80", 4);
  std::string d1001 = std::string("\x01\x01", 2);
  std::string data = std::string("\x0c", 1);  // 0000110 then one pad bit: block 6
  struct Case {
    std::string words;
    std::vector<std::uint32_t> descriptors;
    std::string refusal;
  };
  const Case cases[] = {
      {d1001 + "\x09", {1001}, ""},
      {d1001 + std::string("\0\0", 2), {1001}, ""},
      {d1001 + std::string("\0\0\0", 3), {1001, 0}, "descriptor 000000 is not in the WMO"},
      {std::string("\0\0", 2) + d1001, {0, 1001}, "descriptor 000000 is not in the WMO"},
      {std::string("\xC1\x01", 2), {301001}, "lab subset 1: the data run past"},
  };
  for (const Case& c : cases) {
    auto m = decode_with_partial(with_section3(plan, head + c.words, data), "lab");
    if (c.refusal.empty()) {
      ASSERT_TRUE(m) << m.error().error.message;
      EXPECT_EQ(m->descriptors, c.descriptors);
      EXPECT_TRUE(m->observed);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().error.message.rfind(c.refusal, 0), 0u) << m.error().error.message;
  }
}

TEST(BufrMessage, DecodeAllSkipsJunkAndFailsWhole) {
  std::string one = block_message(4);
  std::string two = block_message(3);
  auto both = decode_all("junk" + one + "between" + two + "tail", "lab");
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].edition, 4);
  EXPECT_EQ((*both)[1].edition, 3);

  std::string bad = raw_message(11, 2, 11);
  auto refused = decode_all(one + "xx" + bad, "lab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "lab: BUFR edition 2 is not one this reader carries (3 and 4)");
  auto none = decode_all("nothing", "lab");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "lab: no BUFR indicator in 7 bytes");
  EXPECT_EQ(decode_all("BU", "lab").error().message, "lab: no BUFR indicator in 2 bytes");
  auto trailing = decode_all(one + "BUF", "lab");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->size(), 1u);
}

// One message at a time: the messages decode_all gives, in order, then
// its error or the end, after which nothing more is read.
TEST(BufrMessage, MessageReaderGivesOneMessageAtATime) {
  const std::string one = block_message(4);
  const std::string two = block_message(3);
  const std::string small = enc::hostile_flags_message(100, 5);  // an expansion of 601
  struct Case {
    std::string bytes;
    DecodeLimits limits;
    std::vector<std::uint8_t> editions;  ///< of the messages read before the end
    std::string error;                   ///< empty: the reading ends without one
  };
  const Case cases[] = {
      {"junk" + one + "between" + two + "tail", {}, {4, 3}, ""},
      {one + "xx" + raw_message(11, 2, 11) + two,
       {},
       {4},
       "lab: BUFR edition 2 is not one this reader carries (3 and 4)"},
      {"nothing", {}, {}, "lab: no BUFR indicator in 7 bytes"},
      {one + "BUF", {}, {4}, ""},
      {small + small + small,
       {.max_items = 1202},
       {4, 4},
       "lab (compressed, 100 subsets): the descriptor expansion passes 1202 items, the ceiling "
       "of this reader"},
  };
  for (const Case& c : cases) {
    MessageReader reader(c.bytes, "lab", c.limits);
    std::vector<std::uint8_t> editions;
    std::string error;
    for (;;) {
      auto m = reader.next();
      if (!m) {
        error = m.error().message;
        break;
      }
      if (!*m) break;
      editions.push_back((*m)->edition);
    }
    EXPECT_EQ(editions, c.editions) << c.error;
    EXPECT_EQ(error, c.error);
    auto after = reader.next();
    ASSERT_TRUE(after) << c.error;
    EXPECT_FALSE(*after) << c.error;
  }
}

namespace {

/// Every message header of a file, found the way decode_all walks a buffer.
std::vector<Message> headers_of(std::string_view bytes) {
  std::vector<Message> out;
  for (const std::string& m : sl_testing::bufr::messages_of(bytes))
    out.push_back(*read_header(m, "f"));
  return out;
}

}  // namespace

TEST(BufrMessage, RealFilesSectionsOneAndThree) {
  struct Case {
    const char* file;
    std::size_t messages;
    std::uint8_t edition;
    std::uint16_t centre;
    std::uint8_t category, local_subcategory, master_version, local_version;
    std::optional<std::uint8_t> international_subcategory;
    std::uint16_t year;
    std::uint8_t month, day, hour;
    std::uint16_t subsets;
    bool observed, compressed;
    std::vector<std::uint32_t> descriptors;
  };
  // One real file per line, its fields in the order of Case.
  // clang-format off
  const Case cases[] = {
      {"bufr/ISMD01_OKPR.bufr", 4, 4, 89, 0, 0, 13, 0, 2, 2007, 11, 21, 12, 7, false, true,
       {307080}},
      {"bufr/IUSK73_AMMC_182300.bufr", 1, 4, 1, 2, 0, 18, 0, 4, 2016, 2, 18, 23, 1, true, false,
       {309052, 1081, 1082, 2067, 2095, 2096, 2097, 2017, 2191, 25061, 205060}},
      {"bufr/syno_1.bufr", 2, 3, 98, 0, 1, 13, 1, std::nullopt, 2012, 10, 30, 0, 1, true, false,
       {307005, 13023, 13013, 222000, 101049, 31031, 1031, 1032, 101049, 33007}},
      {"bufr/ship_9.bufr", 15, 3, 98, 1, 11, 13, 1, std::nullopt, 2012, 10, 30, 0, 1, true, false,
       {308004, 12005, 10197, 222000, 101034, 31031, 1031, 1032, 101034, 33007}},
      {"bufr/temp_102.bufr", 1, 3, 98, 2, 102, 13, 1, std::nullopt, 2012, 10, 30, 23, 1, true,
       false, {309196, 222000, 101000, 31002, 31031, 1031, 1032, 101000, 31002, 33007}},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string bytes = sl_testing::slurp(sl_testing::sample(c.file));
    auto all = headers_of(bytes);
    ASSERT_EQ(all.size(), c.messages) << c.file;
    const Message& m = all[0];
    EXPECT_EQ(m.edition, c.edition) << c.file;
    EXPECT_EQ(m.master_table, 0) << c.file;
    EXPECT_EQ(m.centre, c.centre) << c.file;
    EXPECT_EQ(m.subcentre, 0) << c.file;
    EXPECT_EQ(m.category, c.category) << c.file;
    EXPECT_EQ(m.local_subcategory, c.local_subcategory) << c.file;
    EXPECT_EQ(m.international_subcategory, c.international_subcategory) << c.file;
    EXPECT_EQ(m.master_table_version, c.master_version) << c.file;
    EXPECT_EQ(m.local_table_version, c.local_version) << c.file;
    EXPECT_EQ(m.year, c.year) << c.file;
    EXPECT_EQ(m.month, c.month) << c.file;
    EXPECT_EQ(m.day, c.day) << c.file;
    EXPECT_EQ(m.hour, c.hour) << c.file;
    EXPECT_EQ(m.minute, 0) << c.file;
    EXPECT_EQ(m.second, 0) << c.file;
    EXPECT_EQ(m.observed, c.observed) << c.file;
    EXPECT_EQ(m.compressed, c.compressed) << c.file;
    EXPECT_EQ(m.descriptors, c.descriptors) << c.file;
    EXPECT_TRUE(m.subsets.empty());
  }
  // The second SYNOP message of syno_1 is another report type; the four
  // compressed SYNOP messages are the 12, 06, 18 and 00 UTC reports.
  auto syno = headers_of(sl_testing::slurp(sl_testing::sample("bufr/syno_1.bufr")));
  EXPECT_EQ(syno[1].local_subcategory, 2);
  EXPECT_EQ(syno[1].length, 212u);
  auto okpr = headers_of(sl_testing::slurp(sl_testing::sample("bufr/ISMD01_OKPR.bufr")));
  EXPECT_EQ(okpr[1].hour, 6);
  EXPECT_EQ(okpr[2].hour, 18);
  EXPECT_EQ(okpr[3].hour, 0);
  EXPECT_EQ(okpr[0].length, 692u);
}

TEST(BufrEncoder, MatchesHandLaidBytes) {
  // An edition-4 message laid out by hand: section 0, a 22-byte section 1,
  // section 3 with one subset and 012101, section 4 with 27315 in 16 bits.
  std::string hand =
      std::string("BUFR\0\0\x31\x04", 8) +
      std::string("\0\0\x16\0\0\x62\0\0\0\0\0\0\0\x2e\0\x07\xe8\x01\x02\x03\x04\x05", 22) +
      std::string("\0\0\x09\0\0\x01\x80\x0c\x65", 9) + std::string("\0\0\x06\0\x6a\xb3", 6) +
      "7777";
  MessagePlan plan;
  plan.descriptors = {12101};
  BitWriter w;
  w.element(12101, 273.15);
  EXPECT_EQ(enc::encode(plan, w), hand);
  BitWriter by_raw;
  by_raw.put(27315, 16);
  EXPECT_EQ(by_raw.bytes(), w.bytes());
  BitWriter pressure;
  pressure.element(10004, 101320.0);  // scale -1: raw 10132 in 14 bits
  BitWriter pressure_raw;
  pressure_raw.put(10132, 14);
  EXPECT_EQ(pressure.bytes(), pressure_raw.bytes());
  BitWriter lat;
  lat.element(5001, -25.0341);  // scale 5, reference -9000000: raw 6496590 in 25 bits
  BitWriter lat_raw;
  lat_raw.put(6496590, 25);
  EXPECT_EQ(lat.bytes(), lat_raw.bytes());
}

// Small messages that expand to millions of items: decoded within the
// buffer's item ceiling, with texts shared, or refused by it.
TEST(BufrHostile, CompressedFlagsDecodeWithinTheCeiling) {
  const std::string m = enc::hostile_flags_message();
  EXPECT_LT(m.size(), 200u);
  auto all = decode_all(m, "lab");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  const auto& subsets = (*all)[0].subsets;
  ASSERT_EQ(subsets.size(), enc::kHostileSubsets);
  for (const auto* s : {&subsets.front(), &subsets.back()}) {
    ASSERT_EQ(s->size(), 1 + enc::kHostileFactor);
    EXPECT_EQ(s->front(), (Item{31002, Number{150}, {}}));
    EXPECT_EQ(s->back(), (Item{31031, Code{1}, {149}}));
  }
}

TEST(BufrHostile, TheCeilingCountsEveryMessageOfTheBuffer) {
  const std::string m = enc::hostile_flags_message();
  auto refused = decode_all(m + m + m, "lab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "lab (compressed, 65535 subsets): the descriptor expansion passes 10000000 items, the "
            "ceiling of this reader");
}

TEST(BufrHostile, OneCeilingForAllMessagesOfABuffer) {
  // 100 subsets of the factor and 5 flags: 600 items, an expansion of 601.
  const std::string m = enc::hostile_flags_message(100, 5);
  const DecodeLimits limits{.max_items = 1202};
  EXPECT_TRUE(decode_all(m + m, "lab", limits));
  auto third = decode_all(m + m + m, "lab", limits);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message,
            "lab (compressed, 100 subsets): the descriptor expansion passes 1202 items, the "
            "ceiling of this reader");
  // The first message alone is well inside it.
  EXPECT_TRUE(decode_with_partial(m + m + m, "lab", limits));
  auto lower = decode_with_partial(m, "lab", {.max_items = 600});
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().error.message,
            "lab (compressed, 100 subsets): the descriptor expansion passes 600 items, the ceiling "
            "of this reader");
}

TEST(BufrHostile, ACompressedBaseTextIsHeldOnceForAllSubsets) {
  auto all = decode_all(enc::hostile_texts_message(), "lab");
  ASSERT_TRUE(all) << all.error().message;
  const auto& subsets = (*all)[0].subsets;
  ASSERT_EQ(subsets.size(), enc::kHostileSubsets);
  const Item& first = subsets.front().at(1);
  const Item& last = subsets.back().at(1);
  ASSERT_EQ(first, (Item{1015, Text{std::string(255, 'A')}, {0}}));
  ASSERT_EQ(last, first);
  EXPECT_EQ(std::get<Text>(first.value).value.data(), std::get<Text>(last.value).value.data());
}

TEST(BufrHostile, DeepPathsAreRefusedByTheCeiling) {
  auto refused = decode_with_partial(enc::hostile_deep_paths_message(), "lab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message,
            "lab subset 1: the descriptor expansion passes 10000000 items, the ceiling of this "
            "reader");
  ASSERT_EQ(refused.error().subsets.size(), 1u);
  const Item& last = refused.error().subsets[0].back();
  EXPECT_EQ(last.descriptor, 31031u);
  EXPECT_EQ(last.value, Value{Code{0}});
  EXPECT_EQ(last.path.size(), 6u);
}
