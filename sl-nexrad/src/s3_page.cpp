// The ListObjectsV2 page reader: one body in, one page out or one refusal.
// The page is held against the element schema and against the request that
// produced it; a page that fails any test is refused whole.

#include <string>
#include <string_view>

#include "s3_keys.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_nexrad/xml.hpp"

namespace sl_nexrad::s3 {

namespace {

// A text in double quotes with escapes, as messages quote it.
std::string q(std::string_view s) { return text::quoted(s); }

using OptText = std::optional<std::string>;

// An optional text as messages show it: Some("x") or None.
std::string shown(const OptText& value) {
  return value ? "Some(" + q(*value) + ")" : std::string("None");
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Names the first bad segment, reading from the left, or nothing when all are usable. "a//b", "a/"
// and the empty key each have an empty segment and are refused. This is stricter than
// placed_segments in the download cache, which skips empty segments.
std::optional<std::string> segment_fault(std::string_view key) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == ".") return "carries a '.' path segment";
    if (segment == "..")
      return "carries a '..' path segment, which walks back out of the cache directory";
    if (segment.empty()) return "carries an empty path segment";
    // Tested after the segment checks, so the part behind the last slash is checked like the
    // others.
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

// The reading context: the request, for the messages, and the document.
struct PageReader {
  // The two views and the reference point to the caller's arguments, so a reader must not outlive
  // the call that made it. The document is its own.
  std::string_view bucket;
  std::string_view prefix;
  const std::optional<std::string>& delimiter;
  XmlDocument doc;
  // An index into doc.elements, not a pointer, so it stays valid when the document is moved.
  std::size_t root = 0;

  std::unexpected<Error> refuse(std::string message) const { return fail(std::move(message)); }
  std::unexpected<Error> refuse_detail(const Error& detail) const {
    return fail("S3 listing for " + q(prefix) + ": " + detail.message);
  }
  std::string listing() const { return "S3 listing for " + q(prefix); }

  // Separates a failed lookup, which becomes a refusal naming the listing, from an element without
  // a value, which is passed on as absent. Each caller decides whether absence is a fault.
  Result<OptText> value(std::size_t parent, std::string_view name) const {
    auto got = doc.child_text(parent, name);
    if (!got) return refuse_detail(got.error());
    return *got;
  }

  // Looks at the root's direct children only; an element of the same name deeper down is not
  // found.
  std::vector<std::size_t> children_named(std::string_view name) const {
    std::vector<std::size_t> out;
    for (std::size_t child : doc.elements[root].children) {
      if (doc.elements[child].name == name) out.push_back(child);
    }
    return out;
  }

  Result<void> check_attributes() const;
  Result<void> check_echoes() const;
  Result<void> read_prefixes(S3ListPage& page) const;
  Result<void> read_truncation(S3ListPage& page) const;
  Result<void> read_objects(S3ListPage& page) const;
  Result<S3Object> read_object(std::size_t contents) const;
  Result<void> check_counts(const S3ListPage& page) const;
};

// Accepts one attribute in the whole document: xmlns on the root, with exactly the expected
// namespace. Every element is visited, those the reader takes no value from included, so a stray
// attribute anywhere refuses the page.
Result<void> PageReader::check_attributes() const {
  const std::string ns(kListNamespace);
  bool declared = false;
  for (std::size_t i = 0; i < doc.elements.size(); ++i) {
    const XmlElement& el = doc.elements[i];
    for (const auto& [name, val] : el.attributes) {
      // An xmlns on an inner element is refused too, even one that repeats the root's value.
      if (i != root || name != "xmlns") {
        return refuse(listing() + ": unexpected attribute " + q(name) + " on <" + el.name +
                      ">; the ListObjectsV2 response syntax declares none there. An attribute "
                      "this client does not read is a claim about the entry it would honour by "
                      "ignoring, which is how <Contents deleted=\"true\"> becomes a volume in the "
                      "roster");
      }
      const std::string head =
          listing() + ": attribute " + q(name) + " on <" + el.name + "> declares " + q(val);
      const std::string tail = " the ListObjectsV2 response syntax declares " + q(ns) +
                               " there, and this element schema is a transcription of that one "
                               "namespace";
      // An empty value would also fail the comparison below; it is tested first to get a message
      // of its own.
      if (val.empty()) {
        return refuse(head +
                      ", which in XML is the statement that the element is in NO namespace "
                      "at all;" +
                      tail);
      }
      if (val != ns) {
        return refuse(head + ";" + tail +
                      " -- a document that says it is in another is not the document this "
                      "client can read");
      }
      // Reached only with the right value, so the flag tells a root that declares the namespace
      // from one that has no attribute.
      declared = true;
    }
  }
  if (declared) return {};
  return refuse(listing() + ": <" + doc.elements[root].name + "> declares no " + q("xmlns") +
                " attribute; the ListObjectsV2 response syntax declares " + q(ns) +
                " there, and this element schema is a transcription of that one namespace -- a "
                "document that says nothing about the namespace it is in is no more the document "
                "this client can read than one that says it is in another");
}

Result<void> PageReader::check_echoes() const {
  auto name = value(root, "Name");
  if (!name) return std::unexpected(name.error());
  // An absent optional equals no string, so a missing <Name> is refused here as well and shown as
  // None.
  if (*name != std::string(bucket)) {
    return refuse("S3 listing names bucket " + shown(*name) + ", this request was for " +
                  q(bucket));
  }
  auto echoed = value(root, "Prefix");
  if (!echoed) return std::unexpected(echoed.error());
  // The same rule holds for the prefix: when the request's prefix is empty, an absent value is
  // still no match for it.
  if (*echoed != std::string(prefix)) {
    return refuse("S3 listing echoes prefix " + shown(*echoed) + ", this request was for " +
                  q(prefix) + "; a listing of some other key space cannot answer this one");
  }
  return {};
}

// Without a delimiter in the request the page may carry no rolled-up prefixes. With one, the page
// must echo it exactly, and each prefix must lie within the requested one. With prefix "a/" and
// delimiter "/", "a/b/" is kept and "c/" refuses the page.
Result<void> PageReader::read_prefixes(S3ListPage& page) const {
  const std::vector<std::size_t> rolled = children_named("CommonPrefixes");
  if (!delimiter) {
    if (rolled.empty()) return {};
    return refuse(listing() +
                  " carries <CommonPrefixes>, so it was rolled up on a delimiter this client never "
                  "sent. The objects under those prefixes are not in the page and would be "
                  "missing from the roster");
  }
  auto echoed = value(root, "Delimiter");
  if (!echoed) return std::unexpected(echoed.error());
  if (*echoed != *delimiter) {
    return refuse("S3 listing echoes delimiter " + shown(*echoed) + ", this request sent " +
                  q(*delimiter) +
                  "; the roll-up boundary decides which prefixes the page reports and which "
                  "objects it withholds, so a page rolled up on some other boundary does not "
                  "answer this request");
  }
  for (std::size_t entry : rolled) {
    auto got = value(entry, "Prefix");
    if (!got) return std::unexpected(got.error());
    // The outer test is for an absent value, the inner one for an empty text; the order keeps the
    // second from reading an absent value.
    if (!*got || (*got)->empty()) {
      return refuse(listing() + " has a <CommonPrefixes> entry with no <Prefix>");
    }
    if (!(*got)->starts_with(prefix)) {
      return refuse(listing() + " rolled up " + q(**got) +
                    ", which is outside the prefix that was requested");
    }
    page.prefixes.push_back(std::move(**got));
  }
  return {};
}

// Only two combinations pass: truncated with a token, and complete without one. Afterwards
// next_token is set exactly when truncated is true, which lets list_s3 decide by the token alone.
Result<void> PageReader::read_truncation(S3ListPage& page) const {
  auto flag = value(root, "IsTruncated");
  if (!flag) return std::unexpected(flag.error());
  // An absent flag differs from both words and is refused here, so the dereference below has a
  // value. The match is exact: "True" or " true" is refused.
  if (*flag != "true" && *flag != "false") {
    return refuse(listing() + " declares IsTruncated " + shown(*flag) +
                  "; without an explicit true/false there is no way to tell a complete page from "
                  "one whose continuation token went missing, and the difference is "
                  "silently-dropped volumes");
  }
  page.truncated = **flag == "true";
  auto token = value(root, "NextContinuationToken");
  if (!token) return std::unexpected(token.error());
  // A token of nothing but white space counts as none. A complete page may therefore carry an
  // empty one, while a truncated page with such a token is refused.
  if (*token && blank(**token)) token->reset();
  if (page.truncated && !*token) {
    return refuse(listing() +
                  " says it is truncated but carries no usable NextContinuationToken; the rest of "
                  "the objects are unreachable and stopping here would report a short roster as "
                  "a complete one");
  }
  if (!page.truncated && *token) {
    return refuse(listing() + " says it is complete and still carries NextContinuationToken " +
                  q(**token) + "; the page contradicts itself about whether more objects exist");
  }
  page.next_token = std::move(*token);
  return {};
}

// Reads the key first, because the later messages quote it, then the size and the time. Any fault
// refuses the entry, and with it the page: read_objects stops at the first failure instead of
// skipping the entry.
Result<S3Object> PageReader::read_object(std::size_t contents) const {
  auto key = value(contents, "Key");
  if (!key) return std::unexpected(key.error());
  if (!*key || (*key)->empty()) return refuse(listing() + " has a <Contents> entry with no <Key>");
  const std::string& k = **key;
  if (auto refused = listed_key_refusal(prefix, k)) return std::unexpected(std::move(*refused));
  const std::string entry = "S3 listing entry " + q(k);
  auto size_text = value(contents, "Size");
  if (!size_text) return std::unexpected(size_text.error());
  // Only a missing size is refused; a stated 0 is accepted. download_object compares byte counts
  // only when the listed size is not 0, so the two cases must not be mixed up.
  if (!*size_text) {
    return refuse(entry +
                  " carries no <Size>. The listed size is what the downloaded byte count is "
                  "checked against, so defaulting it to zero disarms that check and lets a "
                  "truncated object through");
  }
  auto size = text::parse_u64(**size_text);
  if (!size) return refuse(entry + " declares an unparseable <Size>: " + size.error());
  auto modified = value(contents, "LastModified");
  if (!modified) return std::unexpected(modified.error());
  // The time is kept as the text the page gave; it is tested for being blank, not parsed.
  if (!*modified || blank(**modified)) {
    return refuse(entry +
                  " carries no <LastModified>; it travels into the receipt as the object's "
                  "identity in time, and an empty string there is a fact nobody stated");
  }
  // The key is copied, as `k` is a const reference to it, while the time is moved out of its
  // local.
  return S3Object{k, std::move(**modified), *size};
}

Result<void> PageReader::read_objects(S3ListPage& page) const {
  for (std::size_t contents : children_named("Contents")) {
    auto object = read_object(contents);
    if (!object) return std::unexpected(object.error());
    page.objects.push_back(std::move(*object));
  }
  return {};
}

// Must run after read_prefixes and read_objects, since it compares the stated count with what they
// put in the page. Objects and rolled-up prefixes count alike: 3 objects and 2 prefixes need a
// KeyCount of 5.
Result<void> PageReader::check_counts(const S3ListPage& page) const {
  auto count_text = value(root, "KeyCount");
  if (!count_text) return std::unexpected(count_text.error());
  // A missing element is turned into a failed parse, so one test covers both cases; the empty
  // error text is not shown.
  auto count = *count_text ? text::parse_u64(**count_text) : std::unexpected(std::string());
  if (!count) {
    return refuse(listing() +
                  " carries no parseable <KeyCount>; it is the bucket's own count of what it put "
                  "in this page, and without it a body that arrived short still parses");
  }
  const std::uint64_t carried = page.objects.size() + page.prefixes.size();
  if (*count != carried) {
    return refuse(listing() + " declares KeyCount " + std::to_string(*count) + " and carries " +
                  std::to_string(page.objects.size()) + " parseable objects and " +
                  std::to_string(page.prefixes.size()) +
                  " rolled-up prefixes; the page is not what it says it is");
  }
  auto max_text = value(root, "MaxKeys");
  if (!max_text) return std::unexpected(max_text.error());
  auto max_keys = *max_text ? text::parse_u64(**max_text) : std::unexpected(std::string());
  if (!max_keys) return refuse(listing() + " carries no parseable <MaxKeys>");
  // A full page passes, with KeyCount equal to MaxKeys. The limit is the one the page states, not
  // the kListMaxKeys that was sent.
  if (*count > *max_keys) {
    return refuse(listing() + " declares KeyCount " + std::to_string(*count) + " over MaxKeys " +
                  std::to_string(*max_keys));
  }
  return {};
}

// The Code or Message of a document that is not a listing, empty when it
// cannot be read.
std::string error_field(const XmlDocument& doc, std::string_view name) {
  // A document may parse without having a root, and front() must not be called on an empty list.
  // With several roots, the first is asked.
  if (doc.roots.empty()) return {};
  auto got = doc.child_text(doc.roots.front(), name);
  return got && *got ? **got : std::string();
}

}  // namespace

// Gives the first reason why the key cannot become a path below the cache directory, or nothing.
// The order decides the wording when several apply: "/a" would also fail in segment_fault, for its
// empty first segment, but is caught before that with a clearer reason.
std::optional<std::string> key_localization_fault(std::string_view key) {
  if (key.find('\\') != std::string_view::npos) {
    return "carries a backslash, which is a path separator on the platform this client caches on";
  }
  if (key.find(':') != std::string_view::npos) {
    return "carries a colon, which names a drive or an alternate data stream on the platform this "
           "client caches on";
  }
  if (has_control_character(key)) {
    return "carries a control character, which no file name in the cache may hold";
  }
  if (key.starts_with('/')) {
    return "begins with '/', which localizes to a path from the filesystem root rather than to "
           "one under the cache";
  }
  return segment_fault(key);
}

// Gives nothing when the key may enter the roster. The requested prefix is tested first, then a
// trailing slash, then the path rules.
std::optional<Error> listed_key_refusal(std::string_view prefix, std::string_view key) {
  const std::string returned = "S3 listing for " + q(prefix) + " returned key " + q(key);
  if (!key.starts_with(prefix)) {
    return boxed_error(returned + ", which is outside the prefix that was requested");
  }
  // With prefix "a/b/", the key "a/b/" itself passes the prefix test and is caught here. Without
  // this test segment_fault would still refuse it, but as an empty segment.
  if (key.ends_with('/')) {
    return boxed_error(returned +
                       ", a directory placeholder rather than an object. A prefix counted as an "
                       "object is a zero-byte entry in a roster of volumes");
  }
  if (auto reason = key_localization_fault(key)) {
    return boxed_error(
        returned + ", which " + *reason +
        ". A listed key is localized one segment at a time into the cache directory, so a key "
        "that names its way out of that directory is a key this client will not localize: the "
        "bytes it would write land outside the cache root, or in another bucket's slot inside "
        "it, and every other check the roster makes of a key -- the prefix it starts with, the "
        "volume name it ends with -- passes on one of these");
  }
  return std::nullopt;
}

// Runs the checks in order and stops at the first failure: well-formed XML, a single
// <ListBucketResult> root, attributes, content model, echoes, then the page's parts and last the
// counts. The page is a local that is returned only at the end, so a caller never gets a partly
// filled one.
Result<S3ListPage> parse_s3_list_xml_with(std::string_view body, std::string_view bucket,
                                          std::string_view prefix,
                                          const std::optional<std::string>& delimiter) {
  const std::string where = std::string(bucket) + "/" + std::string(prefix);
  const std::string length = std::to_string(body.size());
  auto doc = XmlDocument::parse(body);
  if (!doc) {
    return fail("S3 did not return well-formed XML for " + where + ": " + doc.error().message +
                ". " + length +
                " bytes of a document that does not close is not a roster: the objects that were "
                "cut off with the closing tag are exactly the ones a short roster silently omits");
  }
  // The number of roots is tested first, so front() is reached only when there is exactly one. For
  // any other document, its Code and Message are quoted when they can be read.
  if (doc->roots.size() != 1 || doc->elements[doc->roots.front()].name != "ListBucketResult") {
    return fail("S3 did not return a ListObjectsV2 listing for " + where + " (code " +
                q(error_field(*doc, "Code")) + ", message " + q(error_field(*doc, "Message")) +
                "); " + length +
                " bytes of body that is not a <ListBucketResult> is not a roster of zero objects");
  }
  PageReader reader{bucket, prefix, delimiter, std::move(*doc), 0};
  // Set after construction, because the document has been moved into the reader and must be read
  // from there.
  reader.root = reader.doc.roots.front();
  if (auto ok = reader.check_attributes(); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.doc.require_content_model(reader.root); !ok) {
    // This error comes from the document, which does not know the request; refuse_detail adds the
    // prefix.
    return reader.refuse_detail(ok.error());
  }
  if (auto ok = reader.check_echoes(); !ok) return std::unexpected(ok.error());
  S3ListPage page;
  // Each of these three calls fills its own fields of the page; check_counts, which only reads
  // them, has to follow.
  if (auto ok = reader.read_prefixes(page); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.read_truncation(page); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.read_objects(page); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.check_counts(page); !ok) return std::unexpected(ok.error());
  return page;
}

}  // namespace sl_nexrad::s3
