/*
 * Checks the steps a table command shares with others: reading --out and the time window, locking
 * the output, and placing a CSV together with its JSON record. The steps build on one another: the
 * options are checked, OutputHold::take claims the place with a lock named after the record, a
 * TableWriter takes the rows, and write_table renders the record from the finished CSV's figures
 * and places both. Refusals are compared by their full message, so the wording and the path it
 * names are fixed here too. Tests that create files do so in a temporary directory of their own.
 */
#include "sl_obs/table_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "sl_nexrad/digest.hpp"
#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace frame = sl_obs::table_command;

// Only the last extension is exchanged, so a.b.csv keeps its inner dot. A name already ending in
// .json maps to itself, which is the collision guard_out has to refuse.
TEST(TableCommand, RecordPathBesideTheCsv) {
  EXPECT_EQ(frame::record_path("out/t.csv"), fs::path("out/t.json"));
  EXPECT_EQ(frame::record_path("t"), fs::path("t.json"));
  EXPECT_EQ(frame::record_path("a.b.csv"), fs::path("a.b.json"));
  EXPECT_EQ(frame::record_path("t.json"), fs::path("t.json"));
}

TEST(TableCommand, WindowEndsMayBeEqual) {
  // The two spellings, with dashes and Z or compact without it, must parse to the same instant.
  // The JSON form leaves the Z out.
  auto w =
      frame::check_out_and_window(fs::path("t.csv"), "2026-08-31T12:00:00Z", "20260831T120000");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->start, w->end);
  EXPECT_EQ(frame::window_json(*w).dump(),
            R"({"start":"2026-08-31T12:00:00","end":"2026-08-31T12:00:00"})");
}

TEST(TableCommand, WindowChecksInOrder) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string message;
  };
  // In the first case the end is unreadable as well, so the expected message shows that a missing
  // --start is reported before --end is parsed.
  const std::vector<Case> cases = {
      {std::nullopt, "bad", "--start is required"},
      {"2026-08-31T12:00:00Z", std::nullopt, "--end is required"},
      {"2026-08-31T12:00:00Z", "2026-08-31T11:59:59Z",
       "--end 2026-08-31T11:59:59 precedes --start 2026-08-31T12:00:00"},
  };
  for (const Case& c : cases) {
    auto w = frame::check_window(c.start, c.end);
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error().message, c.message);
    // The form with --out reports the same once --out passes.
    EXPECT_EQ(frame::check_out_and_window(fs::path("t.csv"), c.start, c.end).error().message,
              c.message);
  }
  // A parse failure passes through check_window with the parser's own text, without the option
  // prefix that check_open_window adds.
  EXPECT_EQ(frame::check_window("x", "2026-08-31T12:00:00Z").error().message,
            sl_nexrad::s3::parse_time("x").error().message);
  const sl_nexrad::s3::Instant t = *sl_nexrad::s3::parse_time("2026-08-31T12:00:00Z");
  EXPECT_TRUE(frame::check_order(t, t));
  // Order is judged at full nanosecond resolution: equal instants pass, and a start one nanosecond
  // late is enough to fail.
  EXPECT_TRUE(frame::check_order(t, t + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(frame::check_order(t + std::chrono::nanoseconds(1), t));
}

TEST(TableCommand, OpenWindowBoundsAreEachOptional) {
  using sl_nexrad::s3::Instant;
  const Instant noon = *sl_nexrad::s3::parse_time("2026-08-31T12:00:00Z");
  const Instant before = noon - std::chrono::seconds(1);
  // Taken from the parser itself, so the cases below fix the option prefix but not the parser's
  // wording.
  const std::string bad_x = sl_nexrad::s3::parse_time("x").error().message;
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    frame::BoundOrder order;
    std::optional<Instant> want_start;
    std::optional<Instant> want_end;
    std::string message;  ///< empty for a window
  };
  const auto checked = frame::BoundOrder::checked;
  const auto unchecked = frame::BoundOrder::unchecked;
  // An absent bound stays absent in the result and cannot cause an order failure. With both texts
  // unreadable, "x" and "y", only the --start failure is expected.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, checked, std::nullopt, std::nullopt, ""},
      {"2026-08-31T12:00:00Z", std::nullopt, checked, noon, std::nullopt, ""},
      {std::nullopt, "20260831T120000", checked, std::nullopt, noon, ""},
      {"2026-08-31T12:00:00Z", "2026-08-31T12:00:00", checked, noon, noon, ""},
      {"2026-08-31T12:00:00Z",
       "2026-08-31T11:59:59Z",
       checked,
       {},
       {},
       "--end 2026-08-31T11:59:59 precedes --start 2026-08-31T12:00:00"},
      // Unchecked, a start after the end is a window nothing falls inside.
      {"2026-08-31T12:00:00Z", "2026-08-31T11:59:59Z", unchecked, noon, before, ""},
      // Each bound is named in its own failure, --start before --end.
      {"x", "y", checked, {}, {}, "--start: " + bad_x},
      {"2026-08-31T12:00:00Z", "x", unchecked, {}, {}, "--end: " + bad_x},
      {std::nullopt, "x", checked, {}, {}, "--end: " + bad_x},
  };
  for (const Case& c : cases) {
    const std::string label = c.start.value_or("-") + " " + c.end.value_or("-");
    auto w = frame::check_open_window(c.start, c.end, c.order);
    // An empty message marks a case that must give a window; the others stop here because there is
    // no window to read bounds from.
    if (!c.message.empty()) {
      ASSERT_FALSE(w) << label;
      EXPECT_EQ(w.error().message, c.message) << label;
      continue;
    }
    ASSERT_TRUE(w) << label << ": " << w.error().message;
    EXPECT_EQ(w->start, c.want_start) << label;
    EXPECT_EQ(w->end, c.want_end) << label;
  }
  // A program's own reading of a bound replaces parse_time, and its
  // failure is still named by the option.
  auto midnight = [](std::string_view text) -> sl_nexrad::s3::Result<Instant> {
    if (text == "today") return *sl_nexrad::s3::parse_time("2026-08-31T00:00:00Z");
    return sl_nexrad::s3::fail("not a day");
  };
  // The start goes through the given reader and the missing end is not handed to it as text, or
  // "not a day" would come back.
  auto own = frame::check_open_window("today", std::nullopt, checked, midnight);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->start, *sl_nexrad::s3::parse_time("2026-08-31T00:00:00Z"));
  EXPECT_EQ(frame::check_open_window("today", "tomorrow", checked, midnight).error().message,
            "--end: not a day");
}

// Both ends are inclusive: with start and end at t, t itself is inside and t plus one nanosecond
// is not. A missing end sets no limit on its side.
TEST(TableCommand, OpenWindowHoldsItsGivenEnds) {
  const sl_nexrad::s3::Instant t = *sl_nexrad::s3::parse_time("2026-08-31T12:00:00Z");
  const auto tick = std::chrono::nanoseconds(1);
  EXPECT_TRUE(frame::OpenWindow{}.contains(t));
  EXPECT_TRUE((frame::OpenWindow{t, t}.contains(t)));
  EXPECT_FALSE((frame::OpenWindow{t, t}.contains(t + tick)));
  EXPECT_FALSE((frame::OpenWindow{t, std::nullopt}.contains(t - tick)));
  EXPECT_TRUE((frame::OpenWindow{std::nullopt, t}.contains(t - tick)));
  // With the start one tick after the end, t meets the end but not the start, so the reversed
  // window stays empty.
  EXPECT_FALSE((frame::OpenWindow{t + tick, t}.contains(t)));
}

TEST(TableCommand, OutChecksWithoutAWindow) {
  sl_testing::TempDir dir;
  // Folds both outcomes into one string; the "ok " prefix keeps an accepted path from being
  // mistaken for an error text.
  auto message = [](const std::optional<fs::path>& out) {
    auto r = frame::check_out(out);
    return r ? "ok " + r->string() : r.error().message;
  };
  EXPECT_EQ(message(std::nullopt), "--out FILE.csv is required");
  EXPECT_EQ(message(dir.path()),
            "--out " + dir.path().string() + " is a directory; give the CSV path");
  // Neither the file nor a .csv extension is required, and the accepted path comes back unchanged.
  EXPECT_EQ(message(dir / "t"), "ok " + (dir / "t").string());
  // The window-checking form still reports the --out faults first.
  EXPECT_EQ(frame::check_out_and_window(std::nullopt, "bad", "bad").error().message,
            "--out FILE.csv is required");
}

TEST(TableCommand, OutRefusesDevicesFifosAndSocketsThemselvesOrThroughALink) {
  sl_testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "to-fifo.csv");
  // Stands where the record of r.csv would go, so r.csv itself does not exist and only the record
  // path can cause the refusal.
  ASSERT_EQ(::mkfifo((dir / "r.json").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // sun_path is a fixed array and the copy below includes the terminating zero, so the path must
  // be strictly shorter than the array. A long temporary directory name stops the test here
  // instead of overrunning it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the file system; the entry does not depend on
  // anyone listening.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  sl_testing::spit(dir / "plain", "x");
  fs::create_symlink(dir / "plain", dir / "to-plain.csv");
  fs::create_symlink(dir / "nowhere", dir / "dangling.csv");

  struct Case {
    fs::path out;
    std::string refusal;  ///< empty: accepted
  };
  // The message names the path as it was given, even when the kind was found behind a link. For
  // r.csv it names r.json, the place that is blocked.
  auto refusal = [](const fs::path& p, std::string_view kind) {
    return p.string() + ": is a " + std::string(kind) + ", not a regular file; give the CSV path";
  };
  const std::vector<Case> cases = {
      {"/dev/null", refusal("/dev/null", "character device")},
      {dir / "fifo", refusal(dir / "fifo", "FIFO")},
      {dir / "to-fifo.csv", refusal(dir / "to-fifo.csv", "FIFO")},
      {dir / "sock", refusal(dir / "sock", "socket")},
      {dir / "r.csv", refusal(dir / "r.json", "FIFO")},  // the record's place counts too
      {dir / "to-plain.csv", ""},                        // the link is replaced, not followed
      {dir / "dangling.csv", ""},
      {dir / "new.csv", ""},
  };
  for (const Case& c : cases) {
    auto r = frame::check_out(c.out);
    EXPECT_EQ(r ? std::string() : r.error().message, c.refusal) << c.out;
  }
  ::close(sock);
}

TEST(TableCommand, OutRefusesDevAndProcAndLinksIntoThemWhereverTheyLead) {
  sl_testing::TempDir dir;
  // A descriptor of a regular file: /proc/self/fd/N leads to it, so the
  // kind check alone would let it pass and the rename replace the link.
  sl_testing::spit(dir / "plain", "x");
  // The descriptor must stay open until the cases have run, because /proc/self/fd/N exists only as
  // long as descriptor N does.
  const int fd = ::open((dir / "plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
  fs::create_symlink(descriptor, dir / "fd.csv");
  fs::create_symlink(dir / "fd.csv", dir / "to-fd.csv");  // a chain through it
  fs::create_symlink("/dev/shm", dir / "devdir");         // a directory link into /dev
  fs::create_symlink(descriptor, dir / "r.json");         // the record's place
  fs::create_symlink(dir / "plain", dir / "to-plain.csv");
  auto refusal = [](const fs::path& p) {
    return p.string() + ": is under /dev or /proc, or a link into them; give the CSV path";
  };
  struct Case {
    fs::path out;
    std::string refusal;  ///< empty: accepted
  };
  // The accepted paths mark the limits of the rule: a link to an ordinary file passes, and
  // devices.csv passes because whole path components count, not a leading "dev". The refused ones
  // reach /dev or /proc directly, through dots, through a chain of links, through a linked
  // directory or by the record's path.
  const std::vector<Case> cases = {
      {descriptor, refusal(descriptor)},
      {"/proc/self/cwd/t.csv", refusal("/proc/self/cwd/t.csv")},
      {"/dev/shm/t.csv", refusal("/dev/shm/t.csv")},
      {"/dev/../dev/shm/t.csv", refusal("/dev/../dev/shm/t.csv")},
      {dir / "fd.csv", refusal(dir / "fd.csv")},
      {dir / "to-fd.csv", refusal(dir / "to-fd.csv")},
      {dir / "devdir" / "t.csv", refusal(dir / "devdir" / "t.csv")},
      {dir / "r.csv", refusal(dir / "r.json")},
      {dir / "to-plain.csv", ""},
      {dir / "devices.csv", ""},  // a name is no place
  };
  for (const Case& c : cases) {
    auto r = frame::check_out(c.out);
    EXPECT_EQ(r ? std::string() : r.error().message, c.refusal) << c.out;
  }
  ::close(fd);
  // check_out only judges a path. The link and the file behind it must be as they were before the
  // calls.
  EXPECT_TRUE(fs::is_symlink(dir / "fd.csv"));
  EXPECT_EQ(sl_testing::slurp(dir / "plain"), "x");
}

TEST(TableCommand, TwoOutNamesOfOneRecordTakeOneLock) {
  sl_testing::TempDir dir;
  // The lock belongs to the record, not the CSV: t.csv, t.txt and t all give t.json and therefore
  // .t.json.lock. Two runs with different CSV names would otherwise overwrite one record.
  auto held = frame::OutputHold::take(dir / "t.csv", "test.table.v1");
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_TRUE(fs::exists(dir / ".t.json.lock"));
  for (const fs::path& other : {dir / "t.txt", dir / "t", dir / "." / "t.csv"}) {
    auto second = frame::OutputHold::take(other, "test.table.v1");
    ASSERT_FALSE(second.has_value()) << other;
    // The refusal names the path the second caller gave, not the one that holds the lock.
    EXPECT_EQ(second.error().message, other.string() + ": another run is writing this output");
  }
  // u.csv has the record u.json and so a lock of its own, which is free while t.csv is still held.
  EXPECT_TRUE(frame::OutputHold::take(dir / "u.csv", "test.table.v1").has_value());
}

// A record path that holds a record of another kind (a fetch record, the
// table record of another program) is refused and kept; the table's own
// record and a file that is no record are replaced as before.
TEST(TableCommand, ARecordOfAnotherKindIsNeverReplaced) {
  sl_testing::TempDir dir;
  struct Case {
    std::string name;
    std::string record;
    bool refused;
  };
  // The schema has to be recognised both in indented and in compact JSON, as the first two cases
  // are laid out differently.
  const std::vector<Case> cases = {
      {"a fetch record", "{\n  \"schema\": \"nimbo-obs.igra2-fetch.v1\",\n  \"files\": []\n}\n",
       true},
      {"another program's table record", "{\"schema\":\"nimbo-obs.ndbc-table.v1\"}", true},
      {"this table's record", "{\n  \"schema\": \"test.table.v1\"\n}\n", false},
      {"no record", "notes\n", false},
      {"a JSON text that is no record", "[1, 2]", false},
  };
  // The hold ends with its iteration and releases the lock, so the next case can take the same
  // output again.
  for (const Case& c : cases) {
    sl_testing::spit(dir / "fetch.json", c.record);
    auto hold = frame::OutputHold::take(dir / "fetch.csv", "test.table.v1");
    EXPECT_EQ(!hold.has_value(), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(hold.error().message, "--out " + (dir / "fetch.csv").string() +
                                          " would overwrite " + (dir / "fetch.json").string())
          << c.name;
    }
    // Holds in the accepted cases too: taking the output does not touch an existing record, which
    // is replaced only when a new pair is written.
    EXPECT_EQ(sl_testing::slurp(dir / "fetch.json"), c.record) << c.name;
  }
}

TEST(TableCommand, OneHoldPerOutputAndAFailedRunLeavesNothing) {
  sl_testing::TempDir dir;
  const fs::path csv = dir / "new" / "tree" / "t.csv";
  // Leftovers of a killed run, and a file that only looks like one.
  fs::create_directories(csv.parent_path());
  // The first two names end in two numbers, as a temporary's name does, and belong to the CSV and
  // the record in turn. The third ends in x and does not match that form.
  for (const char* name : {".t.csv.tmp-99999-0", ".t.json.tmp-99999-1", ".t.csv.tmp-x"}) {
    sl_testing::spit(csv.parent_path() / name, "stale");
  }
  {
    auto hold = frame::OutputHold::take(csv, "test.table.v1");
    ASSERT_TRUE(hold.has_value()) << hold.error().message;
    EXPECT_TRUE(fs::exists(csv.parent_path() / ".t.json.lock"));
    EXPECT_FALSE(fs::exists(csv.parent_path() / ".t.csv.tmp-99999-0"));
    EXPECT_FALSE(fs::exists(csv.parent_path() / ".t.json.tmp-99999-1"));
    // A second take is refused even inside the same process, so the lock does not merely keep
    // other processes out.
    auto second = frame::OutputHold::take(csv, "test.table.v1");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, csv.string() + ": another run is writing this output");
  }
  EXPECT_FALSE(fs::exists(csv.parent_path() / ".t.json.lock"));
  // Removes the lookalike so that the directory is empty during the next hold. Its survival below
  // then shows that the hold keeps a directory it did not make, rather than one it could not
  // remove.
  fs::remove(csv.parent_path() / ".t.csv.tmp-x");
  {
    auto hold = frame::OutputHold::take(csv, "test.table.v1");
    ASSERT_TRUE(hold.has_value());
  }
  EXPECT_TRUE(fs::exists(csv.parent_path()));  // there before the hold: kept

  // The directories a hold made go again when its run writes no pair.
  const fs::path deep = dir / "a" / "b" / "t.csv";
  {
    auto hold = frame::OutputHold::take(deep, "test.table.v1");
    ASSERT_TRUE(hold.has_value());
    EXPECT_TRUE(fs::is_directory(deep.parent_path()));
    // Declared after the hold and so destroyed before it: a temporary of the writer is gone by the
    // time the hold removes the directories, which must be empty for that.
    sl_obs::table::TableWriter writer(deep);
  }
  // Both levels the hold created, a and a/b, are gone.
  EXPECT_FALSE(fs::exists(dir / "a"));
  sl_testing::spit(dir / "plain", "x");
  // A regular file stands where a directory is needed, so making the directories fails with
  // ENOTDIR, and the message names the directory, not the CSV.
  auto blocked = frame::OutputHold::take(dir / "plain" / "sub" / "t.csv", "test.table.v1");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "cannot create " + (dir / "plain" / "sub").string() +
                                         ": Not a directory (os error 20)");
}

// Station and value follow from i, so row 2 is S2 with 282; two tables with different row counts
// differ in content.
sl_obs::table::TableRow row_of(int i) {
  sl_obs::table::TableRow row;
  row.source = "test";
  row.station_id = "S" + std::to_string(i);
  row.variable = "temperature_k";
  row.value = 280 + i;
  row.measurement = "level";
  row.revision = "abcdef012345";
  return row;
}

// Writes a table of `rows` rows and a record of `record_bytes` bytes as a pair.
sl_nexrad::s3::Result<std::string> write_pair(const fs::path& csv, int rows,
                                              std::size_t record_bytes) {
  // The hold lives until this function returns and releases the lock then, which lets a test call
  // write_pair again for the same path.
  auto hold = frame::OutputHold::take(csv, "test.table.v1");
  if (!hold) return std::unexpected(hold.error());
  sl_obs::table::TableWriter writer(csv);
  sl_obs::table::VariableCounts counts;
  for (int i = 0; i < rows; ++i) writer.push(row_of(i), counts);
  return frame::write_table(*hold, writer, [&](const sl_obs::table::WrittenTable& written) {
    // The record opens with the digest of the CSV, which lets a test prove that the two files
    // belong together. Digest and newline take 65 bytes, and the resize below only pads: 0 leaves
    // 65 bytes, 5000 gives 5000.
    std::string text = written.sha256 + "\n";
    text.resize(std::max(record_bytes, text.size()), ' ');
    return text;
  });
}

TEST(TableCommand, ThePairIsPlacedOverLinksNeverThroughThem) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "victim.csv", "victim csv");
  sl_testing::spit(dir / "victim.json", "victim record");
  // The links are relative and point at real files, so writing through them would change the
  // victims compared below.
  fs::create_symlink("victim.csv", dir / "t.csv");
  fs::create_symlink("victim.json", dir / "t.json");
  auto text = write_pair(dir / "t.csv", 3, 0);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_FALSE(fs::is_symlink(dir / "t.csv"));
  EXPECT_FALSE(fs::is_symlink(dir / "t.json"));
  EXPECT_EQ(sl_testing::slurp(dir / "t.json"), *text);
  // With no padding asked for, the record is exactly the digest line, so this ties the placed
  // record to the bytes of the placed CSV.
  EXPECT_EQ(*text, sl_nexrad::s3::hex_sha256(sl_testing::slurp(dir / "t.csv")) + "\n");
  EXPECT_EQ(sl_testing::slurp(dir / "victim.csv"), "victim csv");
  EXPECT_EQ(sl_testing::slurp(dir / "victim.json"), "victim record");
  // The full listing also shows that neither a lock nor a temporary is left after success.
  EXPECT_EQ(sl_testing::names_in(dir.path()),
            (std::set<std::string>{"t.csv", "t.json", "victim.csv", "victim.json"}));
}

TEST(TableCommand, TheRecordNamesTheCsvWhereItIsPlaced) {
  // Rendered before the CSV is renamed into place: neither a link at its
  // place nor a missing file changes the path the record gives.
  sl_testing::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "out");
  sl_testing::spit(dir / "elsewhere" / "victim.csv", "x");
  fs::create_symlink(dir / "elsewhere" / "victim.csv", dir / "out" / "link.csv");
  // The figures of a table without rows: 161 bytes are the 160-character header and its newline.
  const sl_obs::table::WrittenTable written{std::string(64, 'a'), 0, 161};
  for (const char* name : {"link.csv", "new.csv"}) {
    // Goes through elsewhere and back, so the record must give the path with the dots resolved,
    // yet keep the name link.csv instead of following it to victim.csv.
    const fs::path via_dots = dir / "elsewhere" / ".." / "out" / name;
    EXPECT_EQ(frame::record_head("s", "src", via_dots, written)["path"],
              (dir / "out" / name).string());
  }
}

TEST(TableCommand, AFileSizeLimitAtTheCsvOrTheRecordLeavesThePreviousPair) {
  struct Case {
    const char* what;  ///< what the limit stops: "csv" or "record"
    int rows;
    std::size_t record_bytes;
  };
  // Under a limit of 2000 bytes: many rows make the CSV too large, a long
  // record the record.
  const std::vector<Case> cases = {{"csv", 200, 0}, {"record", 0, 5000}};
  for (const Case& c : cases) {
    sl_testing::TempDir dir;
    const fs::path csv = dir / "t.csv";
    auto previous = write_pair(csv, 2, 0);
    ASSERT_TRUE(previous.has_value());
    const std::string old_csv = sl_testing::slurp(csv);
    const std::string expected =
        (std::string_view(c.what) == "csv" ? "cannot write " + csv.string()
                                           : std::string("cannot write the table record")) +
        ": File too large (os error 27)";
    // The limit holds for a whole process, and once the hard limit is lowered an ordinary process
    // cannot raise it again, so the failing run has a child to itself.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit returns EFBIG, error 27, instead of killing
      // the child.
      const rlimit limit{2000, 2000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The child reports by exit status alone. Leaving through _exit skips the destructors and
      // exit handlers it inherited, so it does not clean up the directory the parent still
      // examines.
      auto r = write_pair(csv, c.rows, c.record_bytes);
      ::_exit(!r && r.error().message == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    // In the record case the new CSV was complete before the failure, yet the old one must still
    // be there: a CSV may not be left in place without its own record.
    EXPECT_EQ(sl_testing::slurp(csv), old_csv) << c.what;
    EXPECT_EQ(sl_testing::slurp(dir / "t.json"), *previous) << c.what;
    EXPECT_EQ(sl_testing::names_in(dir.path()), (std::set<std::string>{"t.csv", "t.json"}))
        << c.what;
  }
}

TEST(TableCommand, GuardComparesCanonicalPaths) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "in" / "a.txt", "x");
  // A hard link has a canonical path of its own, so comparing paths alone would let it pass; the
  // guard must also recognise that both names are one file.
  fs::create_hard_link(dir / "in" / "a.txt", dir / "hard.csv");
  const std::vector<fs::path> inputs = {dir / "in" / "a.txt"};
  const std::string victim = (dir / "in" / "a.txt").string();
  auto refused = [&](const fs::path& out) {
    auto r = frame::guard_out(out, inputs);
    return r ? std::string() : r.error().message;
  };
  // The directory sub does not exist, so the dots must be resolved without opening it. The message
  // repeats the path as given and names the input as the victim.
  EXPECT_EQ(
      refused(dir / "in" / "sub" / ".." / "a.txt"),
      "--out " + (dir / "in" / "sub" / ".." / "a.txt").string() + " would overwrite " + victim);
  EXPECT_EQ(refused(dir / "hard.csv"),
            "--out " + (dir / "hard.csv").string() + " would overwrite " + victim);
  EXPECT_EQ(refused(dir / "in" / "a.csv"), "");
  // x.json is its own record path, so the CSV and the record would land on one file; no input is
  // involved.
  EXPECT_EQ(refused(dir / "x.json"),
            "--out " + (dir / "x.json").string() + " would overwrite " + (dir / "x.json").string());
  EXPECT_EQ(refused(dir / "new" / "t.csv"), "");
}

TEST(TableCommand, WholeSecondsTruncateTowardZero) {
  using namespace std::chrono;
  sl_obs::table_command::Instant t0{};
  // 7.5 seconds give 7 and the reverse gives -7, where rounding down would give -8.
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(7500), t0), 7);
  EXPECT_EQ(frame::whole_seconds(t0, t0 + milliseconds(7500)), -7);
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(500), t0 - milliseconds(700)), 1);
  EXPECT_EQ(frame::whole_seconds(t0 - milliseconds(700), t0 + milliseconds(500)), -1);
  // The difference is 0.4 seconds and gives 0. Cutting each instant to whole seconds first would
  // give 2 - 1 = 1.
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(2300), t0 + milliseconds(1900)), 0);
  // Instants further apart than a nanosecond count can span.
  auto first = *sl_nexrad::s3::civil_utc(1678, 1, 1, 0, 0, 0);
  auto last = *sl_nexrad::s3::civil_utc(2261, 12, 31, 23, 59, 59);
  // The span is about 584 years, while a signed 64-bit nanosecond count reaches about 292, so a
  // plain subtraction would overflow. The expected value is built from whole days plus 86399, the
  // seconds from midnight to 23:59:59.
  const std::int64_t days = (sys_days{2261y / 12 / 31} - sys_days{1678y / 1 / 1}).count();
  EXPECT_EQ(frame::whole_seconds(last, first), days * 86400 + 86399);
  EXPECT_EQ(frame::whole_seconds(first, last), -(days * 86400 + 86399));
}

}  // namespace
