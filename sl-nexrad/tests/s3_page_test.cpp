/*
 * Checks the reader of S3 object listings and the rule for which listed keys can become cache
 * paths. Small string builders assemble XML bodies and expected refusal texts, so a case states
 * little more than the piece that differs. One table pairs faulty bodies with exact messages;
 * other tests read accepted pages field by field and try keys directly. A last test overwrites
 * random characters of an accepted page and holds whatever is still read to the same key rule.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"

using namespace sl_nexrad::s3;

namespace {

std::string q(std::string_view s) { return sl_nexrad::text::quoted(s); }

const std::string kNs(kListNamespace);
const std::string kXmlns = " xmlns=\"" + kNs + "\"";

// Nothing is escaped or spaced here: attrs follows the tag name directly, so a non-empty value
// needs its own leading blank, like the " a='1'" that one case adds to kXmlns. Passing "" gives a
// root that declares no namespace.
std::string root(const std::string& inner, const std::string& attrs = kXmlns) {
  return "<ListBucketResult" + attrs + ">" + inner + "</ListBucketResult>";
}

// The head of a page for bucket "b": Name, Prefix, counts and truncation.
std::string head(const std::string& prefix = "p/", const std::string& count = "1",
                 const std::string& truncated = "false") {
  // count and truncated go in as raw text so that cases can send values like "-0" or "True".
  // MaxKeys is fixed at 1000, hence a case that needs another maximum writes these elements out
  // itself. No Delimiter is included; a body answering a request with a delimiter has to append
  // one to get past the echo check.
  return "<Name>b</Name><Prefix>" + prefix + "</Prefix><KeyCount>" + count +
         "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>" + truncated + "</IsTruncated>";
}

// The arguments are pasted in as XML, so a key holding an ampersand must arrive already escaped:
// "p/a&amp;b" is read back as "p/a&b". An empty size still leaves a Size element, which is a
// different fault from having none.
std::string contents(const std::string& key, const std::string& size = "5",
                     const std::string& modified = "2024-05-20T20:00:00.000Z") {
  return "<Contents><Key>" + key + "</Key><LastModified>" + modified + "</LastModified><Size>" +
         size + "</Size></Contents>";
}

std::string listing(const std::string& prefix) { return "S3 listing for " + q(prefix); }

// Shared by the refusals for an empty and for a foreign namespace. It stops without a closing
// reason because the foreign case goes on with a clause of its own, while the empty case ends
// here.
std::string schema_tail() {
  return " the ListObjectsV2 response syntax declares " + q(kNs) +
         " there, and this element schema is a transcription of that one namespace";
}

std::string key_fault(const std::string& prefix, const std::string& key, const std::string& why) {
  return listing(prefix) + " returned key " + q(key) + ", which " + why +
         ". A listed key is localized one segment at a time into the cache directory, so a key "
         "that names its way out of that directory is a key this client will not localize: the "
         "bytes it would write land outside the cache root, or in another bucket's slot inside "
         "it, and every other check the roster makes of a key -- the prefix it starts with, the "
         "volume name it ends with -- passes on one of these";
}

// One faulty response with the request it answers. Rows are filled by position, so a row that sets
// delimiter must spell out prefix too, even when it is the usual "p/".
struct Refusal {
  std::string name;
  std::string body;
  std::string message;
  std::string prefix = "p/";
  // nullopt stands for a request sent without a delimiter, under which a CommonPrefixes entry in
  // the body is itself a fault.
  std::optional<std::string> delimiter = std::nullopt;
};

std::vector<Refusal> refusals() {
  const std::string p = listing("p/");
  const std::string not_roster = ", so this document is not a structurally valid object roster";
  // Ends with both Name and the root still open. The expected message names the two from the
  // inside out and gives the byte count, taken from this string so that a different namespace
  // length does not break the row.
  const std::string cut = "<ListBucketResult" + kXmlns + "><Name>b";
  // Well-formed XML with a different root. Its Code and Message texts come back in the refusal;
  // the empty body takes the same refusal with both shown as "".
  const std::string error_doc =
      "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  const std::string too_many(1000, 'x');
  // A thousand distinct entries, p/k0 to p/k999, so that KeyCount 1000 agrees with the page and
  // MaxKeys 999 is the one contradiction left for the last row to report.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += contents("p/k" + std::to_string(i));
  // Several rows hold more than one fault and so fix the order of the checks. KeyCount 7 on a page
  // without entries still reports the foreign namespace, the "other bucket" body lacks its counts
  // but is refused for the bucket, and an entry with neither Size nor LastModified is refused for
  // Size. KeyCount covers objects plus rolled-up prefixes, so 1 declared against 2 objects and 0
  // prefixes fails. Literals holding \x01 are split before the b, a hex digit that would otherwise
  // join the escape.
  return {
      {"cut short", cut,
       "S3 did not return well-formed XML for b/p/: the document ends inside an unterminated "
       "<Name> element, inside an unterminated <ListBucketResult> element. " +
           std::to_string(cut.size()) +
           " bytes of a document that does not close is not a roster: the objects that were cut "
           "off with the closing tag are exactly the ones a short roster silently omits"},
      {"error document", error_doc,
       "S3 did not return a ListObjectsV2 listing for b/p/ (code \"AccessDenied\", message "
       "\"Access Denied\"); " +
           std::to_string(error_doc.size()) +
           " bytes of body that is not a <ListBucketResult> is not a roster of zero objects"},
      {"empty body", "",
       "S3 did not return a ListObjectsV2 listing for b/p/ (code \"\", message \"\"); 0 bytes of "
       "body that is not a <ListBucketResult> is not a roster of zero objects"},
      {"no namespace", root(head("p/", "0"), ""),
       p +
           ": <ListBucketResult> declares no \"xmlns\" attribute; the ListObjectsV2 response "
           "syntax declares " +
           q(kNs) +
           " there, and this element schema is a transcription of that one namespace -- a "
           "document that says nothing about the namespace it is in is no more the document this "
           "client can read than one that says it is in another"},
      {"empty namespace", root(head("p/", "0"), " xmlns=''"),
       p +
           ": attribute \"xmlns\" on <ListBucketResult> declares \"\", which in XML is the "
           "statement that the element is in NO namespace at all;" +
           schema_tail()},
      {"other namespace", root(head("p/", "0"), " xmlns='urn:x'"),
       p + ": attribute \"xmlns\" on <ListBucketResult> declares \"urn:x\";" + schema_tail() +
           " -- a document that says it is in another is not the document this client can read"},
      {"extra root attribute", root(head("p/", "0"), kXmlns + " a='1'"),
       p + ": unexpected attribute \"a\" on <ListBucketResult>; the ListObjectsV2 response syntax "
           "declares none there. An attribute this client does not read is a claim about the "
           "entry it would honour by ignoring, which is how <Contents deleted=\"true\"> becomes a "
           "volume in the roster"},
      {"attribute on Contents", root(head() + "<Contents deleted='true'><Key>p/a</Key></Contents>"),
       p + ": unexpected attribute \"deleted\" on <Contents>; the ListObjectsV2 response syntax "
           "declares none there. An attribute this client does not read is a claim about the "
           "entry it would honour by ignoring, which is how <Contents deleted=\"true\"> becomes a "
           "volume in the roster"},
      {"wrong namespace before wrong count", root(head("p/", "7"), " xmlns='urn:x'"),
       p + ": attribute \"xmlns\" on <ListBucketResult> declares \"urn:x\";" + schema_tail() +
           " -- a document that says it is in another is not the document this client can read"},
      {"undeclared child", root(head("p/", "0") + "<Marker/>"),
       p +
           ": unexpected <Marker> direct child of <ListBucketResult>; it is not in the "
           "ListObjectsV2 element schema" +
           not_roster},
      {"two names", root("<Name>b</Name>" + head("p/", "0")),
       p + ": the document declares <Name> more than once in one <ListBucketResult> element; "
           "which of them is the answer is not something this client will pick"},
      {"child inside Key", root(head() + "<Contents><Key>p/a<Size>1</Size></Key></Contents>"),
       p +
           ": unexpected <Size> direct child of <Key>; <Key> is a text-only element in the "
           "ListObjectsV2 element schema and carries no element children at all" +
           not_roster},
      {"text inside Contents", root(head() + "<Contents>x<Key>p/a</Key></Contents>"),
       p + ": <Contents> is an element-content element in the ListObjectsV2 element schema, so "
           "its own character data is not a value this client reads -- yet it carries the text "
           "\"x\", and a region nothing reads and nothing bounds is a region a <Contents> entry "
           "can be carried out of the roster inside"},
      {"other bucket", root("<Name>c</Name><Prefix>p/</Prefix>"),
       "S3 listing names bucket Some(\"c\"), this request was for \"b\""},
      {"no bucket", root("<Prefix>p/</Prefix>"),
       "S3 listing names bucket None, this request was for \"b\""},
      {"other prefix", root("<Name>b</Name><Prefix>q/</Prefix>"),
       "S3 listing echoes prefix Some(\"q/\"), this request was for \"p/\"; a listing of some "
       "other key space cannot answer this one"},
      {"empty prefix needs the element", root("<Name>b</Name>"),
       "S3 listing echoes prefix None, this request was for \"\"; a listing of some other key "
       "space cannot answer this one",
       ""},
      {"roll-up without a delimiter",
       root(head() + "<CommonPrefixes><Prefix>p/x/</Prefix></CommonPrefixes>"),
       p + " carries <CommonPrefixes>, so it was rolled up on a delimiter this client never sent. "
           "The objects under those prefixes are not in the page and would be missing from the "
           "roster"},
      {"delimiter not echoed", root(head()),
       "S3 listing echoes delimiter None, this request sent \"/\"; the roll-up boundary decides "
       "which prefixes the page reports and which objects it withholds, so a page rolled up on "
       "some other boundary does not answer this request",
       "p/", "/"},
      {"roll-up without its prefix",
       root(head() + "<Delimiter>/</Delimiter><CommonPrefixes><Prefix/></CommonPrefixes>"),
       p + " has a <CommonPrefixes> entry with no <Prefix>", "p/", "/"},
      {"roll-up outside the prefix",
       root(head() +
            "<Delimiter>/</Delimiter><CommonPrefixes><Prefix>q/</Prefix></CommonPrefixes>"),
       p + " rolled up \"q/\", which is outside the prefix that was requested", "p/", "/"},
      {"IsTruncated True", root(head("p/", "0", "True")),
       p + " declares IsTruncated Some(\"True\"); without an explicit true/false there is no way "
           "to tell a complete page from one whose continuation token went missing, and the "
           "difference is silently-dropped volumes"},
      {"IsTruncated padded", root(head("p/", "0", " true")),
       p + " declares IsTruncated Some(\" true\"); without an explicit true/false there is no way "
           "to tell a complete page from one whose continuation token went missing, and the "
           "difference is silently-dropped volumes"},
      {"truncated with a blank token",
       root(head("p/", "0", "true") + "<NextContinuationToken> \t</NextContinuationToken>"),
       p + " says it is truncated but carries no usable NextContinuationToken; the rest of the "
           "objects are unreachable and stopping here would report a short roster as a complete "
           "one"},
      {"complete with a token",
       root(head("p/", "0") + "<NextContinuationToken>t1</NextContinuationToken>"),
       p + " says it is complete and still carries NextContinuationToken \"t1\"; the page "
           "contradicts itself about whether more objects exist"},
      {"entry without key", root(head() + "<Contents><Size>1</Size></Contents>"),
       p + " has a <Contents> entry with no <Key>"},
      {"key outside prefix", root(head() + contents("q/a")),
       p + " returned key \"q/a\", which is outside the prefix that was requested"},
      {"directory placeholder", root(head() + contents("p/a/")),
       p + " returned key \"p/a/\", a directory placeholder rather than an object. A prefix "
           "counted as an object is a zero-byte entry in a roster of volumes"},
      {"dot-dot key", root(head("", "1") + contents("a/../b")),
       key_fault("", "a/../b",
                 "carries a '..' path segment, which walks back out of the cache "
                 "directory"),
       ""},
      {"control character key",
       root(head() + contents("p/a\x01"
                              "b")),
       key_fault("p/",
                 "p/a\x01"
                 "b",
                 "carries a control character, which no file name in the cache may hold")},
      {"no size", root(head() + "<Contents><Key>p/a</Key></Contents>"),
       "S3 listing entry \"p/a\" carries no <Size>. The listed size is what the downloaded byte "
       "count is checked against, so defaulting it to zero disarms that check and lets a "
       "truncated object through"},
      {"size with a blank", root(head() + contents("p/a", "12 ")),
       "S3 listing entry \"p/a\" declares an unparseable <Size>: invalid digit found in string"},
      {"empty size", root(head() + contents("p/a", "")),
       "S3 listing entry \"p/a\" declares an unparseable <Size>: cannot parse integer from empty "
       "string"},
      {"size past 64 bits", root(head() + contents("p/a", "18446744073709551616")),
       "S3 listing entry \"p/a\" declares an unparseable <Size>: number too large to fit in "
       "target type"},
      {"blank time", root(head() + contents("p/a", "5", "  ")),
       "S3 listing entry \"p/a\" carries no <LastModified>; it travels into the receipt as the "
       "object's identity in time, and an empty string there is a fact nobody stated"},
      {"no key count",
       root(
           "<Name>b</Name><Prefix>p/</Prefix><IsTruncated>false</IsTruncated><MaxKeys>9</MaxKeys>"),
       p + " carries no parseable <KeyCount>; it is the bucket's own count of what it put in this "
           "page, and without it a body that arrived short still parses"},
      {"negative zero key count", root(head("p/", "-0")),
       p + " carries no parseable <KeyCount>; it is the bucket's own count of what it put in this "
           "page, and without it a body that arrived short still parses"},
      {"key count too low", root(head("p/", "1") + contents("p/a") + contents("p/b")),
       p + " declares KeyCount 1 and carries 2 parseable objects and 0 rolled-up prefixes; the "
           "page is not what it says it is"},
      {"no max keys",
       root("<Name>b</Name><Prefix>p/</Prefix><IsTruncated>false</IsTruncated><KeyCount>0</"
            "KeyCount>"),
       p + " carries no parseable <MaxKeys>"},
      {"key count over max keys",
       root("<Name>b</Name><Prefix>p/</Prefix><KeyCount>1000</KeyCount><MaxKeys>999</MaxKeys>"
            "<IsTruncated>false</IsTruncated>" +
            thousand),
       p + " declares KeyCount 1000 over MaxKeys 999"},
  };
}

}  // namespace

TEST(ParseS3ListXml, RefusesWithExactMessages) {
  for (const Refusal& c : refusals()) {
    auto page = parse_s3_list_xml_with(c.body, "b", c.prefix, c.delimiter);
    // Asserted rather than expected because error() has no meaning on a page that was accepted. A
    // failure here ends the whole test, so later rows are not tried.
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(page.error().message, c.message) << c.name;
  }
}

// Covers what the reader lets through, which the refusal table cannot show: an XML declaration,
// blanks between elements, a decoded entity, a repeated ChecksumAlgorithm, a nested Owner and a
// size with a plus sign.
TEST(ParseS3ListXml, ReadsAcceptedPages) {
  // KeyCount 3 is the two Contents entries plus one CommonPrefixes entry. The body is declared
  // truncated, so it must carry a token, and it echoes the "/" that the request below sends.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
      root(head("p/", "3", "true") + "<Delimiter>/</Delimiter>" +
           "<Contents><Key>p/a&amp;b</Key><LastModified> not a time </LastModified>"
           "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm><ChecksumAlgorithm>SHA256</"
           "ChecksumAlgorithm>"
           "<Owner><ID>x</ID></Owner><Size>+12</Size></Contents>\n  " +
           contents("p/b.c", "0") + "<CommonPrefixes><Prefix>p/x/</Prefix></CommonPrefixes>" +
           "<NextContinuationToken> tok= </NextContinuationToken>") +
      "\n";
  auto page = parse_s3_list_xml_with(body, "b", "p/", std::string("/"));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // LastModified is kept as text, blanks included, and need not be a time, though the table shows
  // a wholly blank one refused. Size is parsed, so "+12" becomes 12, and a size of 0 is accepted.
  const std::vector<S3Object> want = {{"p/a&b", " not a time ", 12},
                                      {"p/b.c", "2024-05-20T20:00:00.000Z", 0}};
  EXPECT_EQ(page->objects, want);
  EXPECT_EQ(page->prefixes, std::vector<std::string>{"p/x/"});
  EXPECT_TRUE(page->truncated);
  // The token comes back with its surrounding blanks; consisting of nothing but blanks is what
  // makes one unusable in the table.
  EXPECT_EQ(page->next_token, std::optional<std::string>(" tok= "));

  // An empty request prefix is answered by an empty Prefix element.
  auto empty =
      parse_s3_list_xml_with(root("<Name>b</Name><Prefix/><KeyCount>0</KeyCount>"
                                  "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"),
                             "b", "", std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_FALSE(empty->next_token.has_value());
}

// Keys with two faults settle which reason is given: "/a" has an empty first segment and "/../x" a
// '..' one, yet both are reported for the leading slash, so that check comes before the segment
// checks.
TEST(KeyLocalizationFault, NamesTheFirstReason) {
  struct Case {
    std::string key;
    std::optional<std::string> reason;
  };
  const std::string dot = "carries a '.' path segment";
  // The table in refusals() repeats this clause and the control character one inside key_fault, so
  // a change of wording has to be made in both places.
  const std::string dotdot =
      "carries a '..' path segment, which walks back out of the cache directory";
  const std::string empty = "carries an empty path segment";
  const std::string control =
      "carries a control character, which no file name in the cache may hold";
  // The control check looks at characters, not bytes: C2 85 is U+0085, a control, whereas C3 A9 is
  // U+00E9, a letter, and passes. The key with a NUL gives its length of 3 because a plain literal
  // would stop at the NUL. The empty key counts as a single empty segment.
  const std::vector<Case> cases = {
      {"a/b.c", std::nullopt},
      {"a/", empty},
      {"a/../b", dotdot},
      {"a//b", empty},
      {"./a", dot},
      {"", empty},
      {"/a",
       "begins with '/', which localizes to a path from the filesystem root rather than to one "
       "under the cache"},
      {"a\\b",
       "carries a backslash, which is a path separator on the platform this client caches on"},
      {"c:d",
       "carries a colon, which names a drive or an alternate data stream on the platform this "
       "client caches on"},
      {std::string("a\0b", 3), control},
      {"a\nb", control},
      {"a\x7f", control},
      {"a\xc2\x85"
       "b",
       control},
      {"a\xc3\xa9"
       "b",
       std::nullopt},
      {"/../x",
       "begins with '/', which localizes to a path from the filesystem root rather than "
       "to one under the cache"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_localization_fault(c.key), c.reason) << q(c.key);
}

TEST(ParseS3ListXml, MutatedPagesReadOrRefuseCleanly) {
  // Random edits of an accepted page: every outcome is a page that keeps the
  // reader's promises, or one refusal in the listing's own words.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
      root(head("p/", "3", "true") + "<Delimiter>/</Delimiter>" + contents("p/a&amp;b", "12") +
           contents("p/c/d", "0") + "<CommonPrefixes><Prefix>p/x/</Prefix></CommonPrefixes>" +
           "<NextContinuationToken>tok</NextContinuationToken>");
  // Without this, a fault in the starting page could turn the rounds into refusals and leave the
  // checks on accepted pages unused.
  ASSERT_TRUE(parse_s3_list_xml_with(page, "b", "p/", std::string("/")).has_value());
  // Markup characters, quotes and blanks can break the XML structure, while slash, dot, colon,
  // backslash, plus and 0 can alter keys and numbers without breaking it.
  const std::string alphabet = "<>/?!-'\"&;= \r\n\txa].:\\+0";
  // The fixed seed makes the rounds repeat from run to run, so a failing page can be produced
  // again.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text = page;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Overwrites in place, so the length stays the same. Two edits may hit one position, or write
    // the character already there, so a round can leave the page unaltered and still be accepted.
    for (int e = 0; e < edits; ++e) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    auto got = parse_s3_list_xml_with(text, "b", "p/", std::string("/"));
    if (!got) {
      // Both message families in the table, "S3 listing" and "S3 did not return", start this way.
      EXPECT_TRUE(got.error().message.starts_with("S3 ")) << got.error().message;
      continue;
    }
    // Holds in both directions: a truncated page needs a token and a complete one may not have
    // any.
    EXPECT_EQ(got->truncated, got->next_token.has_value()) << text;
    for (const S3Object& o : got->objects) {
      EXPECT_TRUE(o.key.starts_with("p/")) << text;
      // Changing "p/c/d" to "p/./d" leaves the XML well formed and the prefix intact, so the
      // refusal has to come from the key check.
      EXPECT_EQ(key_localization_fault(o.key), std::nullopt) << text;
    }
  }
}
