// The inventory walk, its attribute rules and datatype texts, over files
// written with the HDF5 builder; h5ls lists the same files as an oracle.

#include "sl_atms/inventory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "atms_fixture.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/hdf5_builder.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace h5 = sl_testing::hdf5;

namespace {

using atms_test::kStamp;

// The expectation does not stop the test, so a failed inventory returns a null Json for the caller
// to compare instead of reading a value that is not there.
sl_atms::Json inventory_json(const fs::path& path) {
  sl_atms::Result<sl_atms::Inventory> record = sl_atms::inventory(path.string(), kStamp);
  EXPECT_TRUE(record) << record.error().message;
  return record ? record->to_json() : sl_atms::Json();
}

// Success gives the text "no failure", so a test that expects an error fails on the comparison.
std::string failure_of(const fs::path& path) {
  sl_atms::Result<sl_atms::Inventory> record = sl_atms::inventory(path.string(), kStamp);
  return record ? std::string("no failure") : record.error().message;
}

// Keeps the order of the list, which the walk order test relies on.
std::vector<std::string> paths_of(const sl_atms::Json& list) {
  std::vector<std::string> paths;
  for (const auto& entry : list) paths.push_back(entry["path"]);
  return paths;
}

// Every attribute class on the root group of one file.
void write_every_attribute_kind(const fs::path& path) {
  h5::Id file = h5::create_file(path);
  h5::add_number_attribute<std::int8_t>(file, "i8_scalar", H5T_STD_I8LE, {7}, true);
  h5::add_number_attribute<std::uint16_t>(file, "u16_pair", H5T_STD_U16BE, {1, 2});
  // One element in a one-dimensional space, not a scalar; it is still written as a bare number,
  // not as a list of one.
  h5::add_number_attribute<std::int32_t>(file, "i32_one", H5T_STD_I32LE, {-5});
  // The largest 64-bit value has no exact double, so it comes out rounded as
  // 1.8446744073709552e19.
  h5::add_number_attribute<std::uint64_t>(file, "u64_max", H5T_STD_U64LE,
                                          {std::numeric_limits<std::uint64_t>::max()}, true);
  // No elements at all, which gives an empty list; the null dataspace further down gives the same.
  h5::add_number_attribute<std::int64_t>(file, "i64_empty", H5T_STD_I64LE, {});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  h5::add_number_attribute<float>(file, "f32_nan", H5T_IEEE_F32LE, {nan}, true);
  // The float nearest to 0.1 is widened to double before it is written, hence 0.10000000149011612
  // in the expected text.
  h5::add_number_attribute<float>(file, "f32_tenth", H5T_IEEE_F32LE, {0.1f}, true);
  h5::add_number_attribute<double>(file, "f64_pair", H5T_IEEE_F64BE, {1.5, std::nan("")});
  h5::add_attribute(file, "f64_null_space", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, nullptr, true);
  {
    h5::Id int24(H5Tcopy(H5T_STD_I32LE));
    // Leaves an integer of three bytes, a width with no native C++ type; the inventory writes a
    // marker in place of its value.
    H5Tset_size(int24, 3);
    const std::int32_t v = 5;
    h5::add_attribute(file, "i24", int24, H5T_NATIVE_INT32, {}, &v);
    h5::Id half(H5Tcopy(H5T_IEEE_F32LE));
    // Builds a 16-bit float: sign at bit 15, 5 exponent bits from bit 10, 10 mantissa bits from
    // bit 0. The fields are set before the size shrinks, because the 32-bit layout would not fit
    // into two bytes.
    H5Tset_fields(half, 15, 10, 5, 0, 10);
    H5Tset_size(half, 2);
    H5Tset_ebias(half, 15);
    const float one = 1.0f;
    h5::add_attribute(file, "f16", half, H5T_NATIVE_FLOAT, {}, &one);
  }
  h5::add_text_attribute(file, "text_one", {"hello"}, false, true);
  h5::add_text_attribute(file, "text_two", {"a", "bc"});
  h5::add_text_attribute(file, "text_none", {});
  h5::add_text_attribute(file, "text_varlen", {"vλ"}, true, true);
  // The empty second string must stay in the list as "", not be dropped.
  h5::add_text_attribute(file, "text_varlen_two", {"x", ""}, true);
  {
    struct Three {
      std::int32_t a;
      float b;
      double c;
    } three{1, 2, 3};
    // File and memory share this one native type, so the offsets come from the struct itself. The
    // inventory shows just the number of members.
    h5::Id compound(H5Tcreate(H5T_COMPOUND, sizeof three));
    H5Tinsert(compound, "a", HOFFSET(Three, a), H5T_NATIVE_INT32);
    H5Tinsert(compound, "b", HOFFSET(Three, b), H5T_NATIVE_FLOAT);
    H5Tinsert(compound, "c", HOFFSET(Three, c), H5T_NATIVE_DOUBLE);
    h5::add_attribute(file, "compound", compound, compound, {}, &three);
    const hsize_t dims[2] = {2, 3};
    h5::Id array(H5Tarray_create2(H5T_IEEE_F32LE, 2, dims));
    // The array needs a memory type of its own with the same dimensions, since its elements are
    // native floats there.
    h5::Id mem_array(H5Tarray_create2(H5T_NATIVE_FLOAT, 2, dims));
    const float cells[6] = {1, 2, 3, 4, 5, 6};
    h5::add_attribute(file, "array", array, mem_array, {}, cells);
    h5::Id enumeration(H5Tenum_create(H5T_STD_I8LE));
    const std::int8_t red = 0;
    H5Tenum_insert(enumeration, "red", &red);
    h5::add_attribute(file, "enum", enumeration, enumeration, {}, &red);
    h5::Id varlen(H5Tvlen_create(H5T_STD_U8LE));
    // No value is passed here or for the three attributes below, as the expected texts are made
    // from the datatype alone.
    h5::add_attribute(file, "varlen", varlen, varlen, {}, nullptr);
    h5::Id opaque(H5Tcreate(H5T_OPAQUE, 16));
    H5Tset_tag(opaque, "sixteen bytes");
    h5::add_attribute(file, "opaque", opaque, opaque, {}, nullptr);
    h5::add_attribute(file, "reference", H5T_STD_REF_OBJ, H5T_STD_REF_OBJ, {}, nullptr);
    h5::add_attribute(file, "bitfield", H5T_STD_B8LE, H5T_NATIVE_B8, {}, nullptr);
  }
  // A scalar dataset has no dimensions, so its shape is an empty list.
  h5::add_dataset(file, "scalar", H5T_STD_I16LE, H5T_NATIVE_INT16, {}, nullptr);
  file.close();
}

TEST(Inventory, EveryAttributeKindAsWholeJson) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "kinds.h5";
  write_every_attribute_kind(path);
  sl_atms::Json expected = sl_atms::Json::parse(R"({
  "schema": "nimbo-sl-atms-inventory-v1",
  "metadata": {"tool": "sl_atms", "source_rev": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  "file": "FILE",
  "sha256": "DIGEST",
  "user_block_bytes": 0,
  "groups": [{"path": "/", "attributes": {
    "array": "<array[2, 3]<float32>>",
    "bitfield": "<bitfield8>",
    "compound": "<compound[3]>",
    "enum": "<enum<int8>>",
    "f16": "<float16>",
    "f32_nan": null,
    "f32_tenth": 0.10000000149011612,
    "f64_null_space": [],
    "f64_pair": [1.5, null],
    "i24": "<unreadable integer>",
    "i32_one": -5.0,
    "i64_empty": [],
    "i8_scalar": 7.0,
    "opaque": "<opaque[16]>",
    "reference": "<reference>",
    "text_none": [],
    "text_one": "hello",
    "text_two": ["a", "bc"],
    "text_varlen": "vλ",
    "text_varlen_two": ["x", ""],
    "u16_pair": [1.0, 2.0],
    "u64_max": 1.8446744073709552e19,
    "varlen": "<varlen<uint8>>"
  }}],
  "datasets": [{"path": "/scalar", "shape": [], "dtype": "int16", "attributes": {}}]
})");
  // The path and the digest change with each run, so the placeholders in the expected text are
  // filled in here.
  expected["file"] = path.string();
  expected["sha256"] = sl_nexrad::s3::hex_sha256(sl_testing::slurp(path));
  const sl_atms::Json actual = inventory_json(path);
  EXPECT_EQ(actual, expected) << sl_atms::pretty(actual);
  // Integers are written as floating-point numbers.
  EXPECT_NE(sl_atms::pretty(actual).find("\"i8_scalar\": 7.0"), std::string::npos);
}

// The tree used for the order and oracle tests: groups a, b under the
// root, c under a, datasets at every level, and links that are not members.
void write_tree(const fs::path& path) {
  h5::Id file = h5::create_file(path);
  h5::add_values<double>(file, "d", H5T_IEEE_F64LE, {2}, {1, 2});
  h5::Id a = h5::add_group(file, "a");
  h5::Id b = h5::add_group(file, "b");
  h5::Id c = h5::add_group(a, "c");
  h5::add_values<std::int16_t>(a, "e", H5T_STD_I16BE, {2, 3}, {1, 2, 3, 4, 5, 6});
  // Created after "e" but expected before it, which shows that members are listed by name and not
  // by creation.
  h5::add_values<std::int16_t>(a, "big", H5T_STD_I16LE, {1, 2}, {1, 2},
                               h5::chunked({1, 2}, false, 4));
  h5::add_values<float>(c, "f", H5T_IEEE_F32LE, {1}, {1});
  h5::add_values<std::uint8_t>(b, "g", H5T_STD_U8LE, {4}, {1, 2, 3, 4});
  h5::add_soft_link(file, "/a", "soft_to_a");
  // The order test creates no other.h5, so a walk that followed this link would have nothing to
  // open.
  h5::add_external_link(file, "other.h5", "/x", "external");
  h5::add_user_link(file, "user_defined");
  file.close();
}

TEST(Inventory, WalkOrderIsPreOrderWithDatasetsBeforeSubgroups) {
  sl_testing::TempDir dir;
  write_tree(dir / "tree.h5");
  const sl_atms::Json record = inventory_json(dir / "tree.h5");
  // Group /a/c comes before /b because a group's whole subtree is finished before its next sibling
  // starts.
  EXPECT_EQ(paths_of(record["groups"]), (std::vector<std::string>{"/", "/a", "/a/c", "/b"}));
  // The datasets directly in a group come before those of its subgroups: /a/e precedes /a/c/f
  // although "c" sorts before "e".
  EXPECT_EQ(paths_of(record["datasets"]),
            (std::vector<std::string>{"/d", "/a/big", "/a/e", "/a/c/f", "/b/g"}));
  EXPECT_EQ(record["datasets"][2]["shape"], sl_atms::Json::parse("[2, 3]"));
  // Entry 2 is /a/e, stored big-endian; the datatype text gives the width and sign but not the
  // byte order.
  EXPECT_EQ(record["datasets"][2]["dtype"], "int16");
  EXPECT_EQ(record["datasets"][4]["dtype"], "uint8");
}

// h5ls -r lists groups and datasets by path; soft, external and
// user-defined links appear there under their own kinds.
TEST(Inventory, ListsMatchH5ls) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "tree.h5";
  write_tree(path);
  // The external link names a real file: it must not be opened.
  {
    h5::Id other = h5::create_file(dir / "other.h5");
    h5::add_group(other, "x");
  }
  const sl_testing::RunResult ls = sl_testing::run({"/usr/bin/h5ls", "-r", path.string()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::vector<std::string> groups, datasets;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    // A line starts with the path and the kind, and the names in this tree hold no spaces, so two
    // words are enough. Links have other kinds and fall through.
    std::istringstream words(line);
    std::string name, kind;
    words >> name >> kind;
    if (kind == "Group") groups.push_back(name);
    if (kind == "Dataset") datasets.push_back(name);
  }
  const sl_atms::Json record = inventory_json(path);
  // h5ls lists in an order of its own, so both sides are sorted and just the membership is
  // compared. The argument is a copy, which leaves the caller's list as it was.
  auto sorted = [](std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  };
  EXPECT_EQ(sorted(paths_of(record["groups"])), sorted(groups));
  EXPECT_EQ(sorted(paths_of(record["datasets"])), sorted(datasets));
}

TEST(Inventory, HardLinksAreFollowedOnceAndCyclesEnd) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "cycle.h5";
  {
    h5::Id file = h5::create_file(path);
    h5::Id a = h5::add_group(file, "a");
    h5::add_values<float>(a, "x", H5T_IEEE_F32LE, {1}, {1});
    // A cycle back to the root, a group inside itself, a second name for the group and a second
    // name for the dataset. Without a record of visited objects the first two would never end.
    h5::add_hard_link(file, "/", "/a/root_again");
    h5::add_hard_link(file, "/a", "/a/self");
    h5::add_hard_link(file, "/a", "/z_second_name");
    h5::add_hard_link(file, "/a/x", "/x_again");
  }
  const sl_atms::Json record = inventory_json(path);
  EXPECT_EQ(paths_of(record["groups"]), (std::vector<std::string>{"/", "/a"}));
  // An object is listed under the first name the walk meets. The root's datasets come before the
  // members of /a, so the dataset appears as /x_again; the group is met as /a before
  // /z_second_name.
  EXPECT_EQ(paths_of(record["datasets"]), (std::vector<std::string>{"/x_again", "/a/x"}));
}

TEST(Inventory, NestingHasALimit) {
  sl_testing::TempDir dir;
  auto nested = [&](const fs::path& path, int depth) {
    h5::Id file = h5::create_file(path);
    // Keeps each group open while the next is made inside it; "at" is a bare handle that owns
    // nothing and would be stale once its group closed.
    std::vector<h5::Id> chain;
    hid_t at = file;
    for (int i = 0; i < depth; ++i) {
      chain.push_back(h5::add_group(at, "g"));
      at = chain.back();
    }
  };
  nested(dir / "deep1000.h5", 1000);
  nested(dir / "deep1001.h5", 1001);
  // 1000 nested groups and the root make 1001 entries.
  EXPECT_EQ(inventory_json(dir / "deep1000.h5")["groups"].size(), 1001u);
  std::string deepest;
  for (int i = 0; i < 1001; ++i) deepest += "/g";
  // The failure names the group at depth 1001, the first one past the limit, by its full path.
  EXPECT_EQ(failure_of(dir / "deep1001.h5"), (dir / "deep1001.h5").string() + ": " + deepest +
                                                 ": members: nesting deeper than 1000 groups");
}

TEST(Inventory, DamagedStructures) {
  sl_testing::TempDir dir;
  // The root group's member B-tree: the members of / cannot be resolved.
  const fs::path tree = dir / "tree_damaged.h5";
  {
    h5::Id file = h5::create_file(tree);
    h5::add_group(file, "a");
  }
  // The file has been closed by the end of the block above, so the overwrite works on finished
  // bytes; the assertion makes sure that it took place.
  ASSERT_TRUE(h5::overwrite_signature(tree, "TREE", "XXXX"));
  const std::string message = failure_of(tree);
  // The rest of the message is the reader's own text, so the start alone is compared.
  EXPECT_EQ(message.rfind(tree.string() + ": /: members: ", 0), 0u) << message;

  // The fractal heap of a group's dense attributes: the group is still
  // listed, its map holding only the reader's complaint.
  const fs::path heap = dir / "heap_damaged.h5";
  {
    h5::Id file = h5::create_file(heap, {0, true});
    h5::Id group = h5::add_group(file, "dense", true);
    h5::add_number_attribute<double>(group, "one", H5T_IEEE_F64LE, {1}, true);
    h5::add_values<float>(group, "x", H5T_IEEE_F32LE, {1}, {1});
  }
  // Read once before the damage, to show that the attribute was there and readable; its loss
  // afterwards then comes from the overwritten heap.
  EXPECT_EQ(inventory_json(heap)["groups"][1]["attributes"]["one"], 1.0);
  ASSERT_TRUE(h5::overwrite_signature(heap, "FRHP", "XXXX"));
  const sl_atms::Json record = inventory_json(heap);
  ASSERT_EQ(paths_of(record["groups"]), (std::vector<std::string>{"/", "/dense"}));
  const sl_atms::Json& attributes = record["groups"][1]["attributes"];
  ASSERT_EQ(attributes.size(), 1u) << attributes;
  EXPECT_TRUE(attributes["<attributes unreadable>"].is_string());
  // Damage to the attributes must not hide the group's members.
  EXPECT_EQ(paths_of(record["datasets"]), std::vector<std::string>{"/dense/x"});
}

TEST(Inventory, HugeDeclaredDatasetIsListedUnread) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "huge.h5";
  {
    h5::Id file = h5::create_file(path);
    // Declares 2^40 scans of 96 by 22 two-byte values, about 4.6 petabytes, with no data written.
    // Reading or allocating it would fail, so the listing has to come from the shape and type
    // alone.
    h5::add_dataset(file, "bt", H5T_STD_U16LE, H5T_NATIVE_UINT16, {hsize_t{1} << 40, 96, 22},
                    nullptr, h5::chunked({1, 96, 22}));
  }
  // Shows that the chunked layout took up no space for the missing data.
  EXPECT_LT(fs::file_size(path), 8192u);
  const sl_atms::Json record = inventory_json(path);
  EXPECT_EQ(record["datasets"][0]["shape"], sl_atms::Json::parse("[1099511627776, 96, 22]"));
  EXPECT_EQ(record["datasets"][0]["dtype"], "uint16");
}

TEST(Inventory, UserBlockAndRootOnly) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "ub.h5";
  { h5::Id file = h5::create_file(path, {2048, false}); }
  const sl_atms::Json record = inventory_json(path);
  EXPECT_EQ(record["user_block_bytes"], 2048);
  EXPECT_EQ(paths_of(record["groups"]), std::vector<std::string>{"/"});
  // A file without datasets still has the key, with an empty list and not null.
  EXPECT_EQ(record["datasets"], sl_atms::Json::array());
  // The digest is over the whole file on disk, so the 2048 bytes of user block are part of it.
  EXPECT_EQ(record["sha256"], sl_nexrad::s3::hex_sha256(sl_testing::slurp(path)));
}

// One value stands alone, none or several make a list, and a value that is not finite becomes null
// in either form, as JSON has no text for it. The dump shows 1 written as 1.0.
TEST(Inventory, NumbersRule) {
  EXPECT_EQ(sl_atms::numbers({}), sl_atms::Json::array());
  EXPECT_EQ(sl_atms::numbers({2.5}), 2.5);
  EXPECT_TRUE(sl_atms::numbers({INFINITY}).is_null());
  EXPECT_EQ(sl_atms::numbers({1, NAN}).dump(), "[1.0,null]");
}

}  // namespace

namespace {

// Inputs the fuzzer found: a variable-length text attribute whose read
// fails (its buffer must match the attribute's own element count when the
// reader's allocations are reclaimed), and a global heap collection on
// which libhdf5 loops for ever (an object of index 0 and size 0).
TEST(Inventory, FuzzFoundFilesEndWithUnreadableTexts) {
  const fs::path data = fs::path(SL_ATMS_TEST_DIR) / "data";
  // For the looping file, coming back at all is part of the test.
  for (const char* name : {"unreadable-varlen-text.h5", "looping-global-heap.h5"}) {
    SCOPED_TRACE(name);
    (void)sl_atms::inventory((data / name).string(), kStamp);
    // The result above is dropped on purpose: the file may or may not give a record, but no
    // libhdf5 object may stay open in either case.
    EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
  }
  sl_atms::Result<sl_atms::Inventory> looping =
      sl_atms::inventory((data / "looping-global-heap.h5").string(), kStamp);
  ASSERT_TRUE(looping) << looping.error().message;
  // The heap is refused before libhdf5 reads the string from it, so the attribute gets a marker
  // and the rest of the record survives.
  EXPECT_EQ(looping->groups.at(1).attributes["t"], "<unreadable string>");
}

TEST(Inventory, GlobalHeapCheck) {
  // "GCOL", version 1, reserved, size 48; one object of index 1 and 5 bytes.
  std::vector<unsigned char> heap = {'G', 'C', 'O', 'L', 1,   0,   0,   0,   48,  0, 0, 0, 0, 0,
                                     0,   0,   1,   0,   1,   0,   0,   0,   0,   0, 5, 0, 0, 0,
                                     0,   0,   0,   0,   'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  // The bytes above number 40: a 16-byte collection header, a 16-byte object header and 5 bytes of
  // data padded to 8. The 8 zeros added here fill the declared size and are too few for another
  // object header.
  heap.resize(48, 0);
  EXPECT_TRUE(sl_atms::global_heaps_sound(heap));
  std::vector<unsigned char> looping = heap;
  looping[16] = 0;  // index 0 of size 5 is the free space; size 0 never advances
  looping[24] = 0;
  EXPECT_FALSE(sl_atms::global_heaps_sound(looping));
  std::vector<unsigned char> past_end = heap;
  past_end[24] = 200;  // larger than what is left of the collection
  // The object's data starts at byte 32, so 16 bytes are left in the collection against the 200 it
  // claims.
  EXPECT_FALSE(sl_atms::global_heaps_sound(past_end));
}

}  // namespace

namespace {

TEST(Inventory, InvalidUtf8NamesAreReplacedInJson) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "names.h5";
  {
    h5::Id file = h5::create_file(path);
    // The literal is split because a hex escape takes in each hex digit that follows, and "b" is
    // one.
    h5::Id group = h5::add_group(file,
                                 "a\xff"
                                 "b");
    h5::add_text_attribute(group, "t\xfe", {"v\xff"}, false, true);
  }
  sl_atms::Result<sl_atms::Inventory> record = sl_atms::inventory(path.string(), kStamp);
  ASSERT_TRUE(record) << record.error().message;
  // The record keeps the raw bytes of the name; they are replaced when the JSON is written.
  EXPECT_EQ(record->groups.at(1).path,
            "/a\xff"
            "b");
  const std::string text = sl_atms::pretty(record->to_json());
  // The bytes ef bf bd are the UTF-8 form of U+FFFD, the replacement character, standing here for
  // the single invalid byte.
  EXPECT_NE(text.find("\"/a\xef\xbf\xbd"
                      "b\""),
            std::string::npos)
      << text;
  // The attribute's name and its value are both replaced, not just the paths.
  EXPECT_NE(text.find("\"t\xef\xbf\xbd\": \"v\xef\xbf\xbd\""), std::string::npos) << text;
}

}  // namespace
