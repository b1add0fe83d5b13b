// sl_wis2 dump: listings of the real sample files checked against values
// read by hand from their bytes, refusals made with the test encoder, and
// the failures of the command.

#include <gtest/gtest.h>

#include <algorithm>

#include "commands.hpp"
#include "sl_testing/bufr_encoder.hpp"
#include "sl_testing/bufr_hostile.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace enc = sl_testing::bufr;

namespace {

// The listing's lines: every line of it ends with a line feed.
std::vector<std::string> listing_lines(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "every line ends with a line feed";
  return sl_testing::lines_of(text);
}

std::string dump(std::vector<std::string> paths) {
  sl_wis2::Options options;
  options.payloads = std::move(paths);
  auto listing = sl_wis2::cmd_dump(options);
  EXPECT_TRUE(listing) << listing.error().message;
  return listing ? *listing : std::string();
}

// Whether `text` lies in `bytes` starting at any bit, as BUFR packs it.
bool holds_at_some_bit(const std::string& bytes, const std::string& text) {
  for (unsigned shift = 0; shift < 8; ++shift) {
    std::string shifted;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
      const auto hi = static_cast<unsigned char>(bytes[i]);
      const auto lo = static_cast<unsigned char>(bytes[i + 1]);
      shifted.push_back(static_cast<char>((hi << shift) | (lo >> (8 - shift))));
    }
    if (shifted.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string sample(std::string_view name) { return sl_testing::sample(name).string(); }

TEST(Wis2Dump, EditionThreeSynop) {
  const std::string path = sample("bufr/syno_1.bufr");
  const std::vector<std::string> lines = listing_lines(dump({path}));
  // Section 1: centre 0x62, subcentre 0, category 0, master table version
  // 0x0D; section 3: one subset, observed, not compressed, ten descriptors.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], path +
                          ": edition 3 centre 98/0 category 0 master table version 13 subsets 1 "
                          "compressed false descriptors [\"307005\", \"013023\", \"013013\", "
                          "\"222000\", \"101049\", \"031031\", \"001031\", \"001032\", \"101049\", "
                          "\"033007\"]");
  EXPECT_EQ(lines[1], " subset 1 (149 items)");
  EXPECT_EQ(lines.size(), 151u);
  // Section 4 starts with blockNumber (7 bits) 91, stationNumber (10 bits)
  // 334 and the code 1 of stationType (2 bits).
  EXPECT_EQ(lines[2],
            "      0 001001 blockNumber                              Number(91.0) path=[]");
  EXPECT_EQ(lines[3],
            "      1 001002 stationNumber                            Number(334.0) path=[]");
  EXPECT_EQ(lines[4], "      2 002001 stationType                              Code(1) path=[]");
}

TEST(Wis2Dump, EditionFourTempWithReplicationAndOperatorText) {
  const std::string path = sample("bufr/IUSK73_AMMC_182300.bufr");
  const std::string bytes = sl_testing::slurp(path);
  const std::vector<std::string> lines = listing_lines(dump({path}));
  // Section 1 (edition 4): centre 0x0001, subcentre 0, category 2, version
  // 0x12; section 3: C9 34 is 309052 and 85 3C is 205060.
  ASSERT_EQ(lines.size(), 1312u);
  EXPECT_EQ(lines[0], path +
                          ": edition 4 centre 1/0 category 2 master table version 18 subsets 1 "
                          "compressed false descriptors [\"309052\", \"001081\", \"001082\", "
                          "\"002067\", \"002095\", \"002096\", \"002097\", \"002017\", \"002191\", "
                          "\"025061\", \"205060\"]");
  EXPECT_EQ(lines[1], " subset 1 (1310 items)");
  // blockNumber 94, stationNumber 461, then nine bytes of ones: a missing
  // ship identifier, then radiosondeType 0x50.
  EXPECT_EQ(lines[2],
            "      0 001001 blockNumber                              Number(94.0) path=[]");
  EXPECT_EQ(lines[3],
            "      1 001002 stationNumber                            Number(461.0) path=[]");
  EXPECT_EQ(lines[4], "      2 001011 shipOrMobileLandStationIdentifier        Missing path=[]");
  EXPECT_EQ(lines[5], "      3 002011 radiosondeType                           Code(80) path=[]");
  // The level replication: a 42-character abbreviation pushes the rest of
  // its line two columns right; the replicated items carry their index.
  EXPECT_EQ(lines[30],
            "     28 031002 extendedDelayedDescriptorReplicationFactor Number(127.0) path=[]");
  EXPECT_EQ(lines[31],
            "     29 004086 timePeriod                               Number(0.0) path=[0]");
  EXPECT_EQ(lines[207],
            "    205 012101 airTemperature                           Number(295.04) path=[17]");
  // The operator-205 text closing the message has no abbreviation.
  ASSERT_TRUE(holds_at_some_bit(bytes, "Manual stop" + std::string(49, ' ')));
  EXPECT_EQ(lines[1311],
            "   1309 205060 " + std::string(40, ' ') + " Text(\"Manual stop\") path=[]");
}

TEST(Wis2Dump, RefusalsListNoHeaderAndTheirOwnText) {
  const std::string temp = sample("bufr/temp_102.bufr");
  const std::string ship = sample("bufr/ship_9.bufr");
  const std::vector<std::string> lines = listing_lines(dump({temp, ship}));
  ASSERT_GE(lines.size(), 4u);
  // The table-lookup refusals carry no label of their own.
  EXPECT_EQ(lines[0], temp +
                          ": REFUSED: sequence descriptor 309196 is not in the WMO master tables "
                          "(version 46)");
  EXPECT_EQ(lines[1],
            " subset 1 (0 items decoded before the refusal; the first 120 and the last 40)");
  EXPECT_EQ(lines[2], ship +
                          ": REFUSED: descriptor 010197 is not in the WMO master tables (version "
                          "46); a centre's local descriptor is decodable only where the message "
                          "skips it with operator 206");
  EXPECT_EQ(lines[3],
            " subset 1 (33 items decoded before the refusal; the first 120 and the last 40)");
  EXPECT_EQ(lines[4],
            "      0 001011 shipOrMobileLandStationIdentifier        Text(\"WYM9567\") path=[]");
  EXPECT_EQ(lines.size(), 2u + 2u + 33u);
}

TEST(Wis2Dump, CompressedRefusalKeepsEverySubset) {
  const std::string path = sample("bufr/ISMD01_OKPR.bufr");
  const std::vector<std::string> lines = listing_lines(dump({path}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], path + ": REFUSED: " + path +
                          " (compressed, 7 subsets): the data run past the end of section 4 (bit "
                          "5482 + 32 > 5504)");
  std::vector<std::string> subset_lines;
  for (const std::string& line : lines) {
    if (line.starts_with(" subset ")) subset_lines.push_back(line);
  }
  ASSERT_EQ(subset_lines.size(), 7u);
  EXPECT_EQ(subset_lines[0],
            " subset 1 (102 items decoded before the refusal; the first 120 and the last 40)");
  EXPECT_EQ(subset_lines[6],
            " subset 7 (101 items decoded before the refusal; the first 120 and the last 40)");
  EXPECT_EQ(lines.size(), 1u + 7u + 102u + 6 * 101u);
  EXPECT_EQ(lines[4],
            "      2 001015 stationOrSiteName                        Text(\"Primda\") path=[]");
}

// A message of `items` stationNumber elements holding 0, 1, 2, ... and one
// more that the data section does not hold, so it is refused after `items`.
std::string refused_after(std::size_t items) {
  enc::MessagePlan plan;
  plan.descriptors.assign(items + 1, 1002);
  enc::BitWriter data;
  for (std::size_t i = 0; i < items; ++i) data.element(1002, static_cast<double>(i % 1000));
  return enc::encode(plan, data);
}

std::string item_line(std::size_t number, std::size_t value) {
  std::string n = std::to_string(number);
  return "  " + std::string(5 - n.size(), ' ') + n + " 001002 stationNumber" +
         std::string(40 - 13, ' ') + " Number(" + std::to_string(value) + ".0) path=[]";
}

TEST(Wis2Dump, RefusedSubsetsShowTheFirst120AndTheLast40) {
  sl_testing::TempDir tmp;
  struct Case {
    std::size_t items;
    std::size_t tail_from;  // first item of the tail, or 0 for none
  };
  for (const Case c : {Case{120, 0}, Case{121, 120}, Case{130, 120}, Case{200, 160}}) {
    SCOPED_TRACE(c.items);
    const fs::path path = tmp / ("refused_" + std::to_string(c.items));
    sl_testing::spit(path, refused_after(c.items));
    const std::vector<std::string> lines = listing_lines(dump({path.string()}));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(path.string() + ": REFUSED: " + path.string()));
    EXPECT_NE(lines[0].find("run past the end of section 4"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], " subset 1 (" + std::to_string(c.items) +
                            " items decoded before the refusal; the first 120 and the last 40)");
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::min<std::size_t>(c.items, 120); ++i)
      want.push_back(item_line(i, i));
    if (c.tail_from != 0) {
      want.push_back("  ...");
      for (std::size_t i = c.tail_from; i < c.items; ++i)
        want.push_back(item_line(i - c.tail_from, i));
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), want);
  }
}

TEST(Wis2Dump, ReplicationFactorsAndJunk) {
  sl_testing::TempDir tmp;
  enc::MessagePlan plan;
  plan.descriptors = {101000, 31002, 1002, 101000, 31001, 1002};
  enc::BitWriter data;
  data.element(31002, 2).element(1002, 5).element(1002, 6);
  data.element(31001, 1).element(1002, 7);
  sl_testing::spit(tmp / "replicated", enc::encode(plan, data));
  sl_testing::spit(tmp / "junk", "0123456789");
  const std::string replicated = (tmp / "replicated").string();
  const std::string junk = (tmp / "junk").string();
  const std::vector<std::string> lines = listing_lines(dump({replicated, junk}));
  const std::vector<std::string> want = {
      replicated +
          ": edition 4 centre 98/0 category 0 master table version 46 subsets 1 compressed false "
          "descriptors [\"101000\", \"031002\", \"001002\", \"101000\", \"031001\", \"001002\"]",
      " subset 1 (5 items)",
      "      0 031002 extendedDelayedDescriptorReplicationFactor Number(2.0) path=[]",
      "      1 001002 stationNumber                            Number(5.0) path=[0]",
      "      2 001002 stationNumber                            Number(6.0) path=[1]",
      "      3 031001 delayedDescriptorReplicationFactor       Number(1.0) path=[]",
      "      4 001002 stationNumber                            Number(7.0) path=[0]",
  };
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), want);
  // Bytes with no BUFR indicator: the refusal alone, its text naming the
  // label again.
  EXPECT_EQ(lines.size(), want.size() + 1);
  EXPECT_TRUE(lines.back().starts_with(junk + ": REFUSED: " + junk)) << lines.back();
}

TEST(Wis2Dump, FailuresDropTheWholeListing) {
  sl_wis2::Options none;
  auto refused = sl_wis2::cmd_dump(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--payloads is required");

  sl_testing::TempDir tmp;
  const std::string missing = (tmp / "none.bufr").string();
  sl_wis2::Options two;
  two.payloads = {sample("bufr/syno_1.bufr"), missing};
  auto failed = sl_wis2::cmd_dump(two);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "cannot read " + missing + ": No such file or directory (os error 2)");

  // A file past the payload cap is refused by its size without a read; a
  // sparse terabyte costs nothing.
  const fs::path huge = tmp / "huge.bufr";
  sl_testing::spit(huge, "");
  fs::resize_file(huge, 1ULL << 40);
  sl_wis2::Options past;
  past.payloads = {sample("bufr/syno_1.bufr"), huge.string()};
  auto capped = sl_wis2::cmd_dump(past);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "cannot read " + huge.string() +
                                        ": the file holds 1099511627776 bytes, more than the "
                                        "limit of 33554432 bytes");
}

// The listing leaves in pieces of whole lines as the message's items are
// listed, never as one text: a message of 150,000 items reaches the sink in
// many pieces of about 64 KiB, which join to the same bytes.
TEST(Wis2Dump, TheListingIsWrittenAsItIsFormed) {
  sl_testing::TempDir tmp;
  const fs::path file = tmp / "flags.bufr";
  sl_testing::spit(file, sl_testing::bufr::hostile_flags_message(1000, 150));
  sl_wis2::Options options;
  options.payloads = {file.string(), file.string()};
  std::vector<std::size_t> sizes;
  std::string joined;
  auto done = sl_wis2::cmd_dump(options, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    EXPECT_EQ(piece.back(), '\n');
    joined += piece;
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(joined, dump({file.string(), file.string()}));
  EXPECT_EQ(listing_lines(joined).size(), 2 * (1 + 1000 * 152));
  EXPECT_GT(sizes.size(), 50u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), sl_obs::wis2::kListingPiece + 4096);
}

TEST(Wis2Dump, RealBinaryPrintsTheListingOrOneErrorLine) {
  const std::string bin = sl_testing::program("sl-obs/bin/wis2/sl_wis2").string();
  const std::string syno = sample("bufr/syno_1.bufr");
  const std::string temp = sample("bufr/IUSK73_AMMC_182300.bufr");
  sl_testing::RunResult ok =
      sl_testing::run({bin, "dump", "--payloads", syno + ", " + temp, "--payloads", syno});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, dump({syno, temp, syno}));

  sl_testing::TempDir tmp;
  const std::string missing = (tmp / "none.bufr").string();
  sl_testing::RunResult bad = sl_testing::run({bin, "dump", "--payloads", syno + "," + missing});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "sl_wis2: cannot read " + missing + ": No such file or directory (os error 2)\n");
}

}  // namespace
