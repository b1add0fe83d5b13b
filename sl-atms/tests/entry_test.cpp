// The start-up words, argument checks and exit statuses of the real
// sl_atms, from the case folders, and the output checks of inventory.

#include "sl_atms/entry.hpp"

#include <gtest/gtest.h>

#include "atms_fixture.hpp"
#include "sl_testing/case_folders.hpp"
#include "sl_testing/hdf5_builder.hpp"
#include "sl_testing/reader_layout.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace h5 = sl_testing::hdf5;

namespace {

const fs::path kCases = fs::path(SL_ATMS_TEST_DIR) / "cases";
using atms_test::kProgram;
using atms_test::kReader;

TEST(AtmsCases, EachFolderRunsAsStated) {
  const std::size_t ran = sl_testing::run_case_folders(
      kCases, kProgram,
      {{"{usage}", std::string(sl_atms::kUsage)}, {"{abi}", std::string(sl_atms::kAbi)}});
  EXPECT_GE(ran, 11u);
}

fs::path small_file(const sl_testing::TempDir& dir) {
  const fs::path path = dir / "small.h5";
  h5::Id file = h5::create_file(path);
  h5::add_number_attribute<std::int32_t>(file, "answer", H5T_STD_I32LE, {42}, true);
  file.close();
  return path;
}

TEST(AtmsEntry, InventoryPrintsPrettyJsonAndOneLineFeed) {
  sl_testing::TempDir dir;
  const fs::path path = small_file(dir);
  const sl_testing::RunResult r =
      sl_testing::run({kProgram.string(), "inventory", path.string(), "more"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), 3u);
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  const nlohmann::json record = nlohmann::json::parse(r.out);
  EXPECT_EQ(record["metadata"]["tool"], "sl_atms");
  EXPECT_EQ(record["metadata"]["source_rev"].get<std::string>().size(), 40u);
  EXPECT_EQ(record["file"], path.string());
}

// The contained reader in the install layout: sl_atms in bin/ finds it in
// the helper folder, names where it looked when it is missing, and refuses
// one of another build (its marker names another revision) before it runs.
TEST(AtmsReader, FoundInTheInstallLayoutOfItsOwnBuildAlone) {
  sl_testing::TempDir dir;
  const fs::path input = small_file(dir);
  const sl_testing::InstalledProgram laid = sl_testing::install_without_reader(
      dir.path(), kProgram, SL_HELPER_FROM_BIN, "sl_atms_reader");
  const sl_testing::RunResult own = sl_testing::run_without_then_with_its_reader(
      laid, kReader, {laid.program.string(), "inventory", input.string()}, "sl_atms", 2);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(nlohmann::json::parse(own.out)["file"], input.string());
}

TEST(AtmsEntry, InventoryToAFullDeviceFailsWithTheSystemText) {
  sl_testing::TempDir dir;
  const fs::path path = small_file(dir);
  const sl_testing::RunResult r =
      sl_testing::run({"/bin/sh", "-c", "exec \"$0\" inventory \"$1\" >/dev/full",
                       kProgram.string(), path.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "sl_atms: standard output: No space left on device (os error 28)\n");
}

TEST(AtmsEntry, RunInProcessGivesUsageAbiAndFailures) {
  const sl_atms::ToolStamp stamp{"sl_atms", std::string(40, '0')};
  const std::vector<std::string> none;
  EXPECT_EQ(sl_atms::run(none, stamp, {}).out, sl_atms::kUsage);
  const sl_atms::Outcome unknown = sl_atms::run(std::vector<std::string>{"thing"}, stamp, {});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.message, "unknown command thing\n" + std::string(sl_atms::kUsage));
}

}  // namespace
