// sl_wis2 table in-process: hand-written archives, the real BUFR samples
// and encoder-made SYNOP and SHIP reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/obs.hpp"
#include "sl_obs/files.hpp"
#include "sl_testing/bufr_hostile.hpp"
#include "sl_testing/bufr_reports.hpp"
#include "sl_testing/case_dirs.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using sl_nexrad::s3::hex_sha256;

namespace {

constexpr std::string_view kTemp = "IUSK73_AMMC_182300.bufr";  // 1 TEMP message, 255 rows

std::string bufr_sample(std::string_view name) {
  return sl_testing::slurp(sl_testing::sample("bufr/" + std::string(name)));
}

/// One notification of a hand-written archive record.
struct Note {
  std::string payload_path;
  json pubtime = nullptr;
  json received = nullptr;
  json sha256 = nullptr;
  json verified = nullptr;  ///< "integrity_verified"
};

/// A subscribe archive under `dir`: record.json naming `notes`, and the
/// payload files given as (centre/name, bytes). A file no note names gets a
/// bare notification of its own ahead of the notes (the archive's record
/// names every file), which gives it no times and no digest.
void write_archive(const fs::path& dir, const std::vector<Note>& notes,
                   const std::vector<std::pair<std::string, std::string>>& payloads) {
  json list = json::array();
  for (const auto& [where, bytes] : payloads) {
    const std::string path = "/archive/payloads/" + where;
    const bool named = std::any_of(notes.begin(), notes.end(), [&](const Note& n) {
      return n.payload_path.ends_with("/payloads/" + where);
    });
    if (!named) list.push_back({{"payload_path", path}});
  }
  for (const Note& n : notes) {
    list.push_back({{"topic", "cache/a/wis2/x/data"},
                    {"payload_path", n.payload_path},
                    {"pubtime", n.pubtime},
                    {"received", n.received},
                    {"payload_sha256", n.sha256},
                    {"integrity_verified", n.verified}});
  }
  json record = {{"schema", "nimbo-obs.wis2-subscribe.v1"}, {"notifications", list}};
  sl_testing::spit(dir / "record.json", record.dump(2) + "\n");
  for (const auto& [where, bytes] : payloads) sl_testing::spit(dir / "payloads" / where, bytes);
}

/// The run's record text, checked to be the bytes of the record file too.
json run_table(const sl_wis2::Options& options) {
  auto text = sl_wis2::cmd_table(options);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  if (!text) return json();
  fs::path record = fs::path(*options.out).replace_extension("json");
  EXPECT_EQ(*text, sl_testing::slurp(record));
  EXPECT_EQ(text->back(), '\n');
  return json::parse(*text);
}

std::string failure(const sl_wis2::Options& options) {
  auto text = sl_wis2::cmd_table(options);
  return text ? "no failure" : text.error().message;
}

std::vector<std::string> csv_lines(const fs::path& csv) {
  return sl_testing::lines_of(sl_testing::slurp(csv));
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each fatal failure and each refusal of the --out guard through the real
// binary, with nothing written; and a whole run over a small archive.
TEST(Wis2TableCases, EachFolderRunsAsStated) {
  const std::size_t ran =
      sl_testing::run_case_folders_in_copies(fs::path(SL_WIS2_TEST_DIR) / "table-cases",
                                             sl_testing::program("sl-obs/bin/wis2/sl_wis2"), {});
  EXPECT_GE(ran, 16u);
}

TEST(Wis2Table, FatalFailures) {
  sl_testing::TempDir tmp;
  const std::string d = tmp.path().string();
  write_archive(tmp / "good", {}, {{"IT/a.bufr", "junk"}});
  write_archive(tmp / "bare", {}, {});
  sl_testing::spit(tmp / "wrong" / "record.json", R"({"schema": "nimbo-obs.wis2-subscribe.v2"})");
  sl_testing::spit(tmp / "broken" / "record.json", "{\"schema\": \n");
  sl_testing::spit(tmp / "binary" / "record.json", "\xff{}");
  const std::string out = d + "/t.csv";
  auto with = [&](auto change) {
    sl_wis2::Options o;
    o.out = out;
    o.payloads = {d + "/x.bufr"};
    change(o);
    return failure(o);
  };
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"no --out, nothing else", failure({}), "--out FILE.csv is required"},
      {"no --out", with([](auto& o) { o.out.reset(); }), "--out FILE.csv is required"},
      {"--out a directory", with([&](auto& o) { o.out = d; }),
       "--out " + d + " is a directory; give the CSV path"},
      {"bad start", with([](auto& o) { o.start = "2024-05-20 12:00"; }),
       "--start: unparseable time \"2024-05-20 12:00\": expected 2023-05-20T20:00:00Z or "
       "20230520T200000"},
      {"bad end after a good start", with([](auto& o) {
         o.start = "2024-05-20T12:00:00Z";
         o.end = "tomorrow";
       }),
       "--end: unparseable time \"tomorrow\": expected 2023-05-20T20:00:00Z or 20230520T200000"},
      {"no record.json", with([&](auto& o) { o.archive = d + "/none"; }),
       "cannot read " + d +
           "/none/record.json (a subscribe archive carries record.json): No such file or "
           "directory (os error 2)"},
      {"record.json not UTF-8", with([&](auto& o) { o.archive = d + "/binary"; }),
       "cannot read " + d +
           "/binary/record.json (a subscribe archive carries record.json): invalid utf-8 "
           "sequence of 1 bytes from index 0"},
      {"record.json not JSON", with([&](auto& o) { o.archive = d + "/broken"; }),
       d + "/broken/record.json is not JSON: EOF while parsing a value at line 2 column 1"},
      {"another schema", with([&](auto& o) { o.archive = d + "/wrong"; }),
       d + "/wrong/record.json does not declare nimbo-obs.wis2-subscribe.v1"},
      {"an archive without payloads", with([&](auto& o) {
         o.archive = d + "/bare";
         o.payloads.clear();
       }),
       "--archive DIR (with payloads) or --payloads is required"},
      {"no payload at all", with([](auto& o) { o.payloads.clear(); }),
       "--archive DIR (with payloads) or --payloads is required"},
      {"--out beside record.json", with([&](auto& o) {
         o.archive = d + "/good";
         o.out = d + "/good/record.csv";
       }),
       "--out " + d + "/good/record.csv would overwrite " + d + "/good/record.json"},
      {"--out t.json", with([&](auto& o) { o.out = d + "/t.json"; }),
       "--out " + d + "/t.json would overwrite " + d + "/t.json"},
      {"--out a payload", with([&](auto& o) {
         o.archive = d + "/good";
         o.out = d + "/good/payloads/IT/a.bufr";
       }),
       "--out " + d + "/good/payloads/IT/a.bufr would overwrite " + d + "/good/payloads/IT/a.bufr"},
      {"--out whose record is a named payload",
       with([&](auto& o) { o.payloads = {d + "/t.json"}; }),
       "--out " + out + " would overwrite " + d + "/t.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Every refusal came before anything was written.
  EXPECT_EQ(files_below(tmp.path()),
            (std::vector<std::string>{"bare/record.json", "binary/record.json",
                                      "broken/record.json", "good/payloads/IT/a.bufr",
                                      "good/record.json", "wrong/record.json"}));
}

// The --out guard over a long payload list, checked in shares: the refusal
// names the first payload that --out would overwrite, in list order, also
// when later shares hold other spellings of it or its record.
TEST(Wis2Table, GuardOverManyPayloadsRefusesTheFirst) {
  sl_testing::TempDir tmp;
  const std::string d = tmp.path().string();
  sl_testing::spit(tmp / "x.bufr", "junk");
  struct Case {
    std::size_t first;  ///< where the first payload --out would overwrite stands
    std::string want;
  };
  const Case cases[] = {{3, d + "/./t.csv"}, {700, d + "/./t.csv"}, {1500, d + "/t.json"}};
  for (const Case& c : cases) {
    sl_wis2::Options o;
    o.out = d + "/t.csv";
    o.payloads.assign(2000, d + "/x.bufr");
    o.payloads[c.first] = c.want;
    o.payloads[1800] = d + "/../" + tmp.path().filename().string() + "/t.json";
    o.payloads[1900] = d + "//t.csv";
    EXPECT_EQ(failure(o), "--out " + d + "/t.csv would overwrite " + c.want) << c.first;
  }
  EXPECT_EQ(files_below(tmp.path()), (std::vector<std::string>{"x.bufr"}));
}

TEST(Wis2Table, RealSamplesInAnArchive) {
  sl_testing::TempDir tmp;
  const fs::path dir = tmp / "archive";
  const std::string temp = bufr_sample(kTemp);
  const std::string stated = hex_sha256("the bytes as the notification stated them");
  write_archive(
      dir,
      {{"/elsewhere/payloads/AMMC/" + std::string(kTemp), "2016-02-18T23:40:00Z",
        "2016-02-18T23:41:05Z", stated},
       {"/elsewhere/payloads/XX/temp_102.bufr", "2016-02-19T00:00:00Z", nullptr, "not-a-digest"}},
      {{"AMMC/" + std::string(kTemp), temp},
       {"XX/temp_102.bufr", bufr_sample("temp_102.bufr")},
       {"XX/syno_1.bufr", bufr_sample("syno_1.bufr")},
       {"XX/ship_9.bufr", bufr_sample("ship_9.bufr")},
       {"OKPR/ISMD01_OKPR.bufr", bufr_sample("ISMD01_OKPR.bufr")}});
  sl_wis2::Options o;
  o.out = (tmp / "out" / "t.csv").string();
  o.archive = dir.string();
  const json r = run_table(o);

  EXPECT_EQ(r["status"], "READY");
  EXPECT_EQ(r["rows"], 255);
  EXPECT_EQ(r["sha256"], hex_sha256(sl_testing::slurp(tmp / "out" / "t.csv")));
  EXPECT_EQ(r["path"], (fs::canonical(tmp.path()) / "out" / "t.csv").string());
  EXPECT_EQ(r["window_start"], nullptr);
  EXPECT_EQ(r["window_end"], nullptr);
  EXPECT_EQ(r["payloads"], 5);
  EXPECT_EQ(r["payloads_decoded"], 1);
  EXPECT_EQ(r["payloads_unreadable"], 4);
  EXPECT_EQ(r["rows_by_centre"], json({{"AMMC", 255}}));  // no key for the failed centres
  EXPECT_EQ(r["payloads_by_kind"], json({{"Temp", 1}}));
  const std::string local =
      "is not in the WMO master tables (version 46); a centre's local descriptor is decodable "
      "only where the message skips it with operator 206";
  EXPECT_EQ(r["unreadable_reasons"],
            json({{"descriptor 010197 " + local, 1},
                  {"descriptor 020192 " + local, 1},
                  {"sequence descriptor 309196 is not in the WMO master tables (version 46)", 1},
                  {"the data run past the end of section 4 (bit 5482 + 32 > 5504)", 1}}));
  EXPECT_EQ(r["master_table_version_of_reader"], 46);
  EXPECT_EQ(r["counters"]["subsets_temp"], 1);
  EXPECT_EQ(r["counters"]["sounding_levels"], 127);

  // Path order: AMMC, OKPR, XX; inside XX ship_9, syno_1, temp_102.
  std::vector<std::string> order;
  for (const json& p : r["records"])
    order.push_back(p["centre"].get<std::string>() + " " + fs::path(p["path"]).filename().string());
  EXPECT_EQ(order,
            (std::vector<std::string>{"AMMC " + std::string(kTemp), "OKPR ISMD01_OKPR.bufr",
                                      "XX ship_9.bufr", "XX syno_1.bufr", "XX temp_102.bufr"}));
  const json& decoded = r["records"][0];
  EXPECT_EQ(decoded, json({{"path", (fs::canonical(dir) / "payloads" / "AMMC" / kTemp).string()},
                           {"centre", "AMMC"},
                           {"bytes", temp.size()},
                           {"sha256", stated},
                           {"messages", 1},
                           {"subsets", 1},
                           {"rows", 255},
                           {"kind", "Temp"},
                           {"master_table_version", 18},
                           {"error", nullptr}}));
  // A decoder message with its label: the label and colon are not in the reason.
  EXPECT_EQ(r["records"][1]["error"],
            "OKPR/ISMD01_OKPR.bufr (compressed, 7 subsets): the data run past the end of section "
            "4 (bit 5482 + 32 > 5504)");
  // A table-lookup refusal has no colon: the whole message is the reason. The
  // stated digest that is no digest is not used.
  const json& refused = r["records"][4];
  EXPECT_EQ(refused["error"],
            "sequence descriptor 309196 is not in the WMO master tables (version 46)");
  EXPECT_EQ(refused["sha256"], hex_sha256(bufr_sample("temp_102.bufr")));
  EXPECT_EQ(refused["bytes"], 488);
  EXPECT_EQ(refused["kind"], nullptr);
  EXPECT_EQ(refused["master_table_version"], nullptr);
  EXPECT_EQ(refused["messages"], 0);

  // Every row carries the notification's times and the stated digest's revision.
  const auto lines = csv_lines(tmp / "out" / "t.csv");
  ASSERT_EQ(lines.size(), 256u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto c = sl_testing::csv_fields(lines[i]);
    ASSERT_EQ(c.size(), 15u) << lines[i];
    EXPECT_EQ(c[12], "2016-02-18T23:40:00Z");
    EXPECT_EQ(c[13], "2016-02-18T23:41:05Z");
    EXPECT_EQ(c[14], stated.substr(0, 12));
  }
}

TEST(Wis2Table, NamedPayloadsAndTheIndex) {
  sl_testing::TempDir tmp;
  const fs::path dir = tmp / "archive";
  const std::string synop = sl_testing::bufr::synop_message({260}, 2024, 5, 20, 12, 0);
  const std::string stated = hex_sha256("other bytes");
  // The named file's name matches a notification of the archive, which has
  // no payloads of its own.
  write_archive(
      dir, {{"/old/payloads/IT/s.bufr", "2024-05-20T12:01:00Z", "2024-05-20T12:02:00Z", stated}},
      {});
  sl_testing::spit(tmp / "named" / "s.bufr", synop);
  sl_testing::spit(tmp / "named" / "other.bufr", synop);
  sl_wis2::Options o;
  o.out = (tmp / "t").string();  // no extension: the record is t.json
  o.archive = dir.string();
  o.payloads = {(tmp / "named" / "s.bufr").string(), (tmp / "named" / "other.bufr").string(),
                (tmp / "named" / "s.bufr").string()};
  const json r = run_table(o);
  ASSERT_EQ(r["records"].size(), 3u);  // a file named twice is processed twice
  EXPECT_EQ(r["rows"], 15);
  EXPECT_EQ(r["rows_by_centre"], json({{"named", 15}}));
  EXPECT_EQ(r["payloads_by_kind"], json({{"Synop", 3}}));
  EXPECT_EQ(r["records"][0]["centre"], "named");
  EXPECT_EQ(r["records"][0]["sha256"], stated);
  EXPECT_EQ(r["records"][1]["sha256"], hex_sha256(synop));
  const auto lines = csv_lines(tmp / "t");
  ASSERT_EQ(lines.size(), 16u);
  const auto matched = sl_testing::csv_fields(lines[1]);
  EXPECT_EQ(matched[11], "");  // SYNOP rows carry no nominal time
  EXPECT_EQ(matched[12], "2024-05-20T12:01:00Z");
  EXPECT_EQ(matched[13], "2024-05-20T12:02:00Z");
  EXPECT_EQ(matched[14], stated.substr(0, 12));
  const auto unmatched = sl_testing::csv_fields(lines[6]);
  EXPECT_EQ(unmatched[12], "");
  EXPECT_EQ(unmatched[13], "");
  EXPECT_EQ(unmatched[14], hex_sha256(synop).substr(0, 12));
}

TEST(Wis2Table, UnreadablePayloads) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "junk.bin", "0123456789");
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  o.payloads = {(tmp / "missing.bufr").string(), (tmp / "junk.bin").string(), tmp.path().string()};
  const json r = run_table(o);
  EXPECT_EQ(r["status"], "EMPTY");
  EXPECT_EQ(r["rows"], 0);
  EXPECT_EQ(r["bytes"], csv_lines(tmp / "t.csv")[0].size() + 1);  // the header alone
  EXPECT_EQ(r["payloads"], 3);
  EXPECT_EQ(r["payloads_decoded"], 0);
  EXPECT_EQ(r["payloads_unreadable"], 3);
  EXPECT_EQ(r["rows_by_centre"], json::object());
  EXPECT_EQ(r["payloads_by_kind"], json::object());
  // Only the decoding failure has a reason; failed reads have none.
  EXPECT_EQ(r["unreadable_reasons"], json({{"no BUFR indicator in 10 bytes", 1}}));
  const json& missing = r["records"][0];
  EXPECT_EQ(missing["sha256"], "");
  EXPECT_EQ(missing["bytes"], 0);
  EXPECT_EQ(missing["error"], "cannot read: No such file or directory (os error 2)");
  EXPECT_EQ(missing["kind"], nullptr);
  const json& junk = r["records"][1];
  EXPECT_EQ(junk["sha256"], hex_sha256("0123456789"));
  EXPECT_EQ(junk["bytes"], 10);
  EXPECT_EQ(junk["error"], "named/junk.bin: no BUFR indicator in 10 bytes");
  EXPECT_EQ(r["records"][2]["error"], "cannot read: Is a directory (os error 21)");
  EXPECT_EQ(r["errors"].size(), 7u);
  EXPECT_EQ(r["measurements"].size(), 8u);
}

// A payload file is read by the bytes that arrive, up to the payload cap: a
// sparse terabyte and a file one byte past the cap are refused in one line
// naming the file, its size and the cap; a file at the cap is read.
TEST(Wis2Table, PayloadFilesPastTheCapAreRefused) {
  sl_testing::TempDir tmp;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool refused;
  };
  const std::vector<Case> cases = {{"terabyte.bufr", 1ULL << 40, true},
                                   {"past.bufr", 33'554'433, true},
                                   {"at.bufr", 33'554'432, false}};
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  for (const Case& c : cases) {
    const fs::path path = tmp / c.name;
    sl_testing::spit(path, "");
    fs::resize_file(path, c.size);
    o.payloads.push_back(path.string());
  }
  const json r = run_table(o);
  ASSERT_EQ(r["records"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& record = r["records"][i];
    if (cases[i].refused) {
      EXPECT_EQ(record["error"], "cannot read: " + (tmp / cases[i].name).string() +
                                     ": the file holds " + std::to_string(cases[i].size) +
                                     " bytes, more than the limit of 33554432 bytes");
      EXPECT_EQ(record["bytes"], 0);
    } else {
      EXPECT_EQ(record["bytes"], cases[i].size);
      EXPECT_EQ(record["error"], "named/at.bufr: no BUFR indicator in 33554432 bytes");
    }
  }
  EXPECT_EQ(r["payloads_unreadable"], 3);
  EXPECT_EQ(r["unreadable_reasons"], json({{"no BUFR indicator in 33554432 bytes", 1}}));
}

// A payload whose stated digest failed its check at download stays in the
// archive but is not tabled: it counts as unreadable with its own reason.
// One that verified, or could not be checked, is tabled.
TEST(Wis2Table, PayloadsWhoseDigestFailedAreNotTabled) {
  sl_testing::TempDir tmp;
  const std::string temp = bufr_sample(kTemp);
  const fs::path dir = tmp / "archive";
  write_archive(dir,
                {{"file:///x/payloads/A/good.bufr", nullptr, nullptr, nullptr, true},
                 {"file:///x/payloads/A/bad.bufr", nullptr, nullptr, nullptr, false},
                 {"file:///x/payloads/A/unchecked.bufr", nullptr, nullptr, nullptr, nullptr},
                 {"file:///x/payloads/A/odd.bufr", nullptr, nullptr, nullptr, "false"}},
                {{"A/bad.bufr", temp},
                 {"A/good.bufr", temp},
                 {"A/odd.bufr", temp},
                 {"A/unchecked.bufr", temp}});
  sl_wis2::Options o;
  o.archive = dir.string();
  o.out = (tmp / "t.csv").string();
  const json r = run_table(o);
  EXPECT_EQ(r["payloads"], 4);
  EXPECT_EQ(r["payloads_decoded"], 3);
  EXPECT_EQ(r["payloads_unreadable"], 1);
  EXPECT_EQ(r["rows"], 3 * 255);
  EXPECT_EQ(r["unreadable_reasons"], json({{"its digest does not match its notification", 1}}));
  const json& bad = r["records"][0];
  EXPECT_EQ(bad["error"], "A/bad.bufr: its digest does not match its notification");
  EXPECT_EQ(bad["bytes"], temp.size());
  EXPECT_EQ(bad["sha256"], hex_sha256(temp));
  EXPECT_EQ(bad["rows"], 0);
  EXPECT_EQ(bad["kind"], nullptr);
  EXPECT_EQ(r["records"][1]["rows"], 255);
}

// An archive whose records do not name every payload and message file (a
// run that was killed before writing its record added them) is refused in
// one line naming how many and the first; the records earlier runs moved
// aside count, and give their files their times.
TEST(Wis2Table, ArchiveFilesTheRecordsDoNotListAreRefused) {
  const std::string temp = bufr_sample(kTemp);
  struct Case {
    std::string name;
    std::vector<std::string> extra;  ///< files below the archive beside the listed one
    bool earlier;                    ///< an earlier record lists the extra files
    std::string refusal;             ///< empty: accepted
  };
  const std::vector<Case> cases = {
      {"listed", {}, false, ""},
      {"a payload of a killed run",
       {"payloads/B/late.bufr"},
       false,
       "does not list 1 of the archive's files, the first {dir}/payloads/B/late.bufr"},
      {"a payload and its message",
       {"payloads/B/late.bufr", "messages/B/late.json"},
       false,
       "does not list 2 of the archive's files, the first {dir}/payloads/B/late.bufr"},
      {"a message alone",
       {"messages/A/x.json"},
       false,
       "does not list 1 of the archive's files, the first {dir}/messages/A/x.json"},
      {"not JSON, listed by count", {"messages/A/20240520T120000000000000-notjson.bin"}, false, ""},
      {"named by an earlier record", {"payloads/B/late.bufr", "messages/B/late.json"}, true, ""},
  };
  for (const Case& c : cases) {
    sl_testing::TempDir tmp;
    const fs::path dir = tmp / "archive";
    write_archive(dir, {{"/x/payloads/A/a.bufr", "2016-02-18T23:40:00Z"}}, {{"A/a.bufr", temp}});
    for (const std::string& extra : c.extra) sl_testing::spit(dir / extra, temp);
    if (c.earlier) {
      json earlier = {{"schema", "nimbo-obs.wis2-subscribe.v1"},
                      {"notifications",
                       {{{"message_path", "/old/messages/B/late.json"},
                         {"payload_path", "/old/payloads/B/late.bufr"},
                         {"pubtime", "2016-02-18T23:45:00Z"}}}}};
      sl_testing::spit(dir / "record-20240520T120000000000000.json", earlier.dump());
    }
    sl_wis2::Options o;
    o.archive = dir.string();
    o.out = (tmp / "t.csv").string();
    if (!c.refusal.empty()) {
      std::string want = (dir / "record.json").string() + " " + c.refusal;
      want.replace(want.find("{dir}"), 5, dir.string());
      EXPECT_EQ(failure(o), want) << c.name;
      EXPECT_FALSE(fs::exists(tmp / "t.csv")) << c.name;
      continue;
    }
    const json r = run_table(o);
    EXPECT_EQ(r["payloads_decoded"], r["payloads"]) << c.name;
    if (c.earlier) {
      const std::vector<std::string> lines = csv_lines(tmp / "t.csv");
      const std::string last = lines[lines.size() - 1];
      EXPECT_NE(last.find("2016-02-18T23:45:00"), std::string::npos) << last;
    }
  }
}

TEST(Wis2Table, InclusiveWindow) {
  sl_testing::TempDir tmp;
  using sl_testing::bufr::synop_message;
  // One report (five rows) per message: stations 1 and 3 at the window's
  // ends, 2 a second before the start, 4 a second after the end.
  const std::string file =
      synop_message({1}, 2024, 5, 20, 20, 0, 0) + synop_message({2}, 2024, 5, 20, 19, 59, 59) +
      synop_message({3}, 2024, 5, 20, 21, 0, 0) + synop_message({4}, 2024, 5, 20, 21, 0, 1);
  sl_testing::spit(tmp / "IT" / "w.bufr", file);
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  o.payloads = {(tmp / "IT" / "w.bufr").string()};
  o.start = "2024-05-20T20:00:00Z";
  o.end = "20240520T210000";
  const json r = run_table(o);
  EXPECT_EQ(r["window_start"], "2024-05-20T20:00:00");
  EXPECT_EQ(r["window_end"], "2024-05-20T21:00:00");
  EXPECT_EQ(r["rows"], 10);
  EXPECT_EQ(r["rows_outside_window"], 10);
  EXPECT_EQ(r["records"][0]["messages"], 4);
  EXPECT_EQ(r["records"][0]["subsets"], 4);
  EXPECT_EQ(r["records"][0]["rows"], 10);
  // The conversion's counts include the dropped rows.
  std::uint64_t by_variable = 0;
  for (const auto& [variable, n] : r["counters"]["rows_by_variable"].items()) {
    by_variable += n.get<std::uint64_t>();
  }
  EXPECT_EQ(by_variable, 20u);
  std::vector<std::string> stations;
  for (const auto& line : csv_lines(tmp / "t.csv"))
    stations.push_back(sl_testing::csv_fields(line)[1]);
  EXPECT_EQ(stations,
            (std::vector<std::string>{"station_id", "06001", "06001", "06001", "06001", "06001",
                                      "06003", "06003", "06003", "06003", "06003"}));
}

TEST(Wis2Table, EveryRowOutsideTheWindow) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "s.bufr", sl_testing::bufr::synop_message({1, 2}, 2024, 5, 20, 12, 0));
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  o.payloads = {(tmp / "s.bufr").string()};
  o.start = "2024-05-21T00:00:00Z";  // a start after the end is accepted
  o.end = "2024-05-20T00:00:00Z";
  const json r = run_table(o);
  EXPECT_EQ(r["status"], "EMPTY");
  EXPECT_EQ(r["rows"], 0);
  EXPECT_EQ(r["rows_outside_window"], 10);
  EXPECT_EQ(r["rows_by_centre"], json({{"named", 0}}));
  EXPECT_EQ(r["payloads_by_kind"], json({{"Synop", 1}}));
  EXPECT_EQ(r["records"][0]["rows"], 0);
  EXPECT_EQ(r["records"][0]["subsets"], 2);
  EXPECT_EQ(r["counters"]["rows_by_variable"]["temperature_k"], 2);
}

// Payloads are converted several at a time, but the table and the record
// are those of one payload after another: many payloads of unequal work
// (TEMPs of 255 rows among SYNOPs of 5, failures between them) come out in
// list order, each payload's rows together and in place.
TEST(Wis2Table, ManyPayloadsKeepTheirOrder) {
  sl_testing::TempDir tmp;
  const std::string temp = bufr_sample(kTemp);
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  std::vector<std::string> digests;  ///< of each payload, "" for the missing ones
  std::uint64_t synops = 0, temps = 0;
  for (int k = 0; k < 70; ++k) {
    const fs::path path = tmp / ("p" + std::to_string(k) + ".bufr");
    std::string bytes;
    if (k % 9 == 0) {
      bytes = temp;
      ++temps;
    } else if (k % 7 == 3) {
      bytes = "not BUFR " + std::to_string(k);
    } else if (k % 11 == 5) {
      o.payloads.push_back(path.string());  // never written
      digests.emplace_back();
      continue;
    } else {
      bytes = sl_testing::bufr::synop_message({k}, 2024, 5, 20, 12, 0);
      ++synops;
    }
    sl_testing::spit(path, bytes);
    o.payloads.push_back(path.string());
    digests.push_back(hex_sha256(bytes));
  }
  const json r = run_table(o);
  ASSERT_EQ(r["records"].size(), o.payloads.size());
  EXPECT_EQ(r["rows"], 5 * synops + 255 * temps);
  EXPECT_EQ(r["counters"]["subsets_synop"], synops);
  EXPECT_EQ(r["counters"]["subsets_temp"], temps);
  EXPECT_EQ(r["payloads_decoded"], synops + temps);
  const auto lines = csv_lines(tmp / "t.csv");
  std::size_t line = 1;
  for (std::size_t i = 0; i < o.payloads.size(); ++i) {
    const json& p = r["records"][i];
    EXPECT_EQ(p["path"], sl_obs::absolute_uri(o.payloads[i]));
    EXPECT_EQ(p["sha256"], digests[i]);
    for (std::uint64_t n = 0; n < p["rows"].get<std::uint64_t>(); ++n, ++line) {
      ASSERT_LT(line, lines.size());
      ASSERT_EQ(sl_testing::csv_fields(lines[line])[14], digests[i].substr(0, 12))
          << "payload " << i;
    }
  }
  EXPECT_EQ(line, lines.size());
}

TEST(Wis2Table, KindOfTheLastMessage) {
  sl_testing::TempDir tmp;
  const std::string synop = sl_testing::bufr::synop_message({1}, 2024, 5, 20, 12, 0);
  const std::string ship = sl_testing::bufr::ship_message({"WXYZ", "AB,C"}, 2024, 5, 20, 12, 0);
  sl_testing::spit(tmp / "then-temp.bufr", synop + bufr_sample(kTemp));
  sl_testing::spit(tmp / "ship.bufr", ship);
  sl_wis2::Options o;
  o.out = (tmp / "t.csv").string();
  o.payloads = {(tmp / "then-temp.bufr").string(), (tmp / "ship.bufr").string()};
  const json r = run_table(o);
  EXPECT_EQ(r["payloads_by_kind"], json({{"Ship", 1}, {"Temp", 1}}));
  EXPECT_EQ(r["records"][0]["kind"], "Temp");
  EXPECT_EQ(r["records"][0]["messages"], 2);
  EXPECT_EQ(r["records"][0]["rows"], 260);
  EXPECT_EQ(r["records"][0]["master_table_version"], 18);  // the TEMP's, stated last
  EXPECT_EQ(r["records"][1]["kind"], "Ship");
  EXPECT_EQ(r["records"][1]["rows"], 4);
  EXPECT_EQ(r["counters"]["subsets_ship"], 2);
  EXPECT_EQ(r["counters"]["subsets_synop"], 1);
  EXPECT_EQ(r["counters"]["pressures_reduced_only"], 2);
  const auto lines = csv_lines(tmp / "t.csv");
  ASSERT_EQ(lines.size(), 265u);
  // The ship's call sign keeps the table's columns.
  EXPECT_EQ(sl_testing::csv_fields(lines[263])[1], "AB_C");
  EXPECT_EQ(sl_testing::csv_fields(lines[264])[10], "platform_temperature");
}

/// The CSV a plain loop writes for named payloads: each file decoded whole,
/// every message converted whole, the rows inside the window pushed.
std::string plain_table(const sl_wis2::Options& o, std::optional<sl_obs::table::Instant> start) {
  sl_obs::table::CollectingSink sink;
  sl_obs::bufr_obs::Counters counters;
  for (const std::string& path : o.payloads) {
    const std::string bytes = sl_testing::slurp(path);
    auto messages = sl_obs::bufr::decode_all(bytes, "named");
    if (!messages) continue;
    sl_obs::table::RowProvenance provenance;
    provenance.revision = sl_obs::table::revision_of(hex_sha256(bytes));
    for (const auto& message : *messages) {
      for (auto& row : sl_obs::bufr_obs::rows_of(message, provenance, counters)) {
        if (!start || row.valid_time >= *start) sink.push(std::move(row));
      }
    }
  }
  return sink.text();
}

// Payloads whose few bytes expand to many rows reach the table in pieces
// while they are converted, yet the table is the one a plain loop writes:
// a payload of three messages of 6,000 subsets (decoded twice, as its
// messages are too many to keep), a small one, and one whose last message
// is refused after 60,000 rows' worth of good ones, which adds no row.
TEST(Wis2Table, LargePayloadsGoInPiecesAsOneLoopWrites) {
  sl_testing::TempDir tmp;
  const std::string large = sl_testing::bufr::hostile_synops_payload(3, 6000);
  // Section 0 states 32 bytes where 8 are.
  const std::string refused =
      sl_testing::bufr::hostile_synops_payload(2, 6000) + std::string("BUFR\0\0\x20\4", 8);
  const std::string small = sl_testing::bufr::synop_message({1, 2, 3}, 2024, 5, 20, 12, 0);
  sl_wis2::Options o;
  o.out = (tmp / "out" / "t.csv").string();
  const std::pair<std::string, std::string> files[] = {
      {"large", large}, {"refused", refused}, {"small", small}, {"again", large}};
  for (const auto& [name, bytes] : files) {
    sl_testing::spit(tmp / name, bytes);
    o.payloads.push_back((tmp / name).string());
  }
  const json r = run_table(o);
  EXPECT_EQ(r["rows"], 2 * 90000 + 15);
  EXPECT_EQ(r["records"][0]["rows"], 90000);
  EXPECT_EQ(r["records"][0]["messages"], 3);
  EXPECT_EQ(r["records"][0]["subsets"], 18000);
  EXPECT_EQ(r["records"][1]["rows"], 0);
  EXPECT_EQ(r["records"][1]["messages"], 0);
  EXPECT_EQ(r["records"][1]["kind"], nullptr);
  EXPECT_TRUE(r["records"][1]["error"].get<std::string>().starts_with("named/refused: "));
  EXPECT_EQ(r["records"][2]["rows"], 15);
  EXPECT_EQ(r["counters"]["subsets"], 2 * 18000 + 3);
  const std::string want = plain_table(o, std::nullopt);
  EXPECT_TRUE(sl_testing::slurp(*o.out) == want);

  // The window drops rows piece by piece and counts each.
  sl_wis2::Options late = o;
  late.start = "2024-05-20T12:00:01Z";
  late.out = (tmp / "late" / "t.csv").string();
  const json l = run_table(late);
  EXPECT_EQ(l["rows"], 0);
  EXPECT_EQ(l["rows_outside_window"], 2 * 90000 + 15);
  EXPECT_EQ(l["counters"], r["counters"]);

  // With no thread to be had the calling thread does every part, and the
  // table and record are the same bytes.
  auto alone = [&] {
    if (!sl_testing::refuse_new_threads()) return false;
    sl_wis2::Options again = o;
    again.out = (tmp / "alone" / "t.csv").string();
    auto text = sl_wis2::cmd_table(again);
    if (!text) return false;
    json record = json::parse(*text);
    record["path"] = r["path"];
    return sl_testing::slurp(*again.out) == want && record == r;
  };
  EXPECT_EXIT(std::_Exit(alone() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
