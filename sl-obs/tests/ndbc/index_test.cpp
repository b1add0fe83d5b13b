/*
 * Feeds small hand-written HTML pages to realtime2_names and checks which link targets come back
 * as file names, and that a page naming none gives an error instead of an empty list.
 */
#include "sl_obs/ndbc/index.hpp"

#include <gtest/gtest.h>

namespace ndbc = sl_obs::ndbc;

namespace {

TEST(NdbcIndex, KeepsDistinctPlatformFileNamesInByteOrder) {
  const std::string index =
      "<a href=\"41001.txt\">x</a><a href=\"41001.txt\"></a><a href=\"sub/41002.txt\"></a>"
      "<a href=\"41003.TXT\"></a><a href=\".txt\"></a><a href=\"a-b.txt\"></a>"
      "<a href=\"B1.txt\"></a><a HREF=\"C1.txt\"></a><a href='D1.txt'></a>"
      "<a href=\"b1.txt\"></a><a href=\"41004.spec\"></a>";
  auto names = ndbc::realtime2_names(index);
  // B1.txt comes before b1.txt because 'B' is byte 0x42 and 'b' is 0x62.
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"41001.txt", "B1.txt", "b1.txt"}));
}

TEST(NdbcIndex, AnUnclosedValueEndsTheScan) {
  // B1.txt lacks its closing quote, yet A1.txt, found before it, is still returned.
  auto names = ndbc::realtime2_names("<a href=\"A1.txt\"> <a href=\"B1.txt");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"A1.txt"});
}

TEST(NdbcIndex, NoPlatformFileIsAnError) {
  auto names = ndbc::realtime2_names("<html><a href=\"../\">up</a></html>");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message,
            "the realtime2 index names no platform file; the layout changed");
}

}  // namespace
