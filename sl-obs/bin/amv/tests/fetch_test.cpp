// list and fetch in-process against a loopback GOES store, and reading a
// saved fetch record back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/files.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using sl_amv_test::goes_key;
using sl_amv_test::window;

namespace {

// Product, year, day of the year and hour: both granules start their scan in hour 12 of day 001,
// inside the window the fixture asks for.
const std::string kFolder = "ABI-L2-DMWC/2024/001/12/";

// Every test starts with two granules in the loopback store and options that select both. The
// archive base supplies the store, the endpoints and the count of object downloads, so a test can
// tell a listing or a cache hit from a real transfer.
class Commands : public ::testing::Test, protected sl_amv_test::GoesArchive {
 protected:
  void SetUp() override {
    // The stamps are year, day of the year, hour, minute, second and tenth: 20240011210000 is
    // 2024, day 001, 12:10:00.0.
    a = goes_key(kFolder, "ABI-L2-DMWC-M6C07", "G19", "20240011210000", "20240011215000");
    b = goes_key(kFolder, "ABI-L2-DMWC-M6C14", "G19", "20240011220000", "20240011225000");
    // The later granule is stored first, so the expected order, a before b, cannot come from the
    // order of insertion.
    store.put("noaa-goes19", b, "bbbbbbb", "2024-01-01T12:25:30.000Z");
    // Modified 60.5 s after the scan end at 12:15:00, which is reported as 60: the fraction is
    // dropped. The other granule is 30 s behind its scan end.
    store.put("noaa-goes19", a, "aaaa", "2024-01-01T12:16:00.500Z");
    options = window("G19", "2024-01-01T12:00:00Z", "2024-01-01T12:30:00Z");
    // Given in lower case on purpose; the outputs are expected to name it ABI-L2-DMWC.
    options.product = "abi-l2-dmwc";
    // A directory that does not exist yet, so a test can prove that a refused command created
    // nothing.
    options.cache = (cache.path() / "c").string();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed fetch
  // is recorded and gives a null json.
  json fetch_json() {
    auto text = sl_amv::cmd_fetch(options, endpoints);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text ? json::parse(*text) : json();
  }

  // The cache repeats the store's layout: a fixed "satellite" folder, the bucket, then the whole
  // key with its folders.
  fs::path cached(const std::string& key) const {
    return cache.path() / "c" / "satellite" / "noaa-goes19" / key;
  }

  std::string a, b;
  sl_amv::Options options;
  sl_testing::TempDir cache;
};

// Runs in a fresh working directory and returns to the previous one.
class WorkingDirectory {
 public:
  // previous_ is initialised before the body runs, so it holds the old directory and not the new
  // one. The working directory belongs to the whole process, which is why it must be put back.
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

}  // namespace

TEST_F(Commands, ListReportsTheGranulesAndMovesNothing) {
  auto text = sl_amv::cmd_list(options, endpoints);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The whole text is compared, so member order, indentation and the final newline are part of
  // what is fixed here. The total is 4 + 7 = 11 bytes, and the overall latency is the larger of 60
  // and 30.
  EXPECT_EQ(*text, R"({
  "schema": "nimbo-obs.amv-list.v1",
  "status": "READY",
  "bucket": "noaa-goes19",
  "product": "ABI-L2-DMWC",
  "granules": 2,
  "total_bytes": 11,
  "latency_behind_real_time_s": 60,
  "latency_basis": "bucket LastModified minus the scan end in the filename",
  "files": [
    {
      "key": ")" + a + R"(",
      "bucket": "noaa-goes19",
      "satellite": "G19",
      "band": 7,
      "scan_start": "2024-01-01T12:10:00",
      "scan_end": "2024-01-01T12:15:00",
      "last_modified": "2024-01-01T12:16:00",
      "behind_scan_end_s": 60,
      "bytes": 4
    },
    {
      "key": ")" + b + R"(",
      "bucket": "noaa-goes19",
      "satellite": "G19",
      "band": 14,
      "scan_start": "2024-01-01T12:20:00",
      "scan_end": "2024-01-01T12:25:00",
      "last_modified": "2024-01-01T12:25:30",
      "behind_scan_end_s": 30,
      "bytes": 7
    }
  ]
}
)");
  // The sizes and times above must therefore come from the listing and the file names alone.
  EXPECT_EQ(object_gets(), 0u);
}

TEST_F(Commands, ListOfNothingIsEmpty) {
  // The store holds nothing for this satellite. The spelling also differs from the "G19" of the
  // fixture and still has to lead to the bucket noaa-goes16.
  options.satellite = "goes-16";
  auto text = sl_amv::cmd_list(options, endpoints);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"({
  "schema": "nimbo-obs.amv-list.v1",
  "status": "EMPTY",
  "bucket": "noaa-goes16",
  "product": "ABI-L2-DMWC",
  "granules": 0,
  "total_bytes": 0,
  "latency_behind_real_time_s": null,
  "latency_basis": "bucket LastModified minus the scan end in the filename",
  "files": []
}
)");
  // The same empty window is a good answer for list but an error for fetch.
  auto fetched = sl_amv::cmd_fetch(options, endpoints);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message,
            "no ABI-L2-DMWC granules for G16 in the window; GOES-16 publishes none after its 2025 "
            "replacement as GOES-East, so name --satellite G19 (East) or G18 (West)");
  // The refusal must come before the cache directory is made.
  EXPECT_FALSE(fs::exists(cache.path() / "c"));
}

// Fetches three times with one cache. The download count adds up over the runs: 2 after the first,
// still 2 after the second, which is served from the cache, and 4 after the third, which is told
// not to use it.
TEST_F(Commands, FetchCachesHashesAndReusesByDigest) {
  const json first = fetch_json();
  EXPECT_EQ(first["schema"], "nimbo-obs.amv-fetch.v1");
  EXPECT_EQ(first["status"], "READY");
  EXPECT_EQ(first["product"], "ABI-L2-DMWC");
  EXPECT_EQ(first["cache_dir"], sl_obs::absolute_uri(cache.path() / "c"));
  EXPECT_EQ(first["total_bytes"], 11);
  EXPECT_EQ(first["cache_hits"], 0);
  EXPECT_EQ(first["latency_behind_real_time_s"], 60);
  // The elapsed time differs from run to run, so only its type can be checked.
  EXPECT_TRUE(first["wall_s"].is_number());
  ASSERT_EQ(first["files"].size(), 2u);
  const std::vector<std::string> bodies = {"aaaa", "bbbbbbb"};
  const std::vector<std::string> keys = {a, b};
  for (std::size_t i = 0; i < 2; ++i) {
    const json& f = first["files"][i];
    EXPECT_EQ(f["key"], keys[i]);
    EXPECT_EQ(f["path"], sl_obs::absolute_uri(cached(keys[i])));
    EXPECT_EQ(sl_testing::slurp(cached(keys[i])), bodies[i]);
    EXPECT_EQ(f["sha256"], sl_nexrad::s3::hex_sha256(bodies[i]));
    EXPECT_EQ(f["cache_hit"], false);
    // 19 characters is the length of 2024-01-01T12:16:00, a time without fraction or zone.
    EXPECT_EQ(f["fetched_at"].get<std::string>().size(), 19u);
    // Only the set of members is checked. nlohmann::json keeps an object's members sorted by name,
    // so the printed order is lost in parsing and both lists are sorted before they are compared.
    const std::vector<std::string> order = {
        "key",      "bucket",        "satellite",         "band",  "scan_start",
        "scan_end", "last_modified", "behind_scan_end_s", "bytes", "path",
        "sha256",   "cache_hit",     "fetched_at"};
    std::vector<std::string> got;
    for (const auto& [k, v] : f.items()) got.push_back(k);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = order;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(object_gets(), 2u);

  const json second = fetch_json();
  EXPECT_EQ(second["cache_hits"], 2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second["files"][i]["sha256"], first["files"][i]["sha256"]);
    EXPECT_EQ(second["files"][i]["cache_hit"], true);
  }
  EXPECT_EQ(object_gets(), 2u);

  options.no_cache = true;
  const json third = fetch_json();
  EXPECT_EQ(third["cache_hits"], 0);
  EXPECT_EQ(object_gets(), 4u);
}

TEST_F(Commands, AFailingDownloadKeepsEarlierFilesAndPrintsNothing) {
  // Fills the cache with whole files first, so that the failing run has something it could damage.
  ASSERT_TRUE(sl_amv::cmd_fetch(options, endpoints).has_value());
  // The body is 5 bytes while the listing still says 7, which is the mismatch the message below
  // reports.
  store.answer_object("noaa-goes19", b, sl_testing::StoreAnswer{200, "short", {}});
  // Without this the second run would be served from the cache and never meet the short answer.
  options.no_cache = true;
  auto second = sl_amv::cmd_fetch(options, endpoints);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "downloaded byte count mismatch for " + b + ": expected 7, got 5");
  EXPECT_EQ(sl_testing::slurp(cached(a)), "aaaa");
  // The old content must survive, so a short body may not take the place of the cached file.
  EXPECT_EQ(sl_testing::slurp(cached(b)), "bbbbbbb");
}

// The listing names a good key first and a refused one second. No object may be fetched even for
// the good one, so the keys have to be checked before the first download starts.
TEST_F(Commands, ARefusedKeyEndsFetchBeforeAnyDownload) {
  store.script_listing([&](const sl_testing::ListQuery&) -> std::optional<sl_testing::StoreAnswer> {
    // The file name itself is well formed and inside the window; only the '..' segment in front of
    // it gives a reason to refuse the key.
    const std::string bad =
        kFolder +
        "x/../OR_ABI-L2-DMWC-M6C14_G19_s20240011205000_e20240011206000_c20240011206000.nc";
    std::string body = "<Contents><Key>" + a + "</Key><Size>4</Size></Contents><Contents><Key>" +
                       bad + "</Key><Size>1</Size></Contents>";
    return sl_testing::StoreAnswer{200, body, {{"Content-Type", "application/xml"}}};
  });
  auto fetched = sl_amv::cmd_fetch(options, endpoints);
  ASSERT_FALSE(fetched.has_value());
  // The listing's key guard refuses it, before the cache would.
  EXPECT_NE(fetched.error().message.find(
                "which carries a '..' path segment, which walks back out of the cache directory"),
            std::string::npos)
      << fetched.error().message;
  EXPECT_EQ(object_gets(), 0u);
  EXPECT_FALSE(fs::exists(cache.path() / "c"));
}

TEST_F(Commands, TheDefaultCacheLiesBelowTheWorkingDirectory) {
  sl_testing::TempDir work;
  options.cache.reset();
  // Declared after `work`, so it is destroyed first and the process has left the directory before
  // that is removed.
  WorkingDirectory in(work.path());
  const json record = fetch_json();
  EXPECT_EQ(record["cache_dir"], sl_obs::absolute_uri(work.path() / ".sl-amv-cache"));
  EXPECT_TRUE(fs::is_regular_file(work.path() / ".sl-amv-cache" / "satellite" / "noaa-goes19" / a));
}

TEST_F(Commands, AFetchRecordReadsBack) {
  auto text = sl_amv::cmd_fetch(options, endpoints);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const fs::path saved = cache.path() / "fetch.json";
  sl_testing::spit(saved, *text);
  auto record = sl_amv::read_fetch_record(saved);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->files.size(), 2u);
  EXPECT_EQ(record->files[0].granule.key, a);
  EXPECT_EQ(record->files[1].granule.band, 14);
  EXPECT_EQ(record->files[1].granule.behind_scan_end_s, 30);
  EXPECT_EQ(record->latency_behind_real_time_s, 60);
  // Reading and writing again must give the same text to the byte, so no member may be lost,
  // reordered or printed differently on the way.
  EXPECT_EQ(sl_obs::record::record_text(sl_amv::fetch_record_json(*record)), *text);
}

namespace {

// A fetch record with one entry; `entry` and `top` are spliced in as extra
// members (or replace a member named in `drop`).
std::string record_text(const std::string& entry_members, const std::string& top_members) {
  // The pieces are pasted in as they are. `top_members` stands before "files", so it is empty or
  // ends in a comma; `entry_members` closes the entry, so it must not end in one. Band, fetched_at
  // and wall_s are left out of the fixed text for each case to supply or omit.
  return R"({"schema": "nimbo-obs.amv-fetch.v1", "status": "READY", "bucket": "noaa-goes19",
  "product": "ABI-L2-DMWF", "cache_dir": "/c", "total_bytes": 4, "cache_hits": 0,
  "latency_basis": "b", )" +
         top_members + R"("files": [{"key": "k/OR_x.nc", "bucket": "noaa-goes19",
  "satellite": "G19", "scan_start": "2024-01-01T00:00:00", "scan_end": "2024-01-01T00:10:00",
  "bytes": 4, "path": "/c/x", "sha256": "00", "cache_hit": false, )" +
         entry_members + "}]}";
}

}  // namespace

TEST(AmvFetchRecord, ReadsStrictlyAsAnObject) {
  // The valid end of an entry, used wherever the fault of a case lies elsewhere.
  const std::string band = R"("band": 14, "fetched_at": "2024-01-01T00:12:00")";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // The accepted cases show that latency may be missing or null, wall_s may be an integer and
  // unknown members are passed over. Among the refusals, band -1 already fails as u64 while 256
  // fails only as u8, and a repeated cache_hit is reported as a duplicate although its type is
  // wrong too. The substr(35) cuts off the opening brace and schema member, 35 characters, to put
  // another schema there. A real list record fails on a missing field, so the members are checked
  // before the schema.
  const std::vector<Case> cases = {
      {"no latency key", record_text(band, R"("wall_s": 1, )"), ""},
      {"integer wall_s and null latency",
       record_text(band + R"(, "last_modified": null, "behind_scan_end_s": -5)",
                   R"("wall_s": 2, "latency_behind_real_time_s": null, )"),
       ""},
      {"extra keys", record_text(band + R"(, "x": [1, {"y": 2}])", R"("wall_s": 1e-3, "z": 1, )"),
       ""},
      {"no wall_s", record_text(band, ""), "is not a fetch record: missing field `wall_s`"},
      {"no fetched_at", record_text(R"("band": 14)", R"("wall_s": 1, )"),
       "is not a fetch record: missing field `fetched_at`"},
      {"duplicate key", record_text(band, R"("wall_s": 1, "bucket": "b", )"),
       "is not a fetch record: duplicate field `bucket`"},
      {"band 256", record_text(R"("band": 256, "fetched_at": "t")", R"("wall_s": 1, )"),
       "is not a fetch record: invalid value: integer `256`, expected u8"},
      {"band -1", record_text(R"("band": -1, "fetched_at": "t")", R"("wall_s": 1, )"),
       "is not a fetch record: invalid value: integer `-1`, expected u64"},
      {"latency 1.5", record_text(band, R"("wall_s": 1, "latency_behind_real_time_s": 1.5, )"),
       "is not a fetch record: invalid type: floating point `1.5`, expected i64"},
      {"cache_hit twice", record_text(band + R"(, "cache_hit": "no")", R"("wall_s": 1, )"),
       "is not a fetch record: duplicate field `cache_hit`"},
      {"band text", record_text(R"("band": "14", "fetched_at": "t")", R"("wall_s": 1, )"),
       "is not a fetch record: invalid type: string \"14\", expected u64"},
      {"an array", R"(["nimbo-obs.amv-fetch.v1"])",
       "is not a fetch record: invalid type: sequence, expected struct FetchRecord"},
      {"list schema",
       std::string(R"({"schema": "nimbo-obs.amv-list.v1")") +
           record_text(band, R"("wall_s": 1, )").substr(35),
       R"(declares schema "nimbo-obs.amv-list.v1", expected "nimbo-obs.amv-fetch.v1")"},
      {"a list record",
       R"({"schema": "nimbo-obs.amv-list.v1", "status": "EMPTY", "bucket": "b", "product": "P",
       "granules": 0, "total_bytes": 0, "latency_behind_real_time_s": null,
       "latency_basis": "b", "files": []})",
       "is not a fetch record: missing field `cache_dir`"},
      {"trailing text", record_text(band, R"("wall_s": 1, )") + " x",
       "is not a fetch record: trailing characters"},
  };
  sl_testing::TempDir dir;
  const fs::path path = dir / "fetch.json";
  for (const Case& c : cases) {
    sl_testing::spit(path, c.text);
    auto record = sl_amv::read_fetch_record(path);
    // On success there is no error to look at, so the loop goes on; a wrongly refused case is
    // noted without stopping the cases after it.
    if (c.error.empty()) {
      EXPECT_TRUE(record.has_value()) << c.name << ": " << record.error().message;
      continue;
    }
    // Must be an ASSERT, since the next check reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(record.has_value()) << c.name;
    // Compares only the beginning, the path and the expected words, so a message may carry further
    // detail after them.
    EXPECT_TRUE(record.error().message.starts_with(path.string() + " " + c.error))
        << c.name << ": " << record.error().message;
  }
  // A file that is not there is a read error with the system's reason, kept apart from the "is not
  // a fetch record" messages, and here the whole text is compared.
  auto missing = sl_amv::read_fetch_record(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read " + (dir / "none.json").string() +
                                         ": No such file or directory (os error 2)");
}
