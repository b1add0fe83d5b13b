// The start-up words, option errors and exit statuses of the real sl_wis2,
// from the case folders; the option record in-process.

#include <gtest/gtest.h>

#include "commands.hpp"
#include "sl_testing/case_folders.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(SL_WIS2_TEST_DIR) / "cases";
const std::string kDefaultBroker = std::string(SL_WIS2_BROKER_HOST) + ":8883";

std::string usage() {
  return sl_testing::replaced(sl_testing::slurp(kCases / "usage.txt"), "{broker}", kDefaultBroker);
}

TEST(Wis2Cases, EachFolderRunsAsStated) {
  const std::size_t ran = sl_testing::run_case_folders(
      kCases, sl_testing::program("sl-obs/bin/wis2/sl_wis2"), {{"{usage}", usage()}});
  EXPECT_GE(ran, 25u);
}

TEST(Wis2Usage, TheTextIsBuiltFromTheDefaultBroker) {
  const std::string text = sl_wis2::usage_text(kDefaultBroker);
  EXPECT_EQ(text, usage());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
  EXPECT_NE(sl_wis2::usage_text("broker.test:8883").find("default broker.test:8883 (MQTT"),
            std::string::npos);
}

sl_wis2::Options parsed(std::vector<std::string> args) {
  auto options = sl_wis2::Options::parse(args, "USAGE");
  EXPECT_TRUE(options) << options.error().message;
  return options ? *options : sl_wis2::Options{};
}

TEST(Wis2Options, ValuesRepeatsAndDefaults) {
  const sl_wis2::Options none = parsed({});
  EXPECT_FALSE(none.broker || none.topics || none.out || none.seconds || none.max_downloads ||
               none.archive || none.start || none.end);
  EXPECT_FALSE(none.no_download);
  EXPECT_TRUE(none.payloads.empty());
  EXPECT_EQ(
      none.filters(),
      (std::vector<std::string>{"cache/a/wis2/+/data/core/weather/surface-based-observations/#"}));

  const sl_wis2::Options o = parsed({"--topics",
                                     "a",
                                     "--topics",
                                     "a, b",
                                     "--payloads",
                                     "x,y",
                                     "--payloads",
                                     "z",
                                     "--payloads",
                                     "",
                                     "--seconds",
                                     "+30",
                                     "--max-downloads",
                                     "0",
                                     "--no-download",
                                     "--out",
                                     "--seconds",
                                     "--broker",
                                     "h:1",
                                     "--broker",
                                     "a:b:8883",
                                     "--archive",
                                     "d",
                                     "--start",
                                     " T1",
                                     "--end",
                                     "T2"});
  EXPECT_EQ(o.topics, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.filters(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.payloads, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(o.seconds, 30u);
  EXPECT_EQ(o.max_downloads, 0u);
  EXPECT_TRUE(o.no_download);
  EXPECT_EQ(o.out, "--seconds");
  EXPECT_EQ(o.broker, "a:b:8883");
  EXPECT_EQ(o.archive, "d");
  EXPECT_EQ(o.start, " T1");
  EXPECT_EQ(o.end, "T2");

  EXPECT_EQ(parsed({"--seconds", "18446744073709551615"}).seconds, 18446744073709551615u);
}

TEST(Wis2Options, UnknownOptionCarriesTheUsage) {
  const std::vector<std::string> args{"--seconds", "1", "--Seconds", "2"};
  auto options = sl_wis2::Options::parse(args, "USAGE\n");
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message, "unknown option \"--Seconds\"\n\nUSAGE\n");
}

}  // namespace
