/*
 * Runs the tar reading code over archives whose contents are known and compares the members and
 * the exact failure texts that come back. Archives are either made by the system's tar and gzip or
 * built block by block in memory, where a header must be sealed again after an edit unless the bad
 * checksum is the point. The bytes then go through `read_all`, which pulls members until the end
 * or a failure, or through `check_whole`, which pushes pieces into a `TarCheck`. Two tests feed
 * randomly damaged archives through these paths, and the last ones cover the read-ahead wrapper
 * that reads its inner reader on a thread.
 */
#include "sl_obs/tar.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using namespace sl_obs::tar;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Both fields can be filled at once: members read before a failure stay in `members`, so a case
// can expect some members and an error.
struct Outcome {
  Members members;
  std::string error;  // empty when the pass ended without a failure
};

// Reads every member; after the end or a failure `next` must stay at the end.
Outcome read_all(std::unique_ptr<ByteReader> reader, bool gzip) {
  Outcome out;
  TarMembers members = tar_members(std::move(reader), gzip, "t.tar");
  // The bound keeps a reader that never ends from hanging the test. If it still yields something
  // after 1000 calls, the expectation below the loop fails.
  for (int guard = 0; guard < 1000; ++guard) {
    auto m = members.next();
    if (!m) break;
    // There are two layers here: an empty optional is the end of the archive, while a filled one
    // holds either a member or a failure.
    if (!m->has_value()) {
      out.error = m->error().message;
      break;
    }
    out.members.emplace_back((*m)->name, (*m)->data);
  }
  // This tests the outer optional, so it rejects a repeated failure as well as a further member.
  EXPECT_FALSE(members.next().has_value());
  return out;
}

Outcome read_all(std::string bytes, bool gzip = false) {
  return read_all(memory_reader(std::move(bytes)), gzip);
}

// Overwrites in place and writes no terminator, so what lay behind the new bytes stays. The range
// must lie inside the block, or the block would grow past 512 bytes.
void put(std::string& block, std::size_t offset, std::string_view bytes) {
  block.replace(offset, bytes.size(), bytes);
}

// Fills the digits from the right over a string of zeros, so 1000 in 11 digits becomes
// "00000001750". A value that needs more digits loses its high ones silently.
std::string octal(std::uint64_t value, int digits) {
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value; --i, value >>= 3)
    s[i] = static_cast<char>('0' + (value & 7));
  return s;
}

// Writes the checksum field over the block's unsigned (or signed) byte sum.
void seal(std::string& block, bool signed_sum = false) {
  // The field counts as eight blanks in its own sum. Blanking it first also keeps old digits out,
  // so a block can be sealed again after each edit.
  put(block, 148, "        ");
  long long sum = 0;
  // The two sums differ only for bytes from 0x80 up: 0xe9 adds 233 unsigned but -23 signed, which
  // is 256 less.
  for (char c : block)
    sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  // Six digits are enough, since 512 * 255 = 130560 is below 8^6 = 262144. The explicit length 2
  // keeps the NUL, at which a plain literal would end.
  put(block, 148, octal(static_cast<std::uint64_t>(sum), 6) + std::string("\0 ", 2));
}

// A ustar header block for a member.
std::string header(std::string_view name, std::uint64_t size, char type = '0') {
  // The name may take at most 100 bytes, since the mode field starts at offset 100 and is written
  // over it.
  std::string b(512, '\0');
  put(b, 0, name);
  put(b, 100, "0000644");
  // Eleven digits leave the twelfth byte of the field NUL. Sizes of 8^11 and more do not fit and
  // are written in base-256 by the tests that need them.
  put(b, 124, octal(size, 11));
  put(b, 136, "14512345670");
  b[156] = type;
  // The literal is split because "\000" would be read as one octal escape and not as a NUL
  // followed by two zero digits.
  put(b, 257,
      std::string_view("ustar\0"
                       "00",
                       8));
  // Has to come last, because the sum covers every field written above.
  seal(b);
  return b;
}

std::string padded(std::string data) {
  // Rounds up to whole blocks: 0 stays 0, 5 and 512 give 512, and 513 gives 1024.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string member(std::string_view name, std::string data, char type = '0') {
  // The header is finished in its own statement, so the size is taken before `data` is moved from.
  // Tests that want a declared size and a body that disagree call `header` directly.
  std::string bytes = header(name, data.size(), type);
  return bytes + padded(std::move(data));
}

// Two zero blocks. The member reader stops at the first one, while `TarCheck` requires both.
const std::string kEnd(1024, '\0');

// The checksum failure for a block, its unsigned sum computed independently.
std::string sum_message(std::uint64_t stated, const std::string& block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    // Counts the checksum field as blanks whatever it holds, so this also works for blocks whose
    // field was overwritten after sealing.
    sum += (i >= 148 && i < 156) ? 0x20 : static_cast<unsigned char>(block[i]);
  }
  return "t.tar: a tar header's checksum does not add up (stated " + std::to_string(stated) +
         ", computed " + std::to_string(sum) + "); the stream is not a tar archive or is corrupt";
}

std::string gzip(const sl_testing::TempDir& dir, std::string_view bytes) {
  sl_testing::spit(dir / "part", bytes);
  // With -n the file name and time stay out of the gzip header, so the output depends on the bytes
  // alone.
  auto r = sl_testing::run({"/usr/bin/gzip", "-c", "-n", (dir / "part").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(TarMembers, ArchivesOfTheSystemTar) {
  sl_testing::TempDir dir;
  const fs::path src = dir / "src";
  // One byte more than a block, so the data takes two blocks, the second almost all padding.
  const std::string b_bin(513, '\x9c');
  const std::string one_part(150, 'n');  // a long single name
  // 141 bytes in all, too long for the 100-byte name field, but the slash lets it be divided into
  // a prefix of 60 and a name of 80.
  const std::string split =
      std::string(60, 'p') + "/" + std::string(80, 'q');  // fits ustar's prefix
  sl_testing::spit(src / "a.txt", "alpha");
  sl_testing::spit(src / "empty", "");
  sl_testing::spit(src / "sub" / "b.bin", b_bin);
  sl_testing::spit(src / (one_part + ".nc"), "long");
  sl_testing::spit(src / split, "pq");
  fs::create_symlink("a.txt", src / "link");

  struct Case {
    std::string format;
    std::vector<std::string> inputs;
    Members expected;
  };
  // Follows the order in which the inputs are given to tar. The symlink and the directory are
  // archived too but must yield no member.
  const Members common = {{"a.txt", "alpha"}, {"empty", ""}, {"sub/b.bin", b_bin}, {split, "pq"}};
  auto with = [&](Members m, std::string name) {
    // Index 2 is right behind "empty", which matches the long name's place in `all` because the
    // link before it gives no member.
    m.insert(m.begin() + 2, {std::move(name), "long"});
    return m;
  };
  // GNU tar's pax form keeps long paths in pax records, which are not
  // applied: the member keeps the first 100 bytes of its header's name.
  Members pax_names = with(common, one_part.substr(0, 100));
  // `split` is the last member, and its 141 bytes are cut to the 100 that the header holds.
  pax_names.back().first = split.substr(0, 100);
  const std::vector<std::string> all = {"a.txt", "empty", "link", one_part + ".nc", "sub", split};
  // Leaves out the 153-byte name: it has no slash to divide it at, so ustar cannot store it.
  const std::vector<std::string> short_names = {"a.txt", "empty", "link", "sub", split};
  const std::vector<Case> cases = {
      {"gnu", all, with(common, one_part + ".nc")},  // long name through a type L member
      {"pax", all, pax_names},
      {"ustar", short_names, common},  // the prefix field
  };
  for (const Case& c : cases) {
    const fs::path archive = dir / (c.format + ".tar");
    std::vector<std::string> argv = {
        "/usr/bin/tar", "--format=" + c.format, "-cf", archive.string(), "-C", src.string()};
    argv.insert(argv.end(), c.inputs.begin(), c.inputs.end());
    auto r = sl_testing::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = sl_testing::slurp(archive);

    Outcome plain = read_all(open_file_reader(archive).value(), false);
    EXPECT_EQ(plain.error, "") << c.format;
    EXPECT_EQ(plain.members, c.expected) << c.format;

    // Compressed as one gzip member, and as two with the stream split at
    // various bytes: the same members.
    const std::string whole = gzip(dir, bytes);
    EXPECT_EQ(read_all(whole, true).members, c.expected) << c.format;
    // A cut at 0 puts an empty gzip member in front, 511 and 512 fall beside and on a block edge,
    // and the last one leaves a single byte for the second member.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512},
                            std::size_t{1000}, bytes.size() / 2, bytes.size() - 1}) {
      Outcome two = read_all(gzip(dir, bytes.substr(0, cut)) + gzip(dir, bytes.substr(cut)), true);
      EXPECT_EQ(two.error, "") << c.format << " cut at " << cut;
      EXPECT_EQ(two.members, c.expected) << c.format << " cut at " << cut;
    }
  }
}

TEST(TarMembers, GzipFailuresAreReadFailures) {
  sl_testing::TempDir dir;
  const std::string tar = member("a", "alpha") + member("b", std::string(3000, 'b')) + kEnd;
  const std::string gz = gzip(dir, tar);

  // Read with the flag off, the compressed stream is no tar archive.
  Outcome off = read_all(gz + std::string(512, '\0'), false);
  // The 512 zeros appended above make sure that a full block can be read, so the failure is about
  // the checksum and not about a short block.
  EXPECT_TRUE(off.error.starts_with("t.tar: a tar header's checksum")) << off.error;

  // A gzip trailer is checked when the stream is read to its end, which an
  // archive without an end marker is.
  std::string bad_crc = gzip(dir, member("a", "alpha"));
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so the eighth byte from the end is
  // the first of the CRC. The compressed data itself stays intact.
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  std::string bad_member = gz + "junk that is not gzip";
  // In order: no bytes at all, a tar that was never compressed, a stream cut in half, and a wrong
  // CRC.
  const std::vector<std::string> broken = {"", tar, gz.substr(0, gz.size() / 2), bad_crc};
  for (const std::string& bytes : broken) {
    Outcome o = read_all(bytes, true);
    EXPECT_TRUE(o.error.starts_with("t.tar: reading the tar stream: ")) << bytes.size() << o.error;
    // Something must follow the prefix, so the underlying reason is not lost.
    EXPECT_GT(o.error.size(), std::string("t.tar: reading the tar stream: ").size());
  }
  // Behind the end marker nothing is read, so trailing junk is never seen.
  EXPECT_EQ(read_all(bad_member, true).members.size(), 2u);
}

TEST(TarMembers, HandBuiltHeaders) {
  std::string signed_block = header("\xe9t\xe9.nc", 2);
  // With two 0xe9 bytes in the name the signed sum is 512 below the unsigned one, so only a reader
  // that also accepts signed sums takes this block.
  seal(signed_block, true);
  std::string nul_sum = header("a", 0);
  // An all-NUL field reads as 0, so the expected failure is a mismatch with 0 stated, not a field
  // that is not octal.
  put(nul_sum, 148, std::string(8, '\0'));
  std::string bad_sum_field = header("a", 0);
  // Seven bytes replace the digits and the NUL, while the blank that `seal` put in the eighth byte
  // stays. The x makes the field unreadable as octal.
  put(bad_sum_field, 148, "12x4567");
  std::string wrong_sum = header("a", 0);
  put(wrong_sum, 148, "0000001");
  // A field shorter than 12 bytes keeps the tail of the zero size below it, so "-1" is read as
  // "-1000000000". Sealing afterwards keeps the checksum right, so the size is what gets judged.
  auto with_size = [](std::string_view size_field) {
    std::string b = header("f", 0);
    put(b, 124, size_field);
    seal(b);
    return b;
  };
  std::string b256(12, '\0');
  // The top bit marks the field as base-256, and the last two bytes give 3 * 256 + 232 = 1000.
  b256[0] = '\x80';
  b256[10] = '\x03';
  b256[11] = '\xe8';  // 1000
  std::string b256_overflow(12, '\0');
  b256_overflow[0] = '\x80';
  b256_overflow[1] = '\x01';  // 2^80
  // This value still fits 64 bits, but rounding it up to whole blocks does not, which is a
  // different failure from the overflow above.
  std::string b256_max(12, '\xff');
  b256_max.replace(0, 4, std::string("\x80\0\0\0", 4));  // 2^64 - 1
  std::string prefixed = header("c.nc", 1);
  put(prefixed, 345, "a/b");
  seal(prefixed);
  std::string prefix_no_magic = prefixed;
  // Without the ustar magic the bytes at 345 must not be taken as a prefix, so the expected name
  // is just "c.nc".
  put(prefix_no_magic, 257, "gnuxx");
  seal(prefix_no_magic);
  const std::string pax = member("./PaxHeaders/x", "30 path=renamed-by-a-pax-record\n", 'x');

  struct Case {
    std::string name;
    std::string bytes;
    Members members;
    std::string error;
  };
  // Ending on a block edge without an end marker is no failure here, but a partial block is. With
  // leading blanks the size counts as 0, so the next header follows at once; any other size would
  // swallow it as data. A long name applies to the next header only, even if that is a directory
  // and yields nothing, so "own" keeps its name. A size equal to the cap is accepted and fails
  // only for lack of data, while one byte more is refused for its size.
  const std::vector<Case> cases = {
      {"empty file", "", {}, ""},
      {"no end marker", member("a", "1") + member("b", "22"), {{"a", "1"}, {"b", "22"}}, ""},
      {"300 bytes",
       std::string(300, 'x'),
       {},
       "t.tar: the tar stream ended inside a block (300 of 512 bytes)"},
      {"signed checksum", signed_block + padded("ok") + kEnd, {{"\uFFFDt\uFFFD.nc", "ok"}}, ""},
      {"NUL checksum", nul_sum, {}, sum_message(0, nul_sum)},
      {"checksum not octal",
       bad_sum_field,
       {},
       "t.tar: a tar header's checksum field is not octal"},
      {"checksum wrong", wrong_sum, {}, sum_message(1, wrong_sum)},
      {"size 512",
       with_size(std::string("00000001000\0", 12)) + std::string(512, 's') + kEnd,
       {{"f", std::string(512, 's')}},
       ""},
      {"size 0", member("z", "") + member("y", "1"), {{"z", ""}, {"y", "1"}}, ""},
      {"size 513", member("m", std::string(513, 'm')) + kEnd, {{"m", std::string(513, 'm')}}, ""},
      {"base-256 size",
       with_size(b256) + padded(std::string(1000, 'k')),
       {{"f", std::string(1000, 'k')}},
       ""},
      {"base-256 overflow", with_size(b256_overflow), {}, "t.tar: a base-256 size overflows"},
      {"padded length overflow",
       with_size(b256_max),
       {},
       "t.tar: member \"f\" declares 18446744073709551615 bytes, more than a tar stream can hold"},
      {"leading blanks", with_size("   1000") + member("n", "1"), {{"f", ""}, {"n", "1"}}, ""},
      {"size not octal",
       with_size("00000009000"),
       {},
       "t.tar: a tar header's size field is not octal"},
      {"size minus", with_size("-1"), {}, "t.tar: a tar header's size field is not octal"},
      {"long name",
       member("././@LongLink", std::string("deep/name.nc\0\0", 14), 'L') + member("trunc", "d"),
       {{"deep/name.nc", "d"}},
       ""},
      {"long name used by a directory",
       member("././@LongLink", "dir/", 'L') + member("d/", "", '5') + member("own", "o"),
       {{"own", "o"}},
       ""},
      {"pax header skipped", pax + member("kept", "k"), {{"kept", "k"}}, ""},
      {"prefix", prefixed + padded("p"), {{"a/b/c.nc", "p"}}, ""},
      {"no magic, no prefix", prefix_no_magic + padded("p"), {{"c.nc", "p"}}, ""},
      {"NUL inside the name",
       member(std::string("a\0b", 3), "x"),
       {{std::string("a\0b", 3), "x"}},
       ""},
      {"types",
       member("old", "0", '\0') + member("contig", "7", '7') + member("sym", "", '2') +
           member("dir/", "", '5') + member("ll", "x", 'K') + member("glob", "g", 'g'),
       {{"old", "0"}, {"contig", "7"}},
       ""},
      {"cut short",
       header("f", 1000) + std::string(100, 'c'),
       {},
       "t.tar: member \"f\" is cut short by the end of the stream"},
      {"cut inside the padding",
       header("f", 10) + std::string(100, 'c'),
       {},
       "t.tar: member \"f\" is cut short by the end of the stream"},
      {"after the end marker", member("a", "1") + kEnd + member("b", "2"), {{"a", "1"}}, ""},
      {"over the member cap",
       header("big.nc", kMaxMemberBytes + 1),
       {},
       "t.tar: member big.nc is larger than 536870912 bytes"},
      {"at the member cap",
       header("big.nc", kMaxMemberBytes) + std::string(10, 'b'),
       {},
       "t.tar: member \"big.nc\" is cut short by the end of the stream"},
      {"failure after a member",
       member("a", "1") + std::string(7, 'x'),
       {{"a", "1"}},
       "t.tar: the tar stream ended inside a block (7 of 512 bytes)"},
  };
  for (const Case& c : cases) {
    Outcome o = read_all(c.bytes);
    EXPECT_EQ(o.members, c.members) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

// A reader that fails the test when asked for anything past `limit` bytes.
class BoundedReader final : public ByteReader {
 public:
  BoundedReader(std::string bytes, std::size_t limit) : bytes_(std::move(bytes)), limit_(limit) {}
  std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
    if (at_ >= limit_) return std::unexpected("read past the end marker");
    // A read that reaches the limit is shortened and succeeds; only the next call fails. The
    // ReadAhead test uses this to get a failure behind a known number of bytes.
    const std::size_t n = std::min({size, bytes_.size() - at_, limit_ - at_});
    std::copy_n(bytes_.data() + at_, n, out);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t limit_;
  std::size_t at_ = 0;
};

TEST(TarMembers, AsksNothingAfterTheEndMarker) {
  const std::string first = member("a", "1");
  const std::string bytes = first + kEnd + member("b", "2");
  // The limit allows the member's 1024 bytes and one zero block, so even asking for the second
  // zero block would show up as an error.
  Outcome o = read_all(std::make_unique<BoundedReader>(bytes, first.size() + 512), false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.members, (Members{{"a", "1"}}));
}

TEST(TarMembers, EndWithoutMarkerReadsAgain) {
  TarMembers members = tar_members(memory_reader(member("a", "1")), false, "t.tar");
  EXPECT_TRUE(members.next().has_value());
  // The stream runs out in this call. The next one asks again at an exhausted stream and must give
  // the same quiet end.
  EXPECT_FALSE(members.next().has_value());
  EXPECT_FALSE(members.next().has_value());
}

TEST(TarFields, OctalAndBase256) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
  };
  // A leading space leaves nothing to parse and gives 0, while a tab, a vertical tab and the bytes
  // 0xa0 and 0x85 around digits are dropped. The largest value has 22 digits, 1 + 21 * 3 = 64
  // bits; one more is 2^64 and has no value. The literal with 0xa0 is split because the 7 would
  // otherwise join the hex escape.
  const std::vector<Case> cases = {
      {std::string("0000644\0", 8), 0644},
      {std::string(8, '\0'), 0},
      {" 17", 0},
      {"\t17\v", 017},
      {"+17", 017},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"18", std::nullopt},
      {"\xa0"
       "7\x85",
       7},
      {"1777777777777777777777", 0xFFFFFFFFFFFFFFFFull},
      {"2000000000000000000000", std::nullopt},
  };
  // In the 4-byte field below, clearing the marker bit of 0xc0 leaves 0x40, which shifted by 24
  // bits is 2^30; the last byte adds 1.
  for (const Case& c : cases) EXPECT_EQ(octal_field(c.field), c.value) << c.field;
  // The 0x40 bit of a base-256 field is a value bit, not a sign.
  EXPECT_EQ(parse_size(std::string("\xc0\0\0\x01", 4), "t").value(), (std::uint64_t{1} << 30) + 1);
  // The same first byte with eleven more behind it stands for 2^94, beyond 64 bits.
  EXPECT_EQ(parse_size(std::string("\xc0"
                                   "\0\0\0\0\0\0\0\0\0\0\0",
                                   12),
                       "t")
                .error()
                .message,
            "t: a base-256 size overflows");
}

TEST(TarMembers, DamagedArchivesEndInOneLabelledFailure) {
  // Random byte damage to a small archive, plain and compressed: every pass
  // ends, and a failure always names the archive.
  sl_testing::TempDir dir;
  std::string tar = member("a", "alpha") + member("././@LongLink", "long/name", 'L') +
                    member("x", std::string(700, 'x')) + kEnd;
  const std::string gz = gzip(dir, tar);
  // A fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 800; ++round) {
    const bool compressed = round % 2 == 1;
    std::string bytes = compressed ? gz : tar;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // Always shortens, possibly to nothing. As 5 is odd, both plain and compressed rounds get cut.
    if (round % 5 == 0) bytes.resize(rng() % bytes.size());
    Outcome o = read_all(bytes, compressed);
    if (!o.error.empty()) {
      EXPECT_TRUE(o.error.starts_with("t.tar: ")) << o.error;
    }
    // The archive has three headers and normally yields two members; the third allows for a
    // long-name header that damage turned into a file.
    EXPECT_LE(o.members.size(), 3u);
  }
}

// The check's verdict on `bytes` handed over in pieces of `piece` bytes
// (the whole stream at once when 0): empty when whole, else the failure.
std::string check_whole(std::string_view bytes, std::size_t piece = 0) {
  TarCheck check("t.tar");
  // One more than the size covers everything in one piece and is never 0, so the loop always
  // advances. An empty stream is not fed at all and goes straight to `finish`.
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (auto fed = check.feed(bytes.substr(at, piece)); !fed) {
      // The first failure stays: a later piece and the end report it again.
      EXPECT_EQ(check.feed("more").error(), fed.error());
      EXPECT_EQ(check.finish().error(), fed.error());
      return fed.error().message;
    }
  }
  // Cuts and absent end blocks can only be known here, since until the end more bytes might have
  // followed.
  auto finished = check.finish();
  return finished ? "" : finished.error().message;
}

TEST(TarCheck, OnlyAWholeArchivePasses) {
  const std::string long_name = member("././@LongLink", std::string("deep/name.nc\0\0", 14), 'L');
  const std::string archive = member("a", "alpha") + long_name + member("x", std::string(700, 'x'));
  std::string wrong_sum = header("a", 0);
  put(wrong_sum, 148, "0000001");
  const std::string before_end = "t.tar: the tar stream ends before its two end-of-archive blocks";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: whole
  };
  // Stricter than the member reader: a stream must hold two zero blocks in a row, so a missing or
  // single one fails, and so does a header behind the first. Once both are seen, whatever follows
  // is ignored. A cut member is reported under its long name, not the one in its header.
  const std::vector<Case> cases = {
      {"whole", archive + kEnd, ""},
      {"record padding after the end", archive + std::string(10240, '\0'), ""},
      {"anything after the two end blocks", archive + kEnd + "junk" + member("b", "2"), ""},
      {"an empty long name", member("././@LongLink", "", 'L') + member("f", "") + kEnd, ""},
      {"empty", "", before_end},
      {"no end blocks", archive, before_end},
      {"one end block", archive + std::string(512, '\0'), before_end},
      {"a header after one end block", archive + std::string(512, '\0') + member("b", "2") + kEnd,
       "t.tar: the tar stream's first end-of-archive block is followed by a header"},
      {"cut in a member's data", header("f", 1000) + std::string(100, 'c'),
       "t.tar: member \"f\" is cut short by the end of the stream"},
      {"cut in a member's padding", header("f", 10) + std::string(100, 'c'),
       "t.tar: member \"f\" is cut short by the end of the stream"},
      {"cut in a long-named member", long_name + header("trunc", 100) + "dd",
       "t.tar: member \"deep/name.nc\" is cut short by the end of the stream"},
      {"cut in a header", member("a", "1") + std::string(7, 'x'),
       "t.tar: the tar stream ended inside a block (7 of 512 bytes)"},
      {"a wrong checksum", member("a", "1") + wrong_sum + kEnd, sum_message(1, wrong_sum)},
      {"over the member cap", header("big.nc", kMaxMemberBytes + 1),
       "t.tar: member big.nc is larger than 536870912 bytes"},
  };
  for (const Case& c : cases) {
    // The verdict must not depend on how the stream is divided: 0 feeds it whole, 1 splits every
    // field, 511 and 513 drift across block edges, and 4096 brings several blocks at once.
    for (std::size_t piece : {0, 1, 7, 511, 512, 513, 4096}) {
      EXPECT_EQ(check_whole(c.bytes, piece), c.error) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(TarCheck, AgreesWithTheMemberReader) {
  // Damaged archives: whatever the member reader fails with, the check fails
  // with too, and an archive the check passes reads without a failure.
  sl_testing::TempDir dir;
  const std::string tar = member("a", "alpha") + member("././@LongLink", "long/name", 'L') +
                          member("x", std::string(700, 'x')) + kEnd;
  std::mt19937 rng(12);
  int whole = 0;
  for (int round = 0; round < 800; ++round) {
    std::string bytes = tar;
    // Zero edits are possible, so some rounds keep an undamaged archive that the check can pass.
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    if (round % 3 == 0) bytes.resize(rng() % bytes.size());
    const Outcome read = read_all(bytes);
    const std::string checked = check_whole(bytes, 1 + rng() % 600);
    // Compared in one direction only: the check may fail where the reader succeeds, for example
    // when the end blocks were cut off.
    if (!read.error.empty()) {
      EXPECT_EQ(checked, read.error);
    }
    if (checked.empty()) {
      EXPECT_EQ(read.error, "");
      ++whole;
    }
  }
  // Without at least one passing archive the second half of the comparison would never have run.
  EXPECT_GT(whole, 0);
}

// Everything the inner reader gives comes through in order, whatever the
// sizes asked for, and its failure after the bytes before it; a reader let
// go before the end stops its thread.
TEST(ReadAhead, GivesTheInnerBytesThenItsEndOrFailure) {
  std::mt19937 rng(7);
  // Two chunks and 123 bytes longer than `kReadAheadChunks` full chunks, so the stream is more
  // than that many chunks can hold.
  std::string bytes((kReadAheadChunks + 2) * kReadAheadChunkBytes + 123, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  // Returns the failure text, or an empty string at a normal end. `got` keeps the bytes that came
  // before either.
  auto drain = [](ByteReader& reader, std::size_t step, std::string& got) -> std::string {
    std::vector<char> buffer(step);
    for (;;) {
      std::expected<std::size_t, std::string> n = reader.read(buffer.data(), buffer.size());
      if (!n) return n.error();
      if (*n == 0) return "";
      got.append(buffer.data(), *n);
    }
  };
  for (const std::size_t step :
       {std::size_t{7777}, kReadAheadChunkBytes, 3 * kReadAheadChunkBytes}) {
    SCOPED_TRACE(step);
    std::unique_ptr<ByteReader> ahead = read_ahead(memory_reader(bytes));
    std::string got;
    EXPECT_EQ(drain(*ahead, step, got), "");
    EXPECT_TRUE(got == bytes);
    char more = 0;
    // Asking again after the end must return 0 once more and not wait for further data.
    EXPECT_EQ(ahead->read(&more, 1), 0u);

    // Two and a half chunks, so the inner failure comes while a chunk is partly filled. That half
    // must still be delivered before the failure.
    const std::size_t limit = 2 * kReadAheadChunkBytes + kReadAheadChunkBytes / 2;
    ahead = read_ahead(std::make_unique<BoundedReader>(bytes, limit));
    got.clear();
    EXPECT_EQ(drain(*ahead, step, got), "read past the end marker");
    EXPECT_TRUE(got == bytes.substr(0, limit));
  }
  std::unique_ptr<ByteReader> left = read_ahead(memory_reader(bytes));
  char first = 0;
  ASSERT_EQ(left->read(&first, 1), 1u);
  EXPECT_EQ(first, bytes[0]);
  // Only one byte was taken, so the thread still has data to hand over. Letting go must end it
  // without anyone reading the rest.
  left.reset();
}

// An inner reader that runs out of memory on its reading thread: the whole
// chunks before come through, then the caller's read raises the exception,
// for the program's entry to report (a thread's exception would end the
// program by a signal).
TEST(ReadAhead, AnExceptionOfItsThreadIsRaisedInTheCallersRead) {
  class FailingReader final : public ByteReader {
   public:
    explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
      // Throws where a normal reader would return 0, so the stream has no regular end.
      if (at_ == bytes_.size()) throw std::bad_alloc();
      const std::size_t n = std::min(size, bytes_.size() - at_);
      std::copy_n(bytes_.data() + at_, n, out);
      at_ += n;
      return n;
    }

   private:
    std::string bytes_;
    std::size_t at_ = 0;
  };
  const std::string bytes(kReadAheadChunkBytes + 5, 'x');
  std::unique_ptr<ByteReader> ahead = read_ahead(std::make_unique<FailingReader>(bytes));
  std::string got;
  std::vector<char> buffer(4096);
  // Returns nothing because the ASSERT macros need a void function. If one fails, it leaves the
  // lambda without throwing, and the EXPECT_THROW below fails as well.
  auto drain = [&] {
    for (;;) {
      std::expected<std::size_t, std::string> n = ahead->read(buffer.data(), buffer.size());
      ASSERT_TRUE(n);
      ASSERT_NE(*n, 0u);
      got.append(buffer.data(), *n);
    }
  };
  EXPECT_THROW(drain(), std::bad_alloc);
  EXPECT_TRUE(bytes.starts_with(got));
  // Only the full chunk is guaranteed. The 5 bytes behind it may be lost with the exception, so
  // the test accepts any prefix from one chunk upwards.
  EXPECT_GE(got.size(), kReadAheadChunkBytes);
}
