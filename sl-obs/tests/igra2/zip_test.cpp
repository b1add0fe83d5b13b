/*
 * Checks how zip archives held in memory become station text. zip_members walks the local headers
 * and returns each member's name and raw bytes, while station_file_text joins the members, mends
 * invalid UTF-8 and passes content without a zip signature through as plain text. The real archive
 * supplies the known text, and zip_archive builds variants of it that differ in one detail, so a
 * refusal can be tied to its cause. Every refusal is compared as a message that begins with the
 * label handed in.
 */
#include "sl_obs/igra2/zip.hpp"

#include <gtest/gtest.h>

#include <random>

#include "sl_testing/support.hpp"
#include "sl_testing/zip_builder.hpp"

using namespace sl_obs::igra2;
using sl_testing::zip_archive;
using sl_testing::ZipEntry;

namespace {

constexpr std::string_view kLabel = "zips/USM00070026-data.txt.zip";

std::string real_archive() {
  return sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
}

// The text of the real archive's one member, taken from the bytes after
// its 30-byte header and 20-byte name.
std::string real_text() { return real_archive().substr(50, 16911); }

// Folds both outcomes into one string, so a table can compare them with a single EXPECT_EQ. An
// archive that is read when it should be refused shows up as "(read)" in the failure.
std::string message_of(std::string_view bytes, const ZipLimits& limits = {}) {
  auto r = zip_members(bytes, kLabel, limits);
  return r ? std::string("(read)") : r.error().message;
}

}  // namespace

TEST(ZipMembers, RealArchiveHoldsOneStoredMember) {
  auto members = zip_members(real_archive(), kLabel);
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "USM00070026-data.txt");
  EXPECT_EQ((*members)[0].data.size(), 16911u);
  EXPECT_TRUE((*members)[0].data.starts_with("#USM00070026 2010 06 01 00 2303"));
}

TEST(StationFileText, RealArchiveStoredAndDeflatedGiveTheSameText) {
  std::string text = real_text();
  // Guards the fixed offsets in real_text: a slice off by even one byte would fail here, before
  // the comparisons below. It also shows that the text ends in a line feed, so joining adds
  // nothing to it.
  ASSERT_TRUE(text.ends_with("712889 -1567833\n"));
  auto stored = station_file_text(real_archive(), kLabel);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, text);
  auto deflated = station_file_text(
      zip_archive({{.name = "USM00070026-data.txt", .data = text, .method = 8}}), kLabel);
  ASSERT_TRUE(deflated) << deflated.error().message;
  EXPECT_EQ(*deflated, text);
}

TEST(StationFileText, ContentWithoutTheSignatureIsPlainText) {
  struct Case {
    std::string bytes, text;
  };
  // The signature is all four bytes PK 03 04, so three of them, or PK with another pair, are text.
  // Empty input gives empty text and no error, and CR LF is kept. The byte FF becomes the three
  // bytes of U+FFFD. The literals break before "c" because c is a hex digit and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {"PK\x03", "PK\x03"},
      {"", ""},
      {"#USM00070026 2010\r\n", "#USM00070026 2010\r\n"},
      {"PK\x05\x06 not a local header", "PK\x05\x06 not a local header"},
      {"ab\xFF"
       "c",
       "ab\xEF\xBF\xBD"
       "c"},
  };
  for (const Case& c : cases) {
    auto text = station_file_text(c.bytes, kLabel);
    ASSERT_TRUE(text) << c.bytes;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(StationFileText, MembersFollowOneAnotherOnTheirOwnLines) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string text;
  };
  // After each member a line feed is added unless the text joined so far ends in one. An empty
  // first member therefore leaves "\n", while an empty member after "1\n" adds nothing. The entry
  // "dir/" is skipped, or its case would begin with a blank line, but a member with an empty name
  // is read.
  const Case cases[] = {
      {{{.name = "a.txt", .data = "#A\n1"}, {.name = "b.txt", .data = "#B\n2\n"}},
       "#A\n1\n#B\n2\n"},
      {{{.name = "a.txt", .data = "1"}, {.name = "b.txt", .data = "2", .method = 8}}, "1\n2\n"},
      {{{.name = "empty", .data = ""}, {.name = "b.txt", .data = "2\n"}}, "\n2\n"},
      {{{.name = "a.txt", .data = "1\n"}, {.name = "empty", .data = ""}}, "1\n"},
      {{{.name = "dir/", .data = ""}, {.name = "", .data = "x\xC3"}}, "x\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    auto text = station_file_text(zip_archive(c.entries), kLabel);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ZipMembers, Refusals) {
  const std::string text = real_text();
  const std::string label(kLabel);
  const std::string name = "USM00070026-data.txt";
  std::string deflated = sl_testing::raw_deflate(text);
  // Deflate fills bytes from the low bit: bit 0 marks the last block and bits 1 and 2 hold the
  // block type. Setting the whole first byte to FF makes both type bits 1, which is type 3.
  std::string corrupt = deflated;
  corrupt[0] = '\xFF';  // block type 3 does not exist
  struct Case {
    std::string bytes, message;
  };
  // A local header is 30 bytes before its name. The second case has 4 + 25 = 29 and so holds no
  // header at all, while the cut at 40 keeps the header and only 10 of the 20 name bytes. The last
  // case stores the corrupt stream as it is, then overwrites byte 8, the low byte of the method
  // field, to mark it as deflate. Its name also shows that a quote is escaped in messages.
  const Case cases[] = {
      {"PK\x03\x04", label + ": no zip member found (not a zip, or empty)"},
      {std::string("PK\x03\x04") + std::string(25, '\0'),
       label + ": no zip member found (not a zip, or empty)"},
      {zip_archive({{.name = "dir/"}}), label + ": no zip member found (not a zip, or empty)"},
      {sl_testing::zip_local_member({.name = name, .data = text}).substr(0, 40),
       label + ": a zip local header runs past the end of the file"},
      {zip_archive({{.name = name,
                     .data = text,
                     .method = 8,
                     .data_descriptor = true,
                     .sizes_in_header = false}}),
       label + ": member \"" + name +
           "\" defers its sizes to a data descriptor; this reader takes sizes from the local "
           "header only"},
      {sl_testing::zip_local_member({.name = name, .data = text, .keep_bytes = 16000}),
       label + ": member \"" + name +
           "\" declares 16911 compressed bytes and the file holds fewer; the archive object is "
           "truncated"},
      {zip_archive({{.name = "a.txt", .data = "x", .method = 12}}),
       label + ": member \"a.txt\" uses compression method 12; only stored and deflate are read"},
      {zip_archive({{.name = "a.txt", .data = "x", .method = 14}}),
       label + ": member \"a.txt\" uses compression method 14; only stored and deflate are read"},
      {zip_archive({{.name = name, .data = text, .method = 8, .declared = 16910}}),
       label + ": member \"" + name +
           "\" declares 16910 bytes and 16911 came out; a member cut short can inflate to a "
           "prefix without erroring"},
      // Deflate data whose first block has the reserved type 3.
      {zip_archive({{.name = "a\"b", .data = corrupt, .method = 0}}).replace(8, 1, "\x08"),
       label + ": member \"a\\\"b\" will not inflate: invalid block type"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.bytes), c.message);

  // A deflate stream without its end: the prefix that comes out is caught by its length.
  std::string cut = zip_archive({{.name = name, .data = text, .method = 8}});
  // The first 50 bytes are the 30-byte header and the 20-byte name. The stream is appended again
  // below, cut to half its length.
  std::string head = cut.substr(0, 50);
  std::uint32_t keep = static_cast<std::uint32_t>(deflated.size() / 2);
  // Offset 18 holds the compressed size, low byte first. It has to match the shortened stream, or
  // the member would be refused as truncated before any inflating. The uncompressed size at offset
  // 22 stays 16911 and is what exposes the cut.
  for (int k = 0; k < 4; ++k) head[18 + k] = static_cast<char>((keep >> (8 * k)) & 0xFF);
  std::string message = message_of(head + deflated.substr(0, keep));
  // How many bytes come out of half a stream depends on how the compressor laid it out, so only
  // the text on either side of that number is compared.
  EXPECT_TRUE(message.starts_with(label + ": member \"" + name + "\" declares 16911 bytes and "))
      << message;
  EXPECT_TRUE(
      message.ends_with(" came out; a member cut short can inflate to a prefix without "
                        "erroring"))
      << message;
}

TEST(ZipMembers, ReadsWhatTheLocalHeaderDescribes) {
  // A data descriptor flag with the sizes also in the header is read; a
  // stored member's declared size and its CRC are not looked at; the
  // central directory and short trailing bytes end the walk.
  std::string archive =
      zip_archive({{.name = "a.txt", .data = "one\n", .method = 8, .data_descriptor = true},
                   {.name = "b.txt", .data = "two", .declared = 99},
                   {.name = "", .data = "three"}});
  archive[14] ^= 0x55;  // the first member's CRC
  // The second variant loses its last 46 bytes and gains three bytes of a signature. The same
  // three members must come back, so the walk cannot depend on an intact end of the archive.
  for (const std::string& bytes : {archive, archive.substr(0, archive.size() - 46) + "PK\x03"}) {
    auto members = zip_members(bytes, kLabel);
    ASSERT_TRUE(members) << members.error().message;
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].name, "a.txt");
    EXPECT_EQ((*members)[0].data, "one\n");
    // Three bytes come back although the header declares 99, because a stored member's length is
    // its compressed size.
    EXPECT_EQ((*members)[1].data, "two");
    EXPECT_EQ((*members)[2].name, "");
    EXPECT_EQ((*members)[2].data, "three");
  }
}

TEST(ZipMembers, InflatedMembersStopAtTheCeiling) {
  EXPECT_EQ(kZipMemberCeiling, 536870912u);
  const std::string label(kLabel);
  // The text cap is far above the 1001 bytes used here, so only the member ceiling can cause a
  // refusal.
  ZipLimits limits{.member_ceiling = 1000, .text_cap = 1 << 20};
  std::string exact(1000, 'x'), over(1001, 'x');
  // The ceiling is inclusive: 1000 bytes pass and 1001 do not.
  EXPECT_EQ(message_of(zip_archive({{.name = "a", .data = exact, .method = 8}}), limits), "(read)");
  EXPECT_EQ(message_of(zip_archive({{.name = "a", .data = over, .method = 8}}), limits),
            label + ": member \"a\" expands past the 1000-byte ceiling");
  // The ceiling holds whatever size the header declares.
  EXPECT_EQ(
      message_of(zip_archive({{.name = "a", .data = over, .method = 8, .declared = 1000}}), limits),
      label + ": member \"a\" expands past the 1000-byte ceiling");
  // Stored members have no ceiling of their own.
  EXPECT_EQ(message_of(zip_archive({{.name = "a", .data = over}}), limits), "(read)");
}

TEST(StationFileText, JoinedTextIsCapped) {
  const std::string label(kLabel);
  const std::string refused = label + ": the text of its members is larger than 10 bytes";
  ZipLimits limits{.member_ceiling = 1000, .text_cap = 10};
  struct Case {
    std::vector<ZipEntry> entries;
    std::string outcome;
  };
  // The cap counts the finished text and is inclusive. "1234\n" and "1234" with its added line
  // feed make exactly 10 bytes and pass. Two invalid bytes grow to six, so "12", six bytes and a
  // line feed make 9 and pass, while "1234" in the same place makes 11 and is refused although its
  // raw data is only 7 bytes.
  const Case cases[] = {
      {{{.name = "a", .data = "123456789\n"}}, "123456789\n"},
      {{{.name = "a", .data = "1234\n"}, {.name = "b", .data = "1234", .method = 8}},
       "1234\n1234\n"},
      {{{.name = "a", .data = "1234567890"}}, refused},  // its line feed passes the cap
      {{{.name = "a", .data = "12345\n"}, {.name = "b", .data = "12345\n"}}, refused},
      {{{.name = "a", .data = "12\xFF\xFF\n"}}, "12\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {{{.name = "a", .data = "1234\xFF\xFF\n"}}, refused},  // replacement grows the text
  };
  for (const Case& c : cases) {
    auto text = station_file_text(zip_archive(c.entries), kLabel, limits);
    EXPECT_EQ(text ? *text : text.error().message, c.outcome);
  }
  // zip_members applies the cap as well, before any joining: 6 + 5 raw bytes make 11.
  EXPECT_EQ(
      message_of(zip_archive({{.name = "a", .data = "123456"}, {.name = "b", .data = "12345"}}),
                 limits),
      refused);
}

TEST(StationFileText, InvalidBytesAreRefusedBeforeTheirTextIsBuilt) {
  // 521 KB that inflate to 512 MiB of 0xFF: each byte would become a
  // three-byte U+FFFD, so the text passes the cap long before it is built.
  const std::string bomb = sl_testing::zip_of_repeated_byte("a.txt", '\xFF', kZipMemberCeiling);
  EXPECT_LT(bomb.size(), 600'000u);
  // The member is exactly as large as the ceiling and so passes that check, which leaves the text
  // cap to refuse it. The finished text would take 3 x 536870912 bytes.
  auto text = station_file_text(bomb, kLabel);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            std::string(kLabel) + ": the text of its members is larger than 536870912 bytes");
}

TEST(ZipMembers, DamagedArchivesFailCleanly) {
  // Bytes of two small archives changed at random, with a fixed seed: every
  // outcome is a text or a message naming the file, never a crash.
  const std::string text = real_text().substr(0, 2000);
  const std::string archives[] = {
      zip_archive({{.name = "a.txt", .data = text, .method = 8}, {.name = "b", .data = "x\n"}}),
      zip_archive({{.name = "a.txt", .data = text}}),
  };
  // The standard fixes the output of mt19937 for a given seed, and the code takes remainders of it
  // directly because the library's distributions may differ between platforms. A failing round can
  // therefore be repeated anywhere.
  std::mt19937 random(20260831);
  // Small limits bound what a damaged size or stream can produce, while the undamaged 2000-byte
  // text still fits.
  ZipLimits limits{.member_ceiling = 4096, .text_cap = 8192};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = archives[round % 2];
    int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      // Most changes land in the first header, where the sizes are.
      std::size_t at = random() % 3 ? random() % 40 : random() % bytes.size();
      bytes[at] = static_cast<char>(random());
    }
    // Every seventh round also cuts the archive to a random shorter length, which may be zero.
    if (round % 7 == 0) bytes.resize(random() % bytes.size());
    auto result = station_file_text(bytes, kLabel, limits);
    // A successful result is not examined, since damage to the signature turns the archive into
    // plain text and damage to stored data passes unnoticed.
    if (!result) {
      EXPECT_TRUE(result.error().message.starts_with(std::string(kLabel) + ": "))
          << result.error().message;
    }
  }
}
