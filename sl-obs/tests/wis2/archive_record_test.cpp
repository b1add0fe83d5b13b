// The subscribe record's writer: the spilled entries join the head into the
// same pretty text the whole record would render to, placed atomically; an
// earlier record moves aside.

#include "sl_obs/wis2/archive_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace wis2 = sl_obs::wis2;
using Ordered = nlohmann::ordered_json;

namespace {

// Entries differ only in their id. Fields not set here keep their defaults, yet must still appear
// in the written record.
wis2::Notification entry(std::string id) {
  wis2::Notification n;
  n.topic = "a/b/c/ctr/d";
  n.centre = "ctr";
  n.message_id = std::move(id);
  n.received = "2024-05-20T12:00:00";
  n.message_path = "/x/messages/ctr/m.json";
  n.payload_bytes = 4;
  n.integrity_verified = false;
  n.transport_delay_s = -3;
  return n;
}

TEST(Wis2ArchiveRecord, EntriesJoinTheHeadAsOnePrettyRecord) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  };
  // No entry tests closing an empty list, and one entry tests a list without separators. The last
  // case mixes escapes, a 100,000-character id and a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"no entry", {}},
      {"one entry", {"one"}},
      {"texts to escape and a long one",
       {"quote \" and \\ and \n line", std::string(100'000, 'q'), "bad \xFF utf-8"}},
  };
  for (const Case& c : cases) {
    sl_testing::TempDir tmp;
    auto writer = wis2::RecordWriter::open(tmp.path());
    ASSERT_TRUE(writer) << writer.error().message;
    for (const std::string& id : c.ids) ASSERT_TRUE(writer->add(entry(id)));
    EXPECT_EQ(writer->entries(), c.ids.size());
    wis2::RecordHead head;
    head.broker = "b";
    head.coverage.messages = c.ids.size();
    // Out of order on purpose: sorted they are 1, 3, 5 with median 3, while the middle one as
    // given is 1.
    head.transport_delays = {5, 1, 3};
    auto text = writer->finish(head);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, sl_testing::slurp(tmp / "record.json")) << c.name;
    const Ordered parsed = Ordered::parse(*text);
    // Parsing and rendering again must reproduce every byte. The ordered JSON type keeps members
    // in file order, so a changed order is not hidden. Parsing rejects invalid UTF-8, so the
    // writer must have replaced the \xFF byte.
    EXPECT_EQ(*text, parsed.dump(2) + "\n") << c.name;
    EXPECT_EQ(parsed["schema"], "nimbo-obs.wis2-subscribe.v1");
    EXPECT_EQ(parsed["transport_delay_s"]["median_s"], 3);
    ASSERT_EQ(parsed["notifications"].size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // All 20 members are written for each entry, including those entry() leaves unset.
      EXPECT_EQ(parsed["notifications"][i].size(), 20u);
      // The id with the bad byte cannot come back unchanged, so only its presence is checked.
      if (c.ids[i].find('\xFF') == std::string::npos) {
        EXPECT_EQ(parsed["notifications"][i]["message_id"], c.ids[i]);
      }
    }
    // Nothing but the record is left beside it.
    EXPECT_EQ(sl_testing::names_in(tmp.path()), std::set<std::string>{"record.json"}) << c.name;
  }
}

TEST(Wis2ArchiveRecord, AnEarlierRecordMovesAside) {
  sl_testing::TempDir tmp;
  // With no earlier record the move succeeds and creates nothing.
  EXPECT_TRUE(wis2::move_record_aside(tmp.path(), "20240520T120000000000000"));
  EXPECT_TRUE(sl_testing::names_in(tmp.path()).empty());
  sl_testing::spit(tmp / "record.json", "old");
  EXPECT_TRUE(wis2::move_record_aside(tmp.path(), "20240520T120000000000000"));
  EXPECT_EQ(sl_testing::names_in(tmp.path()),
            std::set<std::string>{"record-20240520T120000000000000.json"});
  EXPECT_EQ(sl_testing::slurp(tmp / "record-20240520T120000000000000.json"), "old");
  // A record that cannot be written leaves the earlier file as it was.
  sl_testing::spit(tmp / "record.json", "kept");
  // Without write permission on the directory, no file can be created or renamed in it.
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto writer = wis2::RecordWriter::open(tmp.path());
  // Opening may already fail here, and root bypasses permissions, so the failure of finish is
  // checked only when neither applies.
  if (writer && ::geteuid() != 0) {
    wis2::RecordHead head;
    auto text = writer->finish(head);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().message.starts_with("cannot write the record: "))
        << text.error().message;
    EXPECT_EQ(sl_testing::slurp(tmp / "record.json"), "kept");
  }
  // Write permission is needed again before the directory's files can be removed.
  fs::permissions(tmp.path(), fs::perms::owner_all);
}

}  // namespace
