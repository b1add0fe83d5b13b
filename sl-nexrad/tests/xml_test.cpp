/*
 * Checks an XML reader that accepts a narrow part of XML and refuses the rest with exact wording.
 * Two tables drive XmlDocument::parse, one of bodies that must fail with a given message and one
 * of bodies that must parse. Other tests follow the flat element list, whose parents and children
 * are linked by index, query it through child_text, and call the helper functions directly. Depth
 * limits, a page of 20,000 entries and randomly edited pages cover size and robustness. The tests
 * share constant message fragments and no mutable state, so a change of wording in the reader has
 * to be matched here.
 */
#include "sl_nexrad/xml.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sl_nexrad::s3;

namespace {

// Starts in lower case and ends without a full stop because the messages splice it in after "and",
// "so" or a dash, sometimes with more text behind it.
const std::string kRegion =
    "a region a parser skips is a region a <Contents> entry can be carried out of the roster "
    "inside";
// Spliced in after "so", and in several messages followed by a dash and kRegion, so it carries no
// punctuation of its own.
const std::string kNoFail = "this body failed a check S3 output cannot fail";

// The value goes in exactly as it stood in the declaration, with no entity decoded. An encoding
// written as &amp; must therefore be reported as &amp; and not as a lone ampersand.
std::string grammar_message(const std::string& name, const std::string& value,
                            const std::string& grammar) {
  return "the document's <?xml ...?> declaration states " + name + "=\"" + value +
         "\", which XML 1.0's " + grammar +
         " does not admit -- and this production is literal characters, not an AttValue, so no "
         "entity reference is permitted there and none is decoded here. A declaration value held "
         "to no grammar is an unbounded region nothing reads, which is a region a <Contents> entry "
         "can be carried out of the roster inside";
}

// One message serves three faults: a known name that comes too late, a name the declaration does
// not have, and a version that is not first. With encoding before version it names version, the
// item found out of place, and not encoding. A repeated version is caught earlier, as a duplicate
// attribute, and gets a different message.
std::string order_message(const std::string& name) {
  return "the document's <?xml ...?> declaration carries \"" + name +
         "\"; XML 1.0 declares version, then an optional encoding, then an optional standalone, "
         "in that order and once each";
}

}  // namespace

// Messages are compared whole, so a row fixes the kind of fault found, the name or text quoted
// from the input and the description of the elements still open.
TEST(XmlDocument, RefusesWithExactMessages) {
  // Ends the entity messages. In element text the chain of open elements follows it, while inside
  // a tag nothing does, because the fault is then reported without that context.
  const std::string entity_tail = "; only &amp;, &lt;, &gt;, &quot; and &apos; are defined";
  struct Case {
    std::string text;
    // Holds the text as the reader prints it, escapes included: a byte order mark ahead of the
    // declaration counts as text outside the root and must appear as a visible escape sequence.
    std::string message;
  };
  // The rows also settle which fault wins and how input is quoted. Text between two roots is
  // reported before the second root is. Text with markup still to come is "outside" the root, and
  // text with none to come is "after" it, even where there is no root at all. Quoted text is
  // trimmed, so a padded tail shows as "tail". A bad reference is quoted up to its semicolon or,
  // lacking one, up to the next tag, as with &T. Declaration offsets count from zero, so one
  // leading newline gives byte 1.
  const std::vector<Case> cases = {
      {"<a><!-- x --></a>",
       "the document carries a comment inside <a>; S3 sends none, " + kRegion +
           ", and comment markup between an element's tags is markup that would otherwise be read "
           "back as part of its value"},
      {"<!-- <Contents/> --><a/>",
       "the document carries a comment outside its root element; S3 sends none anywhere, and " +
           kRegion +
           " -- re-verification #7 shortened the roster by exactly this move, with a verbatim "
           "entry in a prolog comment and <KeyCount> lowered to agree"},
      {"<!DOCTYPE a><a/>",
       "the document carries a <!...> declaration (DOCTYPE, CDATA or entity); S3 sends none of "
       "them and this client will not interpret one"},
      {"<a><![CDATA[x]]></a>",
       "the document carries a <!...> declaration (DOCTYPE, CDATA or entity); S3 sends none of "
       "them and this client will not interpret one"},
      {"<a>&#65;</a>",
       "the document carries undeclared or malformed XML entity reference "
       "\"&#65;\"" +
           entity_tail + ", within an unterminated <a> element"},
      {"<a>AT&T</a>", "the document carries undeclared or malformed XML entity reference \"&T\"" +
                          entity_tail + ", within an unterminated <a> element"},
      {"<a b='&#x41;'/>",
       "the document carries undeclared or malformed XML entity reference \"&#x41;\"" +
           entity_tail},
      {"<a&x;/>",
       "the document carries undeclared or malformed XML entity reference \"&x;\"" + entity_tail},
      {"<a/><b/>",
       "the document carries a second root element <b> after <a>; XML has exactly one, and a "
       "body that appends one has appended something to the listing"},
      {"<a>x]]>y</a>",
       "the document carries a literal ']]>' in character data, within an unterminated <a> "
       "element; XML 1.0 forbids the sequence there outside a CDATA section and this reader has "
       "none, so " +
           kNoFail},
      {"<a><b></a>",
       "</a> closes an element that was never opened; the innermost open element is <b>"},
      {"</a>", "</a> closes an element that was never opened"},
      {"<a><b>",
       "the document ends inside an unterminated <b> element, inside an unterminated <a> element"},
      {"<a><b", "the document ends inside an unterminated tag, within an unterminated <a> element"},
      {"<", "the document ends inside an unterminated tag, within no open element"},
      {"<a b='>'", "the document ends inside an unterminated tag, within no open element"},
      {"<>", "the document carries a tag with no name"},
      {"< />", "the document carries a tag with no name"},
      {"x<a/>", "the document carries text outside its root element (\"x\")"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><a/>",
       "the document carries text outside its root element (\"\\u{feff}\")"},
      {"<a/> \n tail \n", "the document carries text after its root element (\"tail\")"},
      {"plain text", "the document carries text after its root element (\"plain text\")"},
      {"<a/>x<b/>", "the document carries text outside its root element (\"x\")"},
      {"<?xml-stylesheet href='s'?><a/>",
       "the document carries a <?xml-stylesheet ...?> processing instruction; S3 sends none of "
       "them and this client will not interpret one, and " +
           kRegion},
      {"<?XML version='1.0'?><a/>",
       "the document carries a <?XML ...?> processing instruction; S3 sends none of them and this "
       "client will not interpret one, and " +
           kRegion},
      {"<?xml version='1.0'", "the document ends inside an unterminated <?...?> declaration"},
      {"\n<?xml version='1.0'?><a/>",
       "the document carries an <?xml ...?> declaration at byte 1; XML 1.0 permits the "
       "declaration only at the very start of the document, so " +
           kNoFail + " -- and " + kRegion},
      {"<a><?xml version='1.0'?></a>",
       "the document carries an <?xml ...?> declaration at byte 3; XML 1.0 permits the "
       "declaration only at the very start of the document, so " +
           kNoFail + " -- and " + kRegion},
      {"<?xml version='<'?><a/>",
       "the document's <?xml ...?> declaration carries markup ('<'); XML 1.0 gives the "
       "declaration a version, an encoding and a standalone statement and nothing else, so " +
           kNoFail + " -- and " + kRegion},
      {"<?xml version=1.0?><a/>",
       "in the document's <?xml ...?> declaration, the document carries attribute \"version\" "
       "with an unquoted value"},
      {"<?xml encoding='UTF-8' version='1.0'?><a/>", order_message("version")},
      {"<?xml version='1.0' version='1.0'?><a/>",
       "in the document's <?xml ...?> declaration, the document declares attribute \"version\" "
       "twice in one start tag; XML 1.0 gives an element at most one attribute of each name, and "
       "which of the two is the answer is not something this client will pick"},
      {"<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>", order_message("encoding")},
      {"<?xml version='1.0' lang='en'?><a/>", order_message("lang")},
      {"<?xml?><a/>",
       "the document's <?xml ...?> declaration states no version; XML 1.0 requires one"},
      {"<?xml ?><a/>",
       "the document's <?xml ...?> declaration states no version; XML 1.0 requires one"},
      {"<?xml standalone='yes'?><a/>",
       "the document's <?xml ...?> declaration states no version; XML 1.0 requires one"},
      {"<?xml version='1.'?><a/>", grammar_message("version", "1.", "VersionNum ::= '1.' [0-9]+")},
      {"<?xml version='2.0'?><a/>",
       grammar_message("version", "2.0", "VersionNum ::= '1.' [0-9]+")},
      {"<?xml version='1.0' standalone='Yes'?><a/>",
       grammar_message("standalone", "Yes", "SDDecl ::= 'yes' | 'no'")},
      {"<?xml version='1.0' encoding='&amp;'?><a/>",
       grammar_message("encoding", "&amp;", "EncName ::= [A-Za-z] ([A-Za-z0-9._] | '-')*")},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "the document's <?xml ...?> declaration states encoding=\"ISO-8859-1\"; this client reads "
       "an S3 ListObjectsV2 response as UTF-8 and only as UTF-8 -- the body is decoded before the "
       "declaration is looked at and nothing here transcodes -- so a body that declares itself in "
       "another encoding is a body this client would read in a way the document says is wrong, "
       "and two readings of one page are two different rosters. S3 labels its ListObjectsV2 "
       "responses UTF-8"},
      {"<a b='1'c='2'/>",
       "the document carries attribute \"c\" with no whitespace before it; XML 1.0 separates one "
       "attribute from the last with S, so " +
           kNoFail},
      {"<a b>", "the document carries attribute \"b\" with no value"},
      {"<a b c='1'>", "the document carries attribute \"b\" with no value"},
      {"<a =''>", "the document carries an attribute with no name in a start tag"},
      {"<a b=1>", "the document carries attribute \"b\" with an unquoted value"},
      {"<a b='1' b='2'>",
       "the document declares attribute \"b\" twice in one start tag; XML 1.0 gives an element at "
       "most one attribute of each name, and which of the two is the answer is not something this "
       "client will pick"},
      {"<a b='x<y'>",
       "the document carries a raw '<' inside the value of attribute \"b\"; XML 1.0's AttValue "
       "production forbids it, so " +
           kNoFail +
           " -- and an attribute value is a region nothing reads and nothing bounds, which is a "
           "region a <Contents> entry can be carried out of the roster inside"},
  };
  for (const Case& c : cases) {
    auto doc = XmlDocument::parse(c.text);
    // The assertion ends the test here if a body parses, since there would be no error to read on
    // the next line. A wrong message only marks its row, and the remaining rows still run.
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
  }
}

// Guards against the reader becoming too strict: odd but accepted spacing, blank bodies and
// several spellings of the declaration must keep working.
TEST(XmlDocument, AcceptsWhatAListingNeeds) {
  struct Case {
    std::string text;
    // Counts elements at any depth, so a root with one child gives 2. Blank input gives 0 and is a
    // success, not an error.
    std::size_t elements;
    std::string root_text;  // the decoded text of the first element
  };
  // Entities are decoded once only: &amp;lt; becomes &lt; and is not decoded again to a bracket.
  // An element's own text is joined across its children, so " x " and " y " around a child give
  // two spaces in the middle. Encoding names are matched loosely enough for utf8 as well as UTF-8,
  // and version 1.10 passes because any digits may follow "1.".
  const std::vector<Case> cases = {
      {"", 0, ""},
      {" \r\n\t", 0, ""},
      {"<ListBucketResult/>", 1, ""},
      {"< a ></ a >", 1, ""},
      {"<a>AT&amp;T</a>\n", 1, "AT&T"},
      {"<a>&amp;lt;&lt;&gt;&quot;&apos;</a>", 1, "&lt;<>\"'"},
      {"<a> x <b/> y </a>", 2, " x  y "},
      {"<?xml version='1.0' encoding='utf8'?><a/>", 1, ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<a>v</a>", 1, "v"},
      {"<?xml version='1.10'?><a/>", 1, ""},
      {"<a b='1' >x</a>", 1, "x"},
      {"<a\xC2\xA0x>y</a\xC2\xA0x>", 1, "y"},  // a no-break space is part of a name
      {"<a>\xC2\xA0</a>", 1, "\xC2\xA0"},
  };
  for (const Case& c : cases) {
    auto doc = XmlDocument::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().message;
    EXPECT_EQ(doc->elements.size(), c.elements) << c.text;
    // A parsed body has one root or, when blank, none; a second root would have been refused.
    EXPECT_EQ(doc->roots.size(), c.elements ? 1u : 0u) << c.text;
    // Blank bodies leave the element list empty, so index 0 may be read only when a count is
    // expected.
    if (c.elements) {
      EXPECT_EQ(doc->elements[0].text, c.root_text) << c.text;
    }
  }
}

// Elements are numbered in the order their start tags appear: R is 0, the first C is 1 with Key 2
// and Size 3, and the second C is 4 with Key 5. The indices below all rest on this numbering.
TEST(XmlDocument, ElementsAttributesAndChildren) {
  auto doc = XmlDocument::parse(
      "<R xmlns=\"http://s3\"><C><Key a='x>y' b=\"p\r\nq\tr\rs\" c='&amp;lt;'>k1</Key>"
      "<Size>1</Size></C><C><Key>k2</Key></C></R>");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const auto& e = doc->elements;
  // Must stop the test on a mismatch, because fixed indices into the list are read below.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(doc->roots, std::vector<std::size_t>{0});
  EXPECT_EQ(e[0].attributes,
            (std::vector<std::pair<std::string, std::string>>{{"xmlns", "http://s3"}}));
  // Only direct children are listed, by index: the two C elements, not the Key and Size elements
  // inside them.
  EXPECT_EQ(e[0].children, (std::vector<std::size_t>{1, 4}));
  EXPECT_TRUE(e[0].has_children);
  EXPECT_EQ(e[2].parent, 1u);
  EXPECT_FALSE(e[0].parent.has_value());
  // Quoting protects the bracket in the first value. In the second, line breaks and tabs become
  // spaces, with a CR LF pair giving one space and a lone CR also giving one. In the third, the
  // entity is decoded a single time.
  EXPECT_EQ(e[2].attributes, (std::vector<std::pair<std::string, std::string>>{
                                 {"a", "x>y"}, {"b", "p q r s"}, {"c", "&lt;"}}));
  EXPECT_EQ(doc->child_text(1, "Key").value(), "k1");
  EXPECT_EQ(doc->child_text(4, "Key").value(), "k2");
  // A missing child is a successful lookup holding no value, so callers can tell an absent element
  // from a refused one.
  EXPECT_EQ(doc->child_text(4, "Size").value(), std::nullopt);
  // These C elements also have children of their own, yet the repetition is what gets reported.
  EXPECT_EQ(doc->child_text(0, "C").error().message,
            "the document declares <C> more than once in one <R> element; which of them is the "
            "answer is not something this client will pick");

  // Both K elements hold the same text, to show that repetition is refused even when either choice
  // would give the same answer.
  auto nested = XmlDocument::parse("<R><K>1</K><K>1</K><P><Q/></P><E></E></R>").value();
  EXPECT_EQ(nested.child_text(0, "K").error().message,
            "the document declares <K> more than once in one <R> element; which of them is the "
            "answer is not something this client will pick");
  EXPECT_EQ(nested.child_text(0, "P").error().message,
            "the document's <P> element carries child elements where a value was expected");
  // An element that is present but empty gives an empty string, unlike the absent one above, which
  // gives no value.
  EXPECT_EQ(nested.child_text(0, "E").value(), "");
}

// The chain is read from the top of the stack downwards, so the innermost element comes first and
// the root last. Past eight names, the rest are given as a number.
TEST(XmlHelpers, OpenChainNamesAtMostEight) {
  std::vector<XmlElement> elements;
  std::vector<std::size_t> stack;
  EXPECT_EQ(xml_open_chain(elements, stack), "no open element");
  for (const char* name : {"ListBucketResult", "Contents", "Key"}) {
    XmlElement element;
    element.name = name;
    elements.push_back(element);
    // The stack holds positions in the element list, not names, so the element must be appended
    // before its index is taken.
    stack.push_back(elements.size() - 1);
  }
  EXPECT_EQ(xml_open_chain(elements, stack),
            "an unterminated <Key> element, inside an unterminated <Contents> element, inside an "
            "unterminated <ListBucketResult> element");

  std::string deep;
  // Opens e0 to e31 and closes none. That is exactly 32 levels, the deepest allowed, so the
  // failure is the missing end tags and not the depth.
  for (int i = 0; i < 32; ++i) deep += "<e" + std::to_string(i) + ">";
  auto doc = XmlDocument::parse(deep);
  std::string expected = "the document ends inside ";
  // Builds the eight innermost names, e31 down to e24. Of 32 open elements that leaves 32 - 8 = 24
  // for the closing count.
  for (int i = 31; i >= 24; --i) {
    if (i != 31) expected += ", inside ";
    expected += "an unterminated <e" + std::to_string(i) + "> element";
  }
  EXPECT_EQ(doc.error().message, expected + ", and 24 more");
}

// Tries both sides of the limit with the same 32 wrappers: text at the bottom is accepted, one
// more element is not.
TEST(XmlDocument, NestingPast32IsRefused) {
  std::string open, close;
  for (int i = 1; i <= 32; ++i) {
    open += "<e" + std::to_string(i) + ">";
    // Each end tag goes in front of the earlier ones, so the last element opened is the first
    // closed.
    close = "</e" + std::to_string(i) + ">" + close;
  }
  auto leaf33 = XmlDocument::parse(open + "<leaf/>x" + close);
  ASSERT_FALSE(leaf33);  // the self-closing <leaf/> is the 33rd level
  auto at32 = XmlDocument::parse(open + "x" + close);
  ASSERT_TRUE(at32) << at32.error().message;
  EXPECT_EQ(at32->elements.size(), 32u);
  // The refused element is named first and is not part of the chain, which starts at its parent
  // e32 and stops after e25, leaving 24.
  EXPECT_EQ(leaf33.error().message,
            "the document nests <leaf> deeper than 32 elements, within an unterminated <e32> "
            "element, inside an unterminated <e31> element, inside an unterminated <e30> element, "
            "inside an unterminated <e29> element, inside an unterminated <e28> element, inside an "
            "unterminated <e27> element, inside an unterminated <e26> element, inside an "
            "unterminated <e25> element, and 24 more; a ListObjectsV2 page nests 3 and this reader "
            "holds no deeper document");
  // A 10 MiB page of tiny nested elements stops at the 33rd.
  std::string page;
  while (page.size() < (10u << 20)) page += "<a>";
  // Nothing in this page is closed, so a reader without a depth check would run to the end and
  // report unterminated elements instead.
  auto hostile = XmlDocument::parse(page);
  ASSERT_FALSE(hostile);
  // Only the start is compared, as it is enough to tell the depth refusal from other failures.
  EXPECT_TRUE(hostile.error().message.starts_with("the document nests <a> deeper than 32 elements"))
      << hostile.error().message;
}

// Calls the splitting step alone, on what follows an element's name inside a tag. Spaces around
// the equals sign, either kind of quote and trailing blanks are all accepted.
TEST(XmlHelpers, AttributePairsAreRawPieces) {
  auto pairs = xml_attribute_pairs(" a = \"1&amp;\"\tb='\n'  ").value();
  ASSERT_EQ(pairs.size(), 2u);
  // The entity stays undecoded here, while a parsed document holds decoded attribute values.
  EXPECT_EQ(pairs[0], (std::pair<std::string_view, std::string_view>{"a", "1&amp;"}));
  // The line break survives as well; in a parsed document it would have become a space.
  EXPECT_EQ(pairs[1], (std::pair<std::string_view, std::string_view>{"b", "\n"}));
  // The rule covers the first attribute too, so the text passed in has to include the whitespace
  // that follows the element's name.
  EXPECT_EQ(xml_attribute_pairs("a='1'").error().message,
            "the document carries attribute \"a\" with no whitespace before it; XML 1.0 separates "
            "one attribute from the last with S, so this body failed a check S3 output cannot "
            "fail");
  EXPECT_EQ(xml_attribute_pairs(" a='1").error().message,
            "the document carries attribute \"a\" with a value that never closes its quote");
  EXPECT_EQ(xml_attribute_pairs(" a b").error().message,
            "the document carries attribute \"a\" with no value");
  // A good pair before the fault does not rescue the call: it fails as a whole and returns no
  // partial list.
  EXPECT_EQ(xml_attribute_pairs(" a='1' bc").error().message,
            "the document carries attribute \"bc\" with no value");
  // With no semicolon the reference is quoted to the end of the input. The helper knows of no open
  // elements, so the message ends at the list of entities.
  EXPECT_EQ(xml_unescape("&amp").error().message,
            "the document carries undeclared or malformed XML entity reference \"&amp\"; only "
            "&amp;, &lt;, &gt;, &quot; and &apos; are defined");
}

TEST(XmlDocument, LargePageWithManyEntries) {
  // Child lookups walk the parent's own children, so a page of many entries
  // is read and queried in one linear pass.
  std::string page = "<ListBucketResult>";
  // Each entry adds three elements, so the page holds 1 + 3 * 20,000 = 60,001, and entry i sits at
  // index 1 + 3 * i.
  const int entries = 20000;
  for (int i = 0; i < entries; ++i) {
    page += "<Contents><Key>k" + std::to_string(i) + "</Key><Size>" + std::to_string(i) +
            "</Size></Contents>";
  }
  page += "</ListBucketResult>";
  auto doc = XmlDocument::parse(page);
  ASSERT_TRUE(doc.has_value());
  const auto& contents = doc->elements[0].children;
  ASSERT_EQ(contents.size(), static_cast<std::size_t>(entries));
  // Samples the entries in steps of 97, which is 207 lookups from entry 0 to entry 19,982.
  for (int i = 0; i < entries; i += 97) {
    // The parent passed in is the entry's index in the whole element list, taken from the root's
    // children, and not its position i among them.
    EXPECT_EQ(doc->child_text(contents[i], "Key").value(), "k" + std::to_string(i));
  }
  EXPECT_EQ(doc->child_text(0, "Contents").error().message,
            "the document declares <Contents> more than once in one <ListBucketResult> element; "
            "which of them is the answer is not something this client will pick");
}

TEST(XmlDocument, MutatedPagesReadOrFailCleanly) {
  // Random edits of a page with the characters that drive the reader; every
  // outcome is a document whose indices hold together, or one failure.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"x\"><Name>b</Name>"
      "<Contents><Key>a&amp;b</Key><Size>12</Size></Contents><IsTruncated>false</IsTruncated>"
      "</ListBucketResult>\n";
  const std::string alphabet = "<>/?!-'\"&;= \r\n\txa]";
  // The seed is fixed and the standard defines this generator's output, so a failing text comes
  // back on every run. Plain remainders are used for the same reason: the results of the library's
  // distributions vary between implementations.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = page;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Characters are overwritten, never added or removed, so the length stays the same. Edits may
    // hit the same place twice or write the character already there, which is why a round may
    // still parse.
    for (int e = 0; e < edits; ++e) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    auto doc = XmlDocument::parse(text);
    if (!doc) {
      EXPECT_FALSE(doc.error().message.empty()) << text;
      continue;
    }
    // An edited page may not yield two roots, whatever the damage.
    EXPECT_LE(doc->roots.size(), 1u) << text;
    for (std::size_t i = 0; i < doc->elements.size(); ++i) {
      const XmlElement& el = doc->elements[i];
      if (el.parent) {
        // A parent always comes earlier in the list than its child, which also rules out cycles
        // when walking upwards.
        EXPECT_LT(*el.parent, i) << text;
      }
      // The links must agree in both directions: a child listed under an element has to name that
      // element as its parent.
      for (std::size_t child : el.children) EXPECT_EQ(doc->elements[child].parent, i) << text;
    }
  }
}
