/*
 * Checks the BUFR table loader twice over: against the tables built into the program, reached
 * through one shared instance, and against small texts passed to the load function. That function
 * takes the element text first and the sequence text second, and an empty string leaves its half
 * empty. Malformed input raises no error here; it shows up as a missing entry, so the tests count
 * entries before they look any up. Lookups return pointers that are null for an unknown code.
 */
#include "sl_obs/bufr/tables.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "sl_nexrad/digest.hpp"

using namespace sl_obs::bufr;

TEST(BufrTables, EmbeddedTextsAreTheWmoFilesByteForByte) {
  EXPECT_EQ(embedded_table_b().size(), 183824u);
  EXPECT_EQ(sl_nexrad::s3::hex_sha256(embedded_table_b()),
            "d9e81b130350f115ca91a5b7919f134624a560bf79a26ff1d8647c7c15f9aa4d");
  EXPECT_EQ(embedded_table_d().size(), 100372u);
  EXPECT_EQ(sl_nexrad::s3::hex_sha256(embedded_table_d()),
            "9c0cfdf556a073c86696b62048b86932bf74d7145c3d9f8d4fde23df259fad73");
}

// The counts are of distinct codes. A line the loader skips goes unreported, so a lower total is
// the sign of one.
TEST(BufrTables, EveryEntryLoads) {
  const Tables& t = Tables::get();
  EXPECT_EQ(t.elements.size(), 1874u);
  EXPECT_EQ(t.sequences.size(), 665u);
  EXPECT_EQ(MASTER_TABLE_VERSION, 46);
}

TEST(BufrTables, ElementLookup) {
  const Tables& t = Tables::get();
  // Codes are the six-digit descriptors read as decimal, so 001001 is written 1001; a leading zero
  // would make the literal octal.
  const Element* e = t.element(1001);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 1001u);
  EXPECT_EQ(e->abbreviation, "blockNumber");
  EXPECT_EQ(e->kind, ElementKind::Numeric);
  EXPECT_EQ(e->width, 7u);
  EXPECT_EQ(t.element(0), nullptr);
  EXPECT_EQ(t.element(1000), nullptr);

  const Element* temp = t.element(12101);
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->name, "TEMPERATURE/AIR TEMPERATURE");
  EXPECT_EQ(temp->unit, "K");
  // Scale 2 stores hundredths: a decoded value of 27315 stands for 273.15 K.
  EXPECT_EQ(temp->scale, 2);
  EXPECT_EQ(temp->width, 16u);
  EXPECT_EQ(t.element(1015)->kind, ElementKind::Text);
  EXPECT_EQ(t.element(8042)->kind, ElementKind::FlagTable);
  EXPECT_EQ(t.element(2001)->kind, ElementKind::CodeTable);
  EXPECT_EQ(t.element(5001)->reference, -9000000);
}

TEST(BufrTables, SequenceLookup) {
  const Tables& t = Tables::get();
  ASSERT_NE(t.sequence(300002), nullptr);
  EXPECT_EQ(*t.sequence(300002), (std::vector<std::uint32_t>{2, 3}));
  const auto* long_one = t.sequence(310081);
  ASSERT_NE(long_one, nullptr);
  // Needs at least 23 members. Operators such as 201133 and nested sequences such as 301011 stay
  // in the list as plain codes, unexpanded.
  std::vector<std::uint32_t> head(long_one->begin(), long_one->begin() + 23);
  EXPECT_EQ(head,
            (std::vector<std::uint32_t>{1033,   1034,   1007,   2019,   5040, 25061,  201133, 5041,
                                        201000, 301011, 301012, 207003, 4006, 207000, 202126, 7001,
                                        202000, 5063,   5064,   5066,   5077, 6043,   6041}));
  EXPECT_EQ(t.sequence(300001), nullptr);
}

TEST(BufrTables, TableBLoaderSkipRules) {
  struct Case {
    const char* line;
    bool loads;
    std::uint32_t code;
    ElementKind kind;
    std::int32_t scale;
  };
  // The code is trimmed and must then have six digits, so " 001001 " loads and "01001" does not.
  // The kind is matched exactly: " table" and "String" fall back to Numeric. Eight fields are
  // enough, seven are not. Numbers must fit their type: 4294967296 is one past a 32-bit width.
  const Case cases[] = {
      {"012101|airTemperature| table|AIR|K|2|0|16|K|1|4", true, 12101, ElementKind::Numeric, 2},
      {"012101|airTemperature|table|AIR|K|+2|0|16|K|1|4", true, 12101, ElementKind::CodeTable, 2},
      {"012101|airTemperature|long|AIR|K|2|0|-8|K|1|4", false, 0, {}, 0},
      {"012101|airTemperature|long|AIR|K|2|-|16|K|1|4", false, 0, {}, 0},
      {"012101|airTemperature|long|AIR|K|2|0", false, 0, {}, 0},
      {" 001001 |blockNumber|long|WMO BLOCK|Numeric|0|0|7|Numeric|0|2", true, 1001,
       ElementKind::Numeric, 0},
      {"01001|blockNumber|long|WMO BLOCK|Numeric|0|0|7", false, 0, {}, 0},
      {"#01001|blockNumber|long|WMO BLOCK|Numeric|0|0|7", false, 0, {}, 0},
      {"001001|a|flag|n|u|0|0|7", true, 1001, ElementKind::FlagTable, 0},
      {"001001|a|String|n|u|0|0|7", true, 1001, ElementKind::Numeric, 0},
      {"001001|a|string|n|u|99999999999|0|7", false, 0, {}, 0},
      {"001001|a|long|n|u|0|0|4294967296", false, 0, {}, 0},
      {"   \t", false, 0, {}, 0},
  };
  for (const Case& c : cases) {
    // In the eight-field rows the carriage return directly follows the width, so it must be
    // stripped for "7" to parse.
    std::string text = std::string(c.line) + "\r\n";
    Tables t = Tables::load(text, "");
    ASSERT_EQ(t.elements.size(), c.loads ? 1u : 0u) << c.line;
    if (!c.loads) continue;
    const Element* e = t.element(c.code);
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->kind, c.kind) << c.line;
    EXPECT_EQ(e->scale, c.scale) << c.line;
  }
}

TEST(BufrTables, TableBKeepsTextsUntrimmedAndLaterLinesReplace) {
  Tables t = Tables::load(
      "001001| a |long| the name |unit |0|-5|7\n001001|b|long|n|u|1|+3|8\n002002|c|long|n|u|0|0|9",
      "");
  ASSERT_EQ(t.elements.size(), 2u);
  EXPECT_EQ(t.element(1001)->abbreviation, "b");
  EXPECT_EQ(t.element(1001)->reference, 3);
  EXPECT_EQ(t.element(2002)->width, 9u);
  // Loaded alone because the second 001001 line above replaces the first, hiding its untrimmed
  // texts.
  Tables u = Tables::load("001001| a |long| the name |unit |0|-5|7\n", "");
  EXPECT_EQ(u.element(1001)->abbreviation, " a ");
  EXPECT_EQ(u.element(1001)->name, " the name ");
  EXPECT_EQ(u.element(1001)->unit, "unit ");
  EXPECT_EQ(u.element(1001)->reference, -5);
}

TEST(BufrTables, TableDLoaderRules) {
  using V = std::vector<std::uint32_t>;
  // A sequence stays pending across lines until a bracket closes it, another header starts or the
  // text ends. So 300015 is kept as {7, 8} with no closing bracket, while 000008 after the
  // rejected 30012 has nothing to join.
  Tables t = Tables::load("",
                          "\"300010\" = [  000001, 000002,\n"
                          "   000003 ]\n"
                          "  000009, 000010 ]\n"      // no sequence pending: ignored
                          "\"300011\" = [  000004\n"  // never closed
                          "   000005, x12, 0000066\n"
                          "\"30012\" = [  000007 ]\n"  // bad code: dropped
                          "   000008 ]\n"
                          "\"300013 = [ 000001 ]\n"  // no closing quote: skipped
                          "\" 300014 \"=[000001,000002]\r\n"
                          "\"300011\" = [  000006 ]\n"  // replaces the first 300011
                          "\"300015\" = [  000007,\n"
                          "  000008");  // still pending at the end
  EXPECT_EQ(t.sequences.size(), 4u);
  EXPECT_EQ(*t.sequence(300010), (V{1, 2, 3}));
  EXPECT_EQ(*t.sequence(300011), (V{6}));
  EXPECT_EQ(*t.sequence(300014), (V{1, 2}));
  EXPECT_EQ(*t.sequence(300015), (V{7, 8}));
  EXPECT_EQ(t.sequence(30012), nullptr);

  // Without a later 300011 to replace it, the unclosed list is visible: the next header stores it
  // as {4, 5}, minus x12 and the seven-digit 0000066. Members need six digits too, so "1" leaves
  // 300012 present but empty.
  Tables open =
      Tables::load("", "\"300011\" = [  000004\n   000005, x12, 0000066\n\"300012\" = [ 1 ]");
  EXPECT_EQ(*open.sequence(300011), (V{4, 5}));
  EXPECT_EQ(*open.sequence(300012), V{});
}

TEST(BufrTables, ConcurrentFirstUseSharesOneInstance) {
  std::vector<std::future<const Tables*>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [] { return &Tables::get(); }));
  const Tables* first = calls[0].get();
  // Starts at 1 because a future's result can be taken once, and the first is already spent.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
}
