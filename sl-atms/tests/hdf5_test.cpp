// Opening HDF5 files from memory behind a user block, and file digests.

#include "sl_atms/hdf5.hpp"

#include <gtest/gtest.h>

#include "sl_nexrad/digest.hpp"
#include "sl_testing/case_folders.hpp"
#include "sl_testing/hdf5_builder.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace h5 = sl_testing::hdf5;

namespace {

// Returns the file's bytes and also leaves plain.h5 in the directory, where the h5jam run needs
// it.
std::string plain_file(const sl_testing::TempDir& dir) {
  const fs::path path = dir / "plain.h5";
  h5::Id file = h5::create_file(path);
  h5::add_values<float>(file, "x", H5T_IEEE_F32LE, {3}, {1.5f, 2.5f, 3.5f});
  // Closing comes before reading the bytes back, since libhdf5 may hold unwritten data until then.
  file.close();
  return sl_testing::slurp(path);
}

// The opening's outcome for one file: the user block or the message with
// the directory taken out.
std::string outcome(const fs::path& path, const sl_testing::TempDir& dir) {
  sl_atms::Result<sl_atms::OpenedHdf5> opened = sl_atms::open_hdf5(path.string());
  if (opened) return "user block " + std::to_string(opened->user_block);
  return sl_testing::replaced(opened.error().message, dir.path().string() + "/", "");
}

// The format allows the signature at offset 0, 512, 1024 and further doublings, so a search at
// other offsets would accept files it should refuse.
TEST(OpenHdf5, FindsTheSignatureOnlyWhereTheFormatAllowsIt) {
  sl_testing::TempDir dir;
  const std::string plain = plain_file(dir);
  // h5jam adds a user block as a user would; its size is rounded up to 512.
  sl_testing::spit(dir / "note.txt", "a note in front of the file\n");
  const sl_testing::RunResult jam =
      sl_testing::run({"/usr/bin/h5jam", "-i", (dir / "plain.h5").string(), "-u",
                       (dir / "note.txt").string(), "-o", (dir / "jammed.h5").string()});
  ASSERT_EQ(jam.exit_code, 0) << jam.err;
  { h5::Id file = h5::create_file(dir / "block1024.h5", {1024, false}); }
  // The length is given because the signature is a plain byte array with no terminating zero to
  // stop at.
  const std::string signature(reinterpret_cast<const char*>(sl_atms::kHdf5Signature), 8);
  struct Case {
    std::string name;
    std::string bytes;  // empty with `build` false: the file is not written
    // False for the files made above, which must not be overwritten, and for missing.h5, which
    // must not exist.
    bool write = true;
    std::string expected;
  };
  // Offset 768 is a multiple of 256 but no doubling of 512, so a whole file placed there is not
  // found. b515.h5 and b7.h5 end inside a signature at an allowed offset, so the search has to
  // check the remaining length before it compares.
  const std::vector<Case> cases = {
      {"at0.h5", plain, true, "user block 0"},
      {"jammed.h5", "", false, "user block 512"},
      {"block1024.h5", "", false, "user block 1024"},
      {"at768.h5", std::string(768, 'u') + plain, true, "at768.h5: no HDF5 signature found"},
      {"b515.h5", std::string(512, 'u') + signature.substr(0, 3), true,
       "b515.h5: no HDF5 signature found"},
      {"b7.h5", signature.substr(0, 7), true, "b7.h5: no HDF5 signature found"},
      {"empty.h5", "", true, "empty.h5: no HDF5 signature found"},
      {"missing.h5", "", false, "missing.h5: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    if (c.write) sl_testing::spit(dir / c.name, c.bytes);
    EXPECT_EQ(outcome(dir / c.name, dir), c.expected) << c.name;
  }
  // A signature with no superblock behind it reaches the reader, which refuses it.
  sl_testing::spit(dir / "bare.h5", signature + std::string(100, '\0'));
  const std::string bare = outcome(dir / "bare.h5", dir);
  EXPECT_EQ(bare.rfind("bare.h5: open: ", 0), 0u) << bare;
  // The prefix alone is not enough: a reason from the reader has to follow it.
  EXPECT_GT(bare.size(), std::string("bare.h5: open: ").size());
}

TEST(OpenHdf5, DigestCoversTheUserBlock) {
  sl_testing::TempDir dir;
  const std::string plain = plain_file(dir);
  // The 512 bytes in front stand at an allowed offset, so the opening accepts them as a user
  // block.
  const std::string jammed = std::string(512, 'u') + plain;
  sl_testing::spit(dir / "jammed.h5", jammed);
  sl_testing::spit(dir / "plain.h5", plain);
  // The digest comes from the bytes the opening read, in the same pass,
  // taken at once or aside on a thread of its own.
  const std::pair<const char*, const std::string*> files[] = {{"jammed.h5", &jammed},
                                                              {"plain.h5", &plain}};
  // Taken at once, the digest is in sha256; taken aside, sha256 stays empty and digest_aside
  // delivers it. Both ways must give the same text.
  for (const bool aside : {false, true}) {
    for (const auto& [name, bytes] : files) {
      sl_atms::Result<sl_atms::OpenedHdf5> opened =
          sl_atms::open_hdf5((dir / name).string(), aside);
      ASSERT_TRUE(opened) << opened.error().message;
      // Comparing the addresses tells which of the two files this round has opened.
      EXPECT_EQ(opened->user_block, bytes == &jammed ? 512u : 0u);
      const std::string digest = aside ? opened->digest_aside.get() : opened->sha256;
      EXPECT_EQ(digest, sl_nexrad::s3::hex_sha256(*bytes)) << name << " " << aside;
      EXPECT_EQ(opened->sha256.empty(), aside);
    }
    EXPECT_EQ(sl_atms::open_hdf5((dir / "none").string(), aside).error().message,
              (dir / "none").string() + ": No such file or directory (os error 2)");
  }
  // The two digests differ, so the checks above could not pass for jammed.h5 if the user block
  // were left out.
  EXPECT_NE(sl_nexrad::s3::hex_sha256(jammed), sl_nexrad::s3::hex_sha256(plain));
}

TEST(OpenHdf5, EveryImageIsItsOwnFile) {
  sl_testing::TempDir dir;
  const std::string plain = plain_file(dir);
  const std::string bytes = plain;
  auto first = sl_atms::open_hdf5_bytes(bytes, "first");
  auto second = sl_atms::open_hdf5_bytes(bytes, "second");
  ASSERT_TRUE(first && second);
  // Both images hold the same bytes, yet libhdf5 must not treat them as one open file.
  EXPECT_NE(first->file.id(), second->file.id());
  // Assigning an error destroys the first opened file and closes it; the read below shows that the
  // second is unaffected.
  first = sl_atms::Result<sl_atms::OpenedHdf5>(std::unexpected(sl_atms::Error{"closed"}));
  sl_atms::H5Id dataset(H5Dopen2(second->file.id(), "x", H5P_DEFAULT));
  ASSERT_TRUE(dataset.valid());
  float values[3] = {};
  EXPECT_GE(H5Dread(dataset.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
  EXPECT_EQ(values[2], 3.5f);
  // The dataset goes before its file, because an open dataset would still be counted below.
  dataset.reset();
  second = sl_atms::Result<sl_atms::OpenedHdf5>(std::unexpected(sl_atms::Error{"closed"}));
  // Counts open objects in the whole process, so a handle leaked by an earlier test in the same
  // run would show here too.
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
}

TEST(OpenHdf5, SignatureSearchStopsAtTheEnd) {
  // The signature fills the last 8 bytes exactly. Dropping one byte leaves 7 at offset 1024, which
  // must end the search without a match.
  std::vector<unsigned char> bytes(1024 + 8, 0);
  std::copy(std::begin(sl_atms::kHdf5Signature), std::end(sl_atms::kHdf5Signature),
            bytes.begin() + 1024);
  EXPECT_EQ(sl_atms::find_signature(bytes), 1024u);
  bytes.pop_back();
  EXPECT_EQ(sl_atms::find_signature(bytes), std::nullopt);
}

}  // namespace
