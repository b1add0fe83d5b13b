/*
 * Checks how table rows become CSV text and how that text reaches the disk. TableRow::csv_line
 * gives the reference text; CollectingSink keeps rows in memory and renders them the same way, and
 * LineRenderer must produce identical bytes while reusing text from row to row. TableWriter
 * streams rows, pushed singly or made in parts, to a temporary beside the target and renames it at
 * the end. Failures to create or write the file surface when the writer is finished, not at a
 * push, and leave no partial file behind.
 */
#include "sl_obs/table.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_obs/detail/line_renderer.hpp"
#include "sl_testing/support.hpp"
#include "time_fixture.hpp"

using namespace sl_obs::table;
using namespace std::chrono;

namespace {

using obs_test::at;

// Leaves the nominal, published and received times unset, so a test sets those it needs and sees
// the others as empty columns.
TableRow sample_row() {
  TableRow row;
  row.source = "igra2";
  row.station_id = "USM00070026";
  row.latitude_deg = 71.2889;
  row.longitude_deg = -156.7833;
  row.elevation_m = 12.0;
  row.level_pa = 100000.0;
  row.valid_time = at(2010, 6, 1, 0, 0, 0);
  row.variable = "temperature_k";
  row.value = 271.15;
  row.error = 0.5;
  row.measurement = "sonde_level";
  row.revision = "0123456789ab";
  return row;
}

}  // namespace

TEST(TableRow, LongitudeColumn) {
  struct Case {
    double held;
    const char* text;
  };
  // Longitudes are wrapped into the range from -180 up to but not including 180: 540 - 720 = -180
  // and -190 + 360 = 170. Wrapping comes before rounding, so 179.999999 still prints as 180.00000.
  // Negative zero loses its sign and infinities become NaN.
  const Case cases[] = {{180, "-180.00000"},     {-180, "-180.00000"},      {540, "-180.00000"},
                        {359.5, "-0.50000"},     {-190, "170.00000"},       {-0.0, "0.00000"},
                        {12.345678, "12.34568"}, {179.999999, "180.00000"}, {NAN, "NaN"},
                        {INFINITY, "NaN"},       {-INFINITY, "NaN"}};
  for (const Case& c : cases) {
    TableRow row = sample_row();
    row.longitude_deg = c.held;
    std::string line = row.csv_line();
    // The commas on both sides make the search match a whole column, so 0.00000 is not found
    // inside -0.00000.
    EXPECT_NE(line.find(std::string(",") + c.text + ","), std::string::npos)
        << c.held << " -> " << line;
  }
}

TEST(TableRow, FullLineAndAbsentFields) {
  TableRow row = sample_row();
  row.nominal_time = at(2010, 6, 1, 0, 0, 0);
  // The 999 milliseconds are cut off, not rounded up: the column reads 20:00:00Z.
  row.received_time = at(2023, 5, 20, 20, 0, 0) + milliseconds{999};
  EXPECT_EQ(row.csv_line(),
            "igra2,USM00070026,71.28890,-156.78330,12.0,100000.0,2010-06-01T00:00:00Z,"
            "temperature_k,271.15,0.5,sonde_level,2010-06-01T00:00:00Z,,2023-05-20T20:00:00Z,"
            "0123456789ab");
  // An absent optional field keeps its commas with nothing between them, so the number of columns
  // does not change.
  row.level_pa.reset();
  row.nominal_time.reset();
  row.received_time.reset();
  // Latitude keeps the sign of a value that rounds to zero and prints -0.00000, unlike the
  // longitude column. The value 1e21 is written out in digits, without an exponent.
  row.latitude_deg = -0.000001;
  row.value = 1e21;
  row.error = NAN;
  EXPECT_EQ(row.csv_line(),
            "igra2,USM00070026,-0.00000,-156.78330,12.0,,2010-06-01T00:00:00Z,temperature_k,"
            "1000000000000000000000,NaN,sonde_level,,,,0123456789ab");
  row.latitude_deg = -INFINITY;
  // csv_line writes text columns as they are, without quoting, so this comma adds a column.
  // Replacing such characters is left to the caller, and safe_station_id does it.
  row.station_id = "a,b";
  std::string line = row.csv_line();
  EXPECT_TRUE(line.starts_with("igra2,a,b,-inf,")) << line;
}

TEST(CollectingSink, KeepsRowsAndCountsAndGivesTheirText) {
  // The length is fixed because other tests count on it: header and newline make the 161 bytes of
  // an empty table.
  EXPECT_EQ(kHeader.size(), 160u);
  CollectingSink sink;
  EXPECT_EQ(sink.text(), std::string(kHeader) + "\n");
  TableRow a = sample_row();
  TableRow b = sample_row();
  b.variable = "dewpoint_k";
  sink.push(a);
  sink.push(b.clone());
  // A push through the base type must reach the same rows and counts, since code that makes rows
  // sees only a RowSink.
  RowSink& plain = sink;
  plain.push(a.clone());
  ASSERT_EQ(sink.rows.size(), 3u);
  EXPECT_EQ(sink.rows[1].variable, "dewpoint_k");
  EXPECT_EQ(sink.counts, (VariableCounts{{"dewpoint_k", 1}, {"temperature_k", 2}}));
  EXPECT_EQ(sink.text(), std::string(kHeader) + "\n" + a.csv_line() + "\n" + b.csv_line() + "\n" +
                             a.csv_line() + "\n");
}

TEST(TableWriter, CountsVariablesAndWritesKnownDigest) {
  sl_testing::TempDir dir;
  // Neither directory exists yet; the writer has to make both.
  auto path = dir / "deep" / "er" / "t.csv";
  TableWriter writer(path);
  VariableCounts counts;
  CollectingSink reference;
  TableRow a = sample_row();
  TableRow b = sample_row();
  b.variable = "dewpoint_k";
  for (const TableRow* row : {&a, &b, &a}) {
    writer.push(row->clone(), counts);
    reference.push(*row);
  }
  ASSERT_EQ(counts.size(), 2u);
  // The counts are ordered by variable name, so dewpoint_k comes first although temperature_k was
  // pushed first.
  EXPECT_EQ(counts.begin()->first, "dewpoint_k");
  EXPECT_EQ(counts["temperature_k"], 2u);
  EXPECT_EQ(counts, reference.counts);

  auto written = writer.finish();
  ASSERT_TRUE(written) << written.error().message;
  std::string body = sl_testing::slurp(path);
  EXPECT_EQ(body, reference.text());
  EXPECT_EQ(written->rows, 3u);
  EXPECT_EQ(written->bytes, body.size());
  EXPECT_EQ(written->sha256, sl_nexrad::s3::hex_sha256(body));
  // One newline for the header and one for each of the three rows, the last line included.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);
  EXPECT_EQ(body.find('\r'), std::string::npos);
}

TEST(TableWriter, ParentThatIsAFileFails) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "file", "x");
  // Neither the constructor nor the push below reports that the directory cannot be made; the
  // error is kept until finish.
  TableWriter writer(dir / "file" / "sub" / "t.csv");
  VariableCounts counts;
  writer.push(sample_row(), counts);
  auto written = writer.finish();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "cannot create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
  // The failure does not depend on rows having been pushed, and here the blocking file is the
  // direct parent.
  TableWriter unwritable(dir / "file" / "t.csv");
  auto failed = unwritable.finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "cannot create " + (dir / "file").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(sl_testing::slurp(dir / "file"), "x");
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"file"});
}

// Rows that each differ from the one before in one column: every text the
// line renderer keeps from row to row is invalidated in turn.
std::vector<TableRow> varied_rows(std::size_t count) {
  using Change = void (*)(TableRow&, std::size_t);
  // The changes modify one running row and are not undone, so a row carries over what earlier
  // changes left. The pairs of 0.0 and -0.0 matter because they compare equal: a kept text matched
  // with == could be reused for the wrong sign. The 400-millisecond steps add up, so the printed
  // second changes in some rounds and not in others.
  const Change changes[] = {
      [](TableRow&, std::size_t) {},  // a repeated row
      [](TableRow& r, std::size_t i) { r.source = i % 2 ? "igra2" : "ndbc"; },
      [](TableRow& r, std::size_t i) { r.station_id = i % 2 ? "USM00070026" : "USM00070027"; },
      [](TableRow& r, std::size_t i) { r.latitude_deg = i % 2 ? 0.0 : -0.0; },
      [](TableRow& r, std::size_t i) { r.latitude_deg = static_cast<double>(i % 90); },
      [](TableRow& r, std::size_t i) { r.longitude_deg = i % 3 ? 180.0 : NAN; },
      [](TableRow& r, std::size_t i) { r.elevation_m = static_cast<double>(i % 1000); },
      [](TableRow& r, std::size_t) { r.level_pa.reset(); },
      [](TableRow& r, std::size_t i) { r.level_pa = i % 2 ? 0.0 : -0.0; },
      [](TableRow& r, std::size_t i) { r.level_pa = 100000.0 - static_cast<double>(i); },
      [](TableRow& r, std::size_t) { r.valid_time += seconds{1}; },
      [](TableRow& r, std::size_t) { r.valid_time += milliseconds{400}; },
      [](TableRow& r, std::size_t i) { r.variable = i % 2 ? "surface_pressure_pa" : "wind_u_m_s"; },
      [](TableRow& r, std::size_t i) { r.value = static_cast<double>(i) / 7.0; },
      [](TableRow& r, std::size_t i) { r.error = i % 2 ? 2.5 : 1.0; },
      [](TableRow& r, std::size_t i) {
        r.measurement = i % 2 ? "sonde_level" : "station_pressure";
      },
      [](TableRow& r, std::size_t i) {
        r.nominal_time = i % 3 ? std::optional(at(2010, 6, 1, i % 24, 0, 0)) : std::nullopt;
      },
      [](TableRow& r, std::size_t i) {
        r.published_time = i % 2 ? std::optional(at(2019, 8, 20, 6, 57, 18)) : std::nullopt;
      },
      [](TableRow& r, std::size_t i) {
        r.received_time = i % 2 ? std::optional(at(2026, 1, 2, 3, 4, i % 60)) : std::nullopt;
      },
      [](TableRow& r, std::size_t i) { r.revision = i % 2 ? "0123456789ab" : "ba9876543210"; },
  };
  // The count must be at least 1, because the row in the middle is overwritten at the end.
  std::vector<TableRow> rows;
  TableRow row = sample_row();
  // Twenty changes make a round. Row 45, for example, gets change 45 % 20 = 5 with round number 2,
  // which sets the longitude to 180.
  for (std::size_t i = 0; i < count; ++i) {
    // Each change is given the round it is made in, so that it alternates
    // from round to round.
    changes[i % std::size(changes)](row, i / std::size(changes));
    rows.push_back(row.clone());
  }
  // A line longer than the room a piece keeps for one.
  rows[count / 2].station_id = std::string(5000, 'S');
  // Only the finished copy in the middle got the long station id, not the running row, so the row
  // after it returns to an ordinary id and the kept text has to change twice.
  return rows;
}

TEST(TableWriter, StreamingWriterWritesEveryRowsLine) {
  sl_testing::TempDir dir;
  const std::vector<TableRow> rows = varied_rows(60'000);
  CollectingSink kept;
  TableWriter streaming(dir / "out" / "t.csv");
  VariableCounts streaming_counts;
  // Built from csv_line without the sink, so the sink's text is itself checked before it serves as
  // the reference.
  std::string lines = std::string(kHeader) + "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lines += rows[i].csv_line() + "\n";
    kept.push(rows[i]);
    // Rows the caller keeps and rows handed over, batches of both.
    if (i / 5000 % 2 == 0) {
      streaming.push(rows[i], streaming_counts);
    } else {
      // Rows 5000 to 9999 take this path, rows 0 to 4999 the other, and so on by turns, so the
      // writer must accept copies and temporaries in one stream.
      streaming.push(rows[i].clone(), streaming_counts);
    }
  }
  const std::string expected = kept.text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(expected == lines);
  ASSERT_GT(expected.size(), std::size_t{5} << 20);  // several of the stream's buffers
  EXPECT_EQ(streaming_counts, kept.counts);
  EXPECT_EQ(streaming.row_count(), 60'000u);
  // Until it is finished, only the temporary exists.
  EXPECT_EQ(sl_testing::names_in(dir / "out").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "t.csv"));

  auto written = streaming.finish();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(sl_testing::slurp(dir / "out" / "t.csv") == expected);
  EXPECT_EQ(written->sha256, sl_nexrad::s3::hex_sha256(expected));
  EXPECT_EQ(written->bytes, expected.size());
  EXPECT_EQ(written->rows, 60'000u);
  EXPECT_EQ(sl_testing::names_in(dir / "out"), std::set<std::string>{"t.csv"});
  // Once only; a moved-from writer has no file to write.
  ASSERT_FALSE(streaming.finish());
  // A second finish fails with EINVAL and still names the path, so a caller cannot take it for
  // another success.
  EXPECT_EQ(streaming.finish().error().message, "cannot write " + (dir / "out" / "t.csv").string() +
                                                    ": Invalid argument (os error 22)");
  TableWriter moved = std::move(streaming);
  // A moved-from writer can still be called; its path is empty, which is why nothing stands
  // between "cannot write" and the colon.
  ASSERT_FALSE(streaming.finish());
  EXPECT_EQ(streaming.finish().error().message, "cannot write : Invalid argument (os error 22)");
  // The new owner takes over the finished state as well, so it cannot write the table again. The
  // placed file survives all these failed calls.
  EXPECT_FALSE(moved.finish());
  EXPECT_EQ(sl_testing::names_in(dir / "out"), std::set<std::string>{"t.csv"});
}

// Parts of uneven sizes (empty ones among them), more than the stream
// holds at once, between rows pushed one by one: the writer gives the
// table of the same rows pushed in order, and the same counts.
TEST(TableWriter, PartsAreWrittenInPartOrder) {
  sl_testing::TempDir dir;
  const std::vector<TableRow> rows = varied_rows(50'000);
  // The first 9000 and last 3000 rows are pushed singly, which leaves 38000 for the parts and
  // shows that both ways join without a gap.
  const std::size_t before = 9'000, after = 3'000;
  std::vector<std::size_t> starts{before};  // part i holds rows [starts[i], starts[i + 1])
  for (std::size_t i = 0; starts.back() < rows.size() - after; ++i) {
    // Part sizes run 0, 419, 838 and so on: 7919 % 2500 = 419 and 15838 % 2500 = 838. The minimum
    // cuts the last part off at row 47000.
    starts.push_back(std::min(rows.size() - after, starts.back() + (i * 7919) % 2500));
  }
  const std::size_t parts = starts.size() - 1;
  ASSERT_GT(parts, 20u);
  // Parts may be made on several threads at once, so this only reads the shared rows and bounds
  // and writes to the sink it is given.
  const PartMaker make = [&](std::size_t part, RowSink& sink) {
    for (std::size_t i = starts[part]; i < starts[part + 1]; ++i) sink.push(rows[i]);
  };
  CollectingSink reference;
  for (const TableRow& row : rows) reference.push(row);
  const std::string expected = reference.text();

  TableWriter streaming(dir / "t.csv");
  VariableCounts streamed_counts;
  for (std::size_t i = 0; i < before; ++i) streaming.push(rows[i], streamed_counts);
  streaming.push_parts(parts, make, streamed_counts);
  for (std::size_t i = rows.size() - after; i < rows.size(); ++i) {
    streaming.push(rows[i], streamed_counts);
  }
  // Counts gathered inside the parts must be added to those of the single pushes, which went into
  // the same map.
  EXPECT_EQ(streamed_counts, reference.counts);
  EXPECT_EQ(streaming.row_count(), rows.size());
  auto written = streaming.finish();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(sl_testing::slurp(dir / "t.csv") == expected);
  EXPECT_EQ(written->sha256, sl_nexrad::s3::hex_sha256(expected));
  EXPECT_EQ(written->rows, rows.size());
  EXPECT_EQ(written->bytes, expected.size());

  // Parts streamed towards a path that cannot be made fail as rows do.
  TableWriter failing(dir / "t.csv" / "sub" / "u.csv");
  VariableCounts counts;
  failing.push_parts(parts, make, counts);
  VariableCounts part_counts;
  // Counts the rows of the parts directly, because the counts must be complete even when the file
  // cannot be created.
  for (std::size_t i = before; i < rows.size() - after; ++i) ++part_counts[rows[i].variable];
  EXPECT_EQ(counts, part_counts);
  ASSERT_FALSE(failing.finish());
  // The path's supposed parent is the table placed above; the failing writer must leave it alone.
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"t.csv"});
}

// A table of many mebibytes made in parts, each text going to disk as it is
// written: the file placed is the whole table.
TEST(TableWriter, StreamingALargeTableInPartsPlacesItWhole) {
  sl_testing::TempDir dir;
  const std::vector<TableRow> rows = varied_rows(20'000);
  const std::size_t parts = 12;
  CollectingSink kept;
  for (std::size_t part = 0; part < parts; ++part) {
    // Each part repeats all 20000 rows, so the table has 240000 rows although only one set is held
    // as input.
    for (const TableRow& row : rows) kept.push(row);
  }
  const std::string expected = kept.text();
  ASSERT_GT(expected.size(), std::size_t{20} << 20);
  VariableCounts counts;
  TableWriter streaming(dir / "t.csv");
  streaming.push_parts(
      parts,
      [&rows](std::size_t, RowSink& sink) {
        // The part number is not needed, as the parts are alike. An exchange of two parts would go
        // unnoticed here; PartsAreWrittenInPartOrder covers that.
        for (const TableRow& row : rows) sink.push(row);
      },
      counts);
  auto written = streaming.finish();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(sl_testing::slurp(dir / "t.csv") == expected);
  EXPECT_EQ(written->sha256, sl_nexrad::s3::hex_sha256(expected));
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"t.csv"});
}

// A part whose making runs out of memory, on a thread or on the caller's,
// ends the parts with that exception raised to the caller, for the
// program's entry to report; nothing is placed.
TEST(TableWriter, APartThatRunsOutOfMemoryRaisesItToTheCaller) {
  sl_testing::TempDir dir;
  const std::vector<TableRow> rows = varied_rows(2'000);
  // With 30 parts these are the first, one in the middle of the work and the last, so the
  // exception meets different numbers of parts before and after it.
  for (const std::size_t bad : {std::size_t{0}, std::size_t{5}, std::size_t{29}}) {
    SCOPED_TRACE(bad);
    {
      // The inner block ends the writer's life before the directory is examined, as its temporary
      // may exist until it is destroyed.
      TableWriter streaming(dir / "t.csv");
      VariableCounts counts;
      EXPECT_THROW(streaming.push_parts(
                       30,
                       [&rows, bad](std::size_t part, RowSink& sink) {
                         // The exception has to leave push_parts with its type intact, even if it
                         // was raised on another thread, where an uncaught one would end the
                         // process.
                         if (part == bad) throw std::bad_alloc();
                         for (const TableRow& row : rows) sink.push(row);
                       },
                       counts),
                   std::bad_alloc);
    }
    EXPECT_TRUE(sl_testing::names_in(dir.path()).empty());
  }
}

TEST(TableWriter, StreamingEmptyTableIsTheHeaderAndReplacesAnOldFile) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "t.csv", "an older table\n");
  TableWriter writer(dir / "t.csv");
  // No row was pushed, so finish alone must write the header and replace the older file.
  auto written = writer.finish();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(sl_testing::slurp(dir / "t.csv"), std::string(kHeader) + "\n");
  EXPECT_EQ(written->bytes, 161u);
  EXPECT_EQ(written->rows, 0u);
  EXPECT_EQ(written->sha256, sl_nexrad::s3::hex_sha256(std::string(kHeader) + "\n"));
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"t.csv"});
}

TEST(TableWriter, StreamingFailuresLeaveNothing) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "file", "x");
  VariableCounts counts;
  {
    // The directories cannot be made: reported at the end, nothing made.
    TableWriter writer(dir / "file" / "sub" / "t.csv");
    // Enough rows to exceed one buffer, so pushes must go on quietly after the directory could not
    // be made.
    for (const TableRow& row : varied_rows(20'000)) writer.push(row.clone(), counts);
    auto written = writer.finish();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "cannot create " + (dir / "file" / "sub").string() +
                                           ": Not a directory (os error 20)");
  }
  {
    // The target is a directory: the rename fails and the temporary goes.
    std::filesystem::create_directories(dir / "taken.csv");
    // A file cannot be renamed onto a directory, so this writer fails only at the last step, after
    // the whole temporary has been written.
    TableWriter writer(dir / "taken.csv");
    writer.push(sample_row(), counts);
    auto written = writer.finish();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "cannot write " + (dir / "taken.csv").string() + ": Is a directory (os error 21)");
  }
  {
    // A writer dropped part way, as when a later input fails, leaves no file.
    TableWriter writer(dir / "dropped.csv");
    // finish is not called, so the destructor alone has to remove the temporary.
    for (const TableRow& row : varied_rows(20'000)) writer.push(row.clone(), counts);
  }
  EXPECT_EQ(sl_testing::names_in(dir.path()), (std::set<std::string>{"file", "taken.csv"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "taken.csv"));
  EXPECT_EQ(sl_testing::slurp(dir / "file"), "x");
}

// The two ways a table command ends a writer. finish with the caller's
// work runs it once every byte is written, with the figures finish returns,
// and still fails as it would without it. finish_unplaced leaves the whole
// file beside its path and place puts it there, each failing as finish
// would at that step.
TEST(TableWriter, FinishWithWorkBesideOrUnplacedThenPlace) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "file", "x");
  std::filesystem::create_directories(dir / "taken.csv");
  VariableCounts counts;
  // The two errors belong to two steps. For the path under a file, the place error is empty
  // because place is not reached.
  struct Case {
    std::filesystem::path out;
    std::string unplaced_error;  ///< empty when finish_unplaced succeeds
    std::string place_error;     ///< empty when place succeeds
  };
  const Case cases[] = {
      {dir / "t.csv", "", ""},
      {dir / "taken.csv", "",
       "cannot write " + (dir / "taken.csv").string() + ": Is a directory (os error 21)"},
      {dir / "file" / "sub" / "t.csv",
       "cannot create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)", ""},
  };
  // Whether the step succeeded, checked against the failure expected of it
  // (none when `error` is empty).
  const auto went_on = [](const auto& step, const std::string& error) {
    if (error.empty()) {
      EXPECT_TRUE(step) << step.error().message;
    } else {
      EXPECT_FALSE(step);
      if (!step) {
        EXPECT_EQ(step.error().message, error);
      }
    }
    // Returns what happened, not what was expected, so the caller does not read the figures of a
    // step that failed.
    return step.has_value();
  };
  // The file's figures once it is in place.
  const auto expect_placed = [](const Case& c, const WrittenTable& written) {
    const std::string bytes = sl_testing::slurp(c.out);
    EXPECT_EQ(written.sha256, sl_nexrad::s3::hex_sha256(bytes));
    EXPECT_EQ(written.bytes, bytes.size());
    EXPECT_EQ(written.rows, 20'000u);
  };
  for (const Case& c : cases) {
    TableWriter unplaced(c.out);
    for (const TableRow& row : varied_rows(20'000)) unplaced.push(row.clone(), counts);
    auto written = unplaced.finish_unplaced();
    if (went_on(written, c.unplaced_error)) {
      // Asks for a regular file, not for mere existence, because taken.csv is there as a
      // directory; for t.csv it shows that nothing has been placed yet.
      EXPECT_FALSE(std::filesystem::is_regular_file(c.out)) << c.out;
      if (went_on(unplaced.place(), c.place_error)) expect_placed(c, *written);
    }

    // Writes the same rows to the same path again, so for t.csv it replaces the file the first
    // writer placed.
    TableWriter with_work(c.out);
    for (const TableRow& row : varied_rows(20'000)) with_work.push(row.clone(), counts);
    std::vector<WrittenTable> seen;
    auto finished = with_work.finish([&seen](const WrittenTable& t) { seen.push_back(t); });
    // The work depends only on the bytes being written. For taken.csv it has run once although
    // finish then fails at the rename; when the directory cannot be made it does not run.
    ASSERT_EQ(seen.size(), c.unplaced_error.empty() ? 1u : 0u) << c.out;
    // finish joins both steps, so the expected error is that of the first step to fail.
    if (went_on(finished, c.unplaced_error.empty() ? c.place_error : c.unplaced_error)) {
      EXPECT_EQ(seen[0].sha256, finished->sha256);
      EXPECT_EQ(seen[0].sha256, written->sha256);
      expect_placed(c, seen[0]);
    }
  }
  EXPECT_EQ(sl_testing::names_in(dir.path()),
            (std::set<std::string>{"file", "t.csv", "taken.csv"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "taken.csv"));
}

TEST(TableWriter, PartStartsRampUpToTheLargestPart) {
  using Starts = std::vector<std::size_t>;
  // The lists hold the bounds of the parts, one more entry than there are parts, so 0 items give
  // only {0}. Sizes double from 128 to 2048 and then stay there, and the last part takes the rest:
  // 5000 - 3968 = 1032 and 6100 - 6016 = 84.
  const std::pair<std::size_t, Starts> cases[] = {
      {0, {0}},
      {1, {0, 1}},
      {128, {0, 128}},
      {129, {0, 128, 129}},
      {5000, {0, 128, 384, 896, 1920, 3968, 5000}},
      {6100, {0, 128, 384, 896, 1920, 3968, 6016, 6100}},
  };
  for (const auto& [items, starts] : cases) {
    EXPECT_EQ(TableWriter::part_starts(items), starts) << items;
  }
}

// In a child limited to files of 3 MiB, a table of more fails in the
// middle of the stream, pushed row by row or in parts with many still in
// flight when the limit is passed: the error names the file and nothing is
// left.
bool streaming_fails_past_the_file_limit(const std::filesystem::path& dir, bool in_parts) {
  // Ignoring the signal turns a write past the limit into an EFBIG error that the writer can
  // report; by default the signal would end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{3 << 20, 3 << 20};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  TableWriter writer(dir / "t.csv");
  VariableCounts counts;
  const std::vector<TableRow> rows = varied_rows(80'000);
  if (in_parts) {
    // 80000 rows give 160 parts of 500; the count divides evenly, so no row is left out.
    const std::size_t per_part = 500;
    writer.push_parts(
        rows.size() / per_part,
        [&](std::size_t part, RowSink& sink) {
          for (std::size_t i = part * per_part; i < (part + 1) * per_part; ++i) sink.push(rows[i]);
        },
        counts);
  } else {
    for (const TableRow& row : rows) writer.push(row.clone(), counts);
  }
  auto written = writer.finish();
  // The directory is examined while the writer still exists, so finish itself must have removed
  // the temporary, not the destructor.
  return !written &&
         written.error().message ==
             "cannot write " + (dir / "t.csv").string() + ": File too large (os error 27)" &&
         std::filesystem::is_empty(dir);
}

TEST(TableWriter, StreamingWriteErrorInTheMiddleLeavesNothing) {
  sl_testing::TempDir dir;
  for (const bool in_parts : {false, true}) {
    // The statement runs in a child process, which keeps the lowered limit away from the other
    // tests. _Exit ends the child without running destructors, so the directory remains for the
    // parent to check.
    EXPECT_EXIT(std::_Exit(streaming_fails_past_the_file_limit(dir.path(), in_parts) ? 0 : 1),
                testing::ExitedWithCode(0), "")
        << in_parts;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LineRenderer, ValuesAreTheShortestRoundTripText) {
  // Values and errors of the kinds tables hold (few decimals, integers,
  // signs, magnitudes around the renderer's shortcuts) rendered by the
  // renderer as csv_line writes them.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -2.5,
                                271.15,
                                0.1 + 0.2,
                                1e-7,
                                1e21,
                                0.0001,
                                0.00015,
                                999999999.9999,
                                1e9,
                                -1e9 + 0.5,
                                123456.7891,
                                5e-324,
                                4503599627370497.0,
                                NAN,
                                INFINITY,
                                -INFINITY,
                                2.675,
                                0.30000000000000004};
  // A fixed nonzero start makes the sequence the same in every run. The xorshift steps below would
  // stay at zero forever if they began there.
  std::uint64_t state = 88172645463325252u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Dividing a whole number below two million by a power of ten up to a million gives the short
    // decimals tables hold: 271150 / 1000 = 271.15.
    const double scale = std::pow(10.0, static_cast<int>(state % 7));
    const double v = static_cast<double>(static_cast<std::int64_t>(state >> 20) % 2000000) / scale;
    values.push_back(i % 2 ? v : -v);
    // Adds up to four billionths, which gives texts with many digits; a remainder of 0 leaves the
    // value as it was.
    values.push_back(v + 1e-9 * static_cast<double>(state % 5));
  }
  // One renderer serves all rows, so text it kept from an earlier row would show up as a
  // difference.
  detail::LineRenderer renderer;
  std::string expected, text;
  TableRow row = sample_row();
  for (std::size_t i = 0; i < values.size(); ++i) {
    row.value = values[i];
    // Errors run through the list backwards, so every value passes through both columns, mostly
    // next to a different partner.
    row.error = values[values.size() - 1 - i];
    expected += row.csv_line() + "\n";
    renderer.append(text, row);
  }
  EXPECT_TRUE(text == expected);
}

TEST(LineRenderer, FixedColumnsAreTheGeneralText) {
  // Latitudes, longitudes, elevations and levels around the renderer's own
  // fixed-point rounding: exact ties at 1 and 5 decimals (0.25, 1/64), signs
  // and zeros, the smallest doubles, the edge of its range (1e13), the
  // general routine's words, and random doubles of every magnitude it takes.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.25,
                                0.75,
                                -2.25,
                                0.05,
                                0.15,
                                1.0 / 64,
                                3.0 / 64,
                                -1.0 / 64,
                                -0.000001,
                                0.000005,
                                -0.0000049999,
                                71.2889,
                                -156.7833,
                                179.999995,
                                5e-324,
                                -2.2250738585072014e-308,
                                9999999999999.99,
                                1e13,
                                -1e13,
                                1e13 + 0.25,
                                1e300,
                                4503599627370496.5,
                                NAN,
                                INFINITY,
                                -INFINITY};
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 40000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Any sign and mantissa with a binary exponent from 2^-40 to 2^50.
    const std::uint64_t exponent = 1023 - 40 + (state >> 11) % 91;
    // The mask keeps the sign and the 52 mantissa bits, and the biased exponent, 983 to 1073, goes
    // between them. It is neither 0 nor 2047, so no subnormal, infinity or NaN arises here; those
    // come from the list above.
    const std::uint64_t bits = (state & 0x800FFFFFFFFFFFFFu) | exponent << 52;
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // Adds half a unit of the fifth decimal to a value rounded to five decimals, where the
    // smallest rounding error would change the printed digit.
    values.push_back(std::round(v * 100000) / 100000 + 0.000005);  // near a tie
  }
  detail::LineRenderer renderer;
  std::string expected, text;
  TableRow row = sample_row();
  for (std::size_t i = 0; i < values.size(); ++i) {
    row.latitude_deg = values[i];
    row.longitude_deg = values[values.size() - 1 - i];
    // The offsets give the four columns different values in one row, and the remainder wraps them
    // around the end of the list.
    row.elevation_m = values[(i + 7) % values.size()];
    row.level_pa = values[(i + 13) % values.size()];
    expected += row.csv_line() + "\n";
    renderer.append(text, row);
  }
  // Checked first, because a difference in length is reported as two numbers, while the comparison
  // below says only that the texts differ.
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

TEST(RevisionOf, CountsCharacters) {
  EXPECT_EQ(revision_of("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            "e3b0c44298fc");
  // Texts shorter than twelve characters, the empty one included, come back whole.
  EXPECT_EQ(revision_of("abcde"), "abcde");
  EXPECT_EQ(revision_of(""), "");
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so twelve of them are 24 bytes. A cut after
  // twelve bytes would keep only six.
  for (int i = 0; i < 14; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(revision_of(wide), wide.substr(0, 24));
}

TEST(SafeStationId, ReplacesSeparatorsAndControls) {
  EXPECT_EQ(safe_station_id("USM00070026"), "USM00070026");
  // Every replaced character gives its own underscore, so the carriage return and line feed leave
  // two in a row.
  EXPECT_EQ(safe_station_id("a,b\"c\r\nd\te\x7f"), "a_b_c__d_e_");
  // C1 controls (NEL among them) go too; other two-byte characters stay.
  EXPECT_EQ(safe_station_id("a\xC2\x85"
                            "b\xC2\x9F"
                            "c\xC2\xA0\xC3\xA9"),
            "a_b_c\xC2\xA0\xC3\xA9");
}

TEST(RowProvenance, DerivationsCopy) {
  RowProvenance base{"0123456789ab", "", std::nullopt, at(2019, 8, 20, 6, 57, 18), std::nullopt};
  Instant t1 = at(2010, 6, 1, 0, 0, 0);
  Instant t2 = at(2010, 6, 1, 12, 0, 0);
  // The two settings can be made in either order with the same result, as each returns a changed
  // copy and leaves the other field alone.
  RowProvenance a = base.measuring("sonde_level").nominal(t1);
  RowProvenance b = base.nominal(t1).measuring("sonde_level");
  EXPECT_EQ(a, b);
  // Setting the nominal time again replaces the earlier one in the new copy only; a still has t1
  // when it is applied below.
  EXPECT_EQ(a.nominal(t2).nominal_time, t2);
  EXPECT_EQ(base.measurement, "");
  EXPECT_FALSE(base.nominal_time);
  EXPECT_FALSE(a.received_time);
  EXPECT_EQ(a.published_time, base.published_time);
  TableRow row;
  a.apply_to(row);
  // Changed after the row was filled: neither the derived provenance nor the row may still depend
  // on the base.
  base.revision = "changed";
  EXPECT_EQ(row.revision, "0123456789ab");
  EXPECT_EQ(row.nominal_time, t1);
}
