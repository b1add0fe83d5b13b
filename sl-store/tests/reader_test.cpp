#include "sl_store/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace reader = sl_store::reader;

namespace {

const std::string kOurs(40, 'a');
const std::string kMarker = "NIMBO_BRIDGE_SOURCE_REV=";

// The build marker is found wherever it lies in the reader, a read piece's
// end included; the first one followed by a whole revision counts.
TEST(Reader, CheckBuildReadsTheFirstWholeMarker) {
  sl_testing::TempDir dir;
  const std::size_t piece = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::string bytes;
    std::string theirs;  // empty: accepted; "-": no marker
  };
  const Case cases[] = {
      {"at the front", kMarker + kOurs + "tail", ""},
      {"across the first piece's end", std::string(piece - 30, 'x') + kMarker + kOurs, ""},
      {"revision across the end", std::string(piece - 50, 'x') + kMarker + kOurs + "x", ""},
      {"a prefix without a revision first", kMarker + "zz" + kMarker + kOurs, ""},
      {"another build", std::string(3 * piece, 'y') + kMarker + std::string(40, 'b'),
       std::string(40, 'b')},
      {"upper-case digits are no revision", kMarker + std::string(40, 'A'), "-"},
      {"a cut-off revision", kMarker + std::string(39, 'a'), "-"},
      {"none", "no marker here", "-"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path path = dir / ("reader" + std::to_string(i++));
    sl_testing::spit(path, c.bytes);
    const auto checked = reader::check_build(path, kOurs);
    if (c.theirs.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else if (c.theirs == "-") {
      EXPECT_EQ(checked.error(), path.string() + ": the contained reader carries no build marker")
          << c.what;
    } else {
      EXPECT_EQ(checked.error(), path.string() +
                                     ": the contained reader is of another build (revision " +
                                     c.theirs + ", this program's " + kOurs + ")")
          << c.what;
    }
  }
  EXPECT_EQ(reader::check_build(dir / "none", kOurs).error(),
            (dir / "none").string() +
                ": cannot start the contained reader: No such file or directory (os error 2)");
}

// A reader beside the program is taken; otherwise the one of the helper
// folder, named even when it is missing, so a failure says where it looked.
TEST(Reader, LocateTakesTheOneBesideElseTheHelperFolder) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto beside = reader::locate(self.filename().string(), "../libexec/x");
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(*beside, self);
  const auto installed = reader::locate("no_such_reader", "../libexec/x");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (self.parent_path().parent_path() / "libexec/x/no_such_reader"));
}

}  // namespace
