/*
 * Pins which part of a path last_component returns, through a table of paths and expected names,
 * and checks that the result points into the caller's own text and so must not outlive it.
 */
#include "sl_store/path_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace {

using sl_store::path_name::last_component;

struct Case {
  std::string_view path;
  // Empty when the path ends in ".." or has no name at all; trailing slashes and "." parts are
  // skipped first.
  std::optional<std::string_view> name;
};

TEST(LastComponent, EdgeCases) {
  constexpr std::array<Case, 18> kCases{{
      {"dir/file", "file"},
      {"file", "file"},
      {"/abs/dir/file.nc", "file.nc"},
      {"dir/file/", "file"},
      {"dir/file///", "file"},
      {"dir/file/.", "file"},
      {"dir/file/./", "file"},
      {"dir/./file", "file"},
      {"a//b", "b"},
      {"a/../b", "b"},
      {"dir/..", std::nullopt},
      {"..", std::nullopt},
      {"dir/../", std::nullopt},
      {".", std::nullopt},
      {"./.", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
  }};
  for (const Case& c : kCases) {
    EXPECT_EQ(last_component(c.path), c.name) << '"' << c.path << '"';
  }
}

TEST(LastComponent, IsAViewIntoThePath) {
  constexpr std::string_view path = "bucket/key/OR_x.nc/";
  const std::optional<std::string_view> name = last_component(path);
  ASSERT_TRUE(name);
  // "bucket/" takes 7 characters and "key/" 4, so the name starts at 11.
  EXPECT_EQ(name->data(), path.data() + 11);
}

}  // namespace
