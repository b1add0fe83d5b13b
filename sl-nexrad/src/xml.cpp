/*
 * Reads a strict subset of XML into a flat list of elements linked by index, and fails on anything
 * outside that subset instead of skipping it. Reader alternates between character data and markup,
 * keeps a stack of open elements, and adds an element to the document at its start tag. Attributes
 * are split by xml_attribute_pairs and entities decoded by xml_unescape, both of which return
 * errors that end the read at the first problem. Once parsed, child_text looks up single values
 * and treats a repeated name as an error.
 */
#include "sl_nexrad/xml.hpp"

#include <unordered_set>

#include "sl_nexrad/text.hpp"

namespace sl_nexrad::s3 {

namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Only the four XML white-space characters count; a byte-order mark, a form
// feed or a no-break space is ordinary text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view xml_trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns s.size() when nothing but space is left, so callers must test for the end before
// indexing.
std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

std::string q(std::string_view s) { return text::quoted(s); }

// Caps how many open elements an error message names, so a deep document does not make a long
// message.
constexpr std::size_t kChainNamed = 8;

// Shared ending for several messages. It is a plain char pointer, so the text joined before it has
// to be a std::string already.
const char* const kSkippedRegion =
    "a region a parser skips is a region a <Contents> entry can be carried out of the roster "
    "inside";

// TAB, LF, CR LF and a lone CR each become one blank.
std::string normalised_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Steps over the LF of a CR LF pair while `c` still holds the CR, so "a\r\nb" becomes "a b"
    // with one blank, not two.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool version_num(std::string_view v) {
  // A size of 2 means "1." with no digit after it. "1.0" and "1.10" pass, "2.0" does not.
  if (!v.starts_with("1.") || v.size() == 2) return false;
  for (char c : v.substr(2)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

bool enc_name(std::string_view v) {
  // The first character must be a letter, so "8859-1" fails while "ISO-8859-1" passes the grammar.
  if (v.empty() || !is_ascii_letter(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool sd_decl(std::string_view v) { return v == "yes" || v == "no"; }

// Compares without regard to ASCII case, so "utf-8" is accepted.
bool utf8_label(std::string_view v) {
  std::string upper(v);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper == "UTF-8" || upper == "UTF8";
}

// One permitted declaration entry: `admits` judges the raw value, and `grammar` is there for the
// error message.
struct DeclSlot {
  std::string_view name;
  bool (*admits)(std::string_view);
  std::string_view grammar;
};

// The row order is the order a declaration must follow, because check_declaration_pairs searches
// forward through it.
constexpr DeclSlot kDeclSlots[] = {
    {"version", version_num, "VersionNum ::= '1.' [0-9]+"},
    {"encoding", enc_name, "EncName ::= [A-Za-z] ([A-Za-z0-9._] | '-')*"},
    {"standalone", sd_decl, "SDDecl ::= 'yes' | 'no'"},
};

// Checks the pairs of an XML declaration against version, encoding and
// standalone, in that order and once each.
Result<void> check_declaration_pairs(const Pairs& pairs) {
  // The first slot still open. As it moves past each match, order and repeats are checked
  // together: after standalone the cursor is 3, so a later encoding finds no slot, and a second
  // version searches from 1 and fails as well. Skipping encoding is fine.
  std::size_t cursor = 0;
  for (const auto& [name, value] : pairs) {
    std::size_t slot = cursor;
    while (slot < std::size(kDeclSlots) && kDeclSlots[slot].name != name) ++slot;
    if (slot == std::size(kDeclSlots)) {
      return fail("the document's <?xml ...?> declaration carries " + q(name) +
                  "; XML 1.0 declares version, then an optional encoding, then an optional "
                  "standalone, in that order and once each");
    }
    cursor = slot + 1;
    const DeclSlot& s = kDeclSlots[slot];
    if (!s.admits(value)) {
      return fail("the document's <?xml ...?> declaration states " + std::string(name) + "=" +
                  q(value) + ", which XML 1.0's " + std::string(s.grammar) +
                  " does not admit -- and this production is literal characters, not an "
                  "AttValue, so no entity reference is permitted there and none is decoded "
                  "here. A declaration value held to no grammar is an unbounded region nothing "
                  "reads, which is a region a <Contents> entry can be carried out of the roster "
                  "inside");
    }
    // The grammar was checked above, so a well-formed name such as "ISO-8859-1" gets this far and
    // is refused for its meaning.
    if (s.name == "encoding" && !utf8_label(value)) {
      return fail(
          "the document's <?xml ...?> declaration states encoding=" + q(value) +
          "; this client reads an S3 ListObjectsV2 response as UTF-8 and only as UTF-8 -- the "
          "body is decoded before the declaration is looked at and nothing here transcodes -- so "
          "a body that declares itself in another encoding is a body this client would read in a "
          "way the document says is wrong, and two readings of one page are two different "
          "rosters. S3 labels its ListObjectsV2 responses UTF-8");
    }
  }
  // The loop lets a slot be skipped, so a declaration with encoding alone passes it and has to be
  // caught here, as does one with no pairs at all.
  if (pairs.empty() || pairs.front().first != "version") {
    return fail("the document's <?xml ...?> declaration states no version; XML 1.0 requires one");
  }
  return {};
}

// One reading of one text: the position, the open-element stack and the
// document being built.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader. The finished document holds its own
  // strings.
  explicit Reader(std::string_view text) : text_(text) {}

  // Each turn takes the text up to the next '<' and then the markup starting there. Successful
  // markup leaves pos_ past its closing '>', which is what makes the loop end. Call it once, since
  // finish moves the document out.
  Result<XmlDocument> run() {
    for (;;) {
      const std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) return finish();
      if (auto r = character_data(text_.substr(pos_, lt - pos_)); !r)
        return std::unexpected(r.error());
      if (auto r = markup(lt); !r) return std::unexpected(r.error());
    }
  }

 private:
  std::string chain() const { return xml_open_chain(doc_.elements, stack_); }

  Result<void> character_data(std::string_view piece) {
    // Outside the root, white space passes and anything else is refused.
    if (stack_.empty() && !xml_trim(piece).empty()) {
      return fail("the document carries text outside its root element (" + q(xml_trim(piece)) +
                  ")");
    }
    // Tested on the raw text, before decoding, so the escaped form "]]&gt;" is accepted.
    if (piece.find("]]>") != std::string_view::npos) {
      return fail("the document carries a literal ']]>' in character data, within " + chain() +
                  "; XML 1.0 forbids the sequence there outside a CDATA section and this reader "
                  "has none, so this body failed a check S3 output cannot fail");
    }
    auto decoded = xml_unescape(piece);
    if (!decoded) return fail(decoded.error().message + ", within " + chain());
    // Appends, because child elements split the text into pieces: <a>x<b/>y</a> leaves "xy" in a.
    if (!stack_.empty()) doc_.elements[stack_.back()].text += *decoded;
    return {};
  }

  Result<void> markup(std::size_t lt) {
    const std::string_view rest = text_.substr(lt);
    if (rest.starts_with("<?")) return processing_instruction(lt);
    // Has to come before the "<!" test, which a comment also matches and which would give it the
    // wrong message.
    if (rest.starts_with("<!--")) return comment();
    if (rest.starts_with("<!")) {
      return fail(
          "the document carries a <!...> declaration (DOCTYPE, CDATA or entity); S3 sends none "
          "of them and this client will not interpret one");
    }
    return tag(lt);
  }

  // Has no success path: a comment ends the read wherever it stands, and the open-element stack
  // just selects the message.
  Result<void> comment() const {
    if (!stack_.empty()) {
      return fail("the document carries a comment inside <" + doc_.elements[stack_.back()].name +
                  ">; S3 sends none, " + kSkippedRegion +
                  ", and comment markup between an element's tags is markup that would otherwise "
                  "be read back as part of its value");
    }
    return fail(std::string("the document carries a comment outside its root element; S3 sends "
                            "none anywhere, and ") +
                kSkippedRegion +
                " -- re-verification #7 shortened the roster by exactly this move, with a "
                "verbatim entry in a prolog comment and <KeyCount> lowered to agree");
  }

  // The first ">" after `lt` outside a quoted run, or npos.
  std::size_t tag_end(std::size_t lt) const {
    // Holds the quote character that opened the current run, or 0 outside one. A '>' inside quotes
    // does not end the tag, so <a b="x>y"> ends at its last character, and the other kind of quote
    // inside a run is plain text.
    char quote = 0;
    for (std::size_t i = lt + 1; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  Result<void> tag(std::size_t lt) {
    const std::size_t gt = tag_end(lt);
    if (gt == std::string_view::npos) {
      return fail("the document ends inside an unterminated tag, within " + chain());
    }
    const std::string_view content = text_.substr(lt + 1, gt - lt - 1);
    // Moves past the tag before it is handled, so the handlers below have no need to touch the
    // position.
    pos_ = gt + 1;
    // Also guards front() here and back() in start_tag, which need at least one character.
    if (content.empty()) return fail("the document carries a tag with no name");
    // Trimming lets </Key > close <Key>.
    if (content.front() == '/') return end_tag(xml_trim(content.substr(1)));
    return start_tag(content);
  }

  Result<void> end_tag(std::string_view name) {
    if (stack_.empty()) {
      return fail("</" + std::string(name) + "> closes an element that was never opened");
    }
    // The innermost open element is the one this tag has to close. It is popped before the names
    // are compared, which does no harm, as a mismatch ends the whole read.
    const std::size_t open = stack_.back();
    stack_.pop_back();
    if (doc_.elements[open].name != name) {
      return fail("</" + std::string(name) +
                  "> closes an element that was never opened; the innermost open element is <" +
                  doc_.elements[open].name + ">");
    }
    return {};
  }

  Result<void> start_tag(std::string_view content) {
    // The slash is cut off before the name and attributes are read; otherwise <a/> would be named
    // "a/".
    const bool self_closing = content.back() == '/';
    if (self_closing) content.remove_suffix(1);
    const std::size_t begin = skip_space(content, 0);
    std::size_t end = begin;
    while (end < content.size() && !is_space(content[end])) ++end;
    const std::string_view name = content.substr(begin, end - begin);
    if (name.empty()) return fail("the document carries a tag with no name");
    // The decoded name is thrown away. This tests for bad entity references, while the element
    // keeps the name as written, which is also what end_tag compares.
    if (auto checked = xml_unescape(name); !checked) return std::unexpected(checked.error());
    // Checked before the new element is added, and for self-closing ones too, so elements nest at
    // most kXmlMaxNesting deep.
    if (stack_.size() >= kXmlMaxNesting) {
      return fail("the document nests <" + std::string(name) + "> deeper than " +
                  std::to_string(kXmlMaxNesting) + " elements, within " + chain() +
                  "; a ListObjectsV2 page nests 3 and this reader holds no deeper document");
    }
    auto pairs = xml_attribute_pairs(content.substr(end));
    if (!pairs) return std::unexpected(pairs.error());
    XmlElement element;
    for (const auto& [key, raw] : *pairs) {
      // White space is normalised on the raw value first and entities are decoded after it.
      auto value = xml_unescape(normalised_value(raw));
      if (!value) return std::unexpected(value.error());
      element.attributes.emplace_back(std::string(key), std::move(*value));
    }
    // Must run before push_back below: place records elements.size() as the index the new element
    // is about to take, and it holds a reference into the vector that growth could invalidate.
    if (auto placed = place(name); !placed) return placed;
    element.name = std::string(name);
    element.parent = stack_.empty() ? std::nullopt : std::optional(stack_.back());
    const std::size_t index = doc_.elements.size();
    doc_.elements.push_back(std::move(element));
    // A self-closing element stays off the stack, so it expects no end tag and gathers no text or
    // children.
    if (!self_closing) stack_.push_back(index);
    return {};
  }

  // Records a new element with its parent, or as the one root.
  Result<void> place(std::string_view name) {
    const std::size_t index = doc_.elements.size();
    if (!stack_.empty()) {
      XmlElement& parent = doc_.elements[stack_.back()];
      parent.has_children = true;
      parent.children.push_back(index);
      return {};
    }
    // Reached with nothing open, so an earlier root has already been closed, and this would be a
    // second one.
    if (!doc_.roots.empty()) {
      return fail("the document carries a second root element <" + std::string(name) + "> after <" +
                  doc_.elements[doc_.roots.front()].name +
                  ">; XML has exactly one, and a body that appends one has appended something to "
                  "the listing");
    }
    doc_.roots.push_back(index);
    return {};
  }

  Result<void> processing_instruction(std::size_t lt) {
    // Ends at the first "?>", even inside quotes, unlike an ordinary tag.
    const std::size_t close = text_.find("?>", lt + 2);
    if (close == std::string_view::npos) {
      return fail("the document ends inside an unterminated <?...?> declaration");
    }
    const std::string_view body = text_.substr(lt + 2, close - lt - 2);
    std::size_t target_end = 0;
    while (target_end < body.size() && !is_space(body[target_end])) ++target_end;
    const std::string_view target = body.substr(0, target_end);
    pos_ = close + 2;
    // An exact match of the whole target: "xml-stylesheet" and "XML" are both refused.
    if (target != "xml") {
      return fail("the document carries a <?" + std::string(target) +
                  " ...?> processing instruction; S3 sends none of them and this client will not "
                  "interpret one, and " +
                  kSkippedRegion);
    }
    return declaration(lt, body);
  }

  Result<void> declaration(std::size_t lt, std::string_view body) const {
    // Even one blank before the declaration fails. As byte 0 occurs once, this also rules out a
    // second declaration.
    if (lt != 0) {
      return fail("the document carries an <?xml ...?> declaration at byte " + std::to_string(lt) +
                  "; XML 1.0 permits the declaration only at the very start of the document, so "
                  "this body failed a check S3 output cannot fail -- and " +
                  kSkippedRegion);
    }
    if (body.find('<') != std::string_view::npos) {
      return fail(std::string("the document's <?xml ...?> declaration carries markup ('<'); XML "
                              "1.0 gives the declaration a version, an encoding and a standalone "
                              "statement and nothing else, so this body failed a check S3 output "
                              "cannot fail -- and ") +
                  kSkippedRegion);
    }
    // Drops the target "xml", which the caller has checked, but keeps the space after it, because
    // xml_attribute_pairs wants white space before the first attribute too.
    auto pairs = xml_attribute_pairs(body.substr(3));
    if (!pairs) return fail("in the document's <?xml ...?> declaration, " + pairs.error().message);
    return check_declaration_pairs(*pairs);
  }

  // Reached once no '<' is left. Empty or blank input succeeds with no elements and no roots, so a
  // caller cannot count on a root being there.
  Result<XmlDocument> finish() {
    if (!stack_.empty()) return fail("the document ends inside " + chain());
    const std::string_view rest = xml_trim(text_.substr(pos_));
    if (!rest.empty()) {
      return fail("the document carries text after its root element (" + q(rest) + ")");
    }
    return std::move(doc_);
  }

  std::string_view text_;
  // First byte not yet consumed.
  std::size_t pos_ = 0;
  // Indexes into doc_.elements, outermost first and innermost at the back. Indexes stay good when
  // the vector grows, where pointers would not.
  std::vector<std::size_t> stack_;
  // Elements stand in the order of their start tags, so a parent comes before its children.
  XmlDocument doc_;
};

// Entity references, tested in this order.
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

}  // namespace

Result<XmlDocument> XmlDocument::parse(std::string_view text) { return Reader(text).run(); }

// Looks at direct children only and has three outcomes: an error, nothing when the name is absent,
// or the text. The text is not trimmed, and an empty element gives an empty string, which differs
// from absent.
Result<std::optional<std::string>> XmlDocument::child_text(std::size_t parent,
                                                           std::string_view name) const {
  // An index outside the document counts as a missing child, not as an error.
  if (parent >= elements.size()) return std::nullopt;
  const std::vector<std::size_t>& children = elements[parent].children;
  const XmlElement* found = nullptr;
  for (std::size_t child : children) {
    if (elements[child].name != name) continue;
    // The loop runs on after the first match for the sake of this test; stopping early would
    // silently pick the first of two.
    if (found != nullptr) {
      return fail("the document declares <" + std::string(name) + "> more than once in one <" +
                  elements[parent].name +
                  "> element; which of them is the answer is not something this client will pick");
    }
    found = &elements[child];
  }
  if (found == nullptr) return std::nullopt;
  if (found->has_children) {
    return fail("the document's <" + std::string(name) +
                "> element carries child elements where a value was expected");
  }
  return found->text;
}

// Decodes in one pass and does not look again at what it wrote, so "&amp;lt;" becomes "&lt;" and
// not "<". Numeric references such as "&#65;" are refused along with unknown names.
Result<std::string> xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t amp = text.find('&', at);
    // With no '&' left, `amp` is npos and the length is huge; substr cuts it to what remains, so
    // the tail is copied before returning.
    out.append(text.substr(at, amp - at));
    if (amp == std::string_view::npos) return out;
    const std::string_view rest = text.substr(amp);
    bool known = false;
    for (const auto& [reference, decoded] : kEntities) {
      if (!rest.starts_with(reference)) continue;
      out += decoded;
      at = amp + reference.size();
      known = true;
      break;
    }
    if (known) continue;
    const std::size_t semi = rest.find(';');
    // Shows the reference up to its semicolon, or all the remaining text if there is none.
    const std::string_view shown = semi == std::string_view::npos ? rest : rest.substr(0, semi + 1);
    return fail("the document carries undeclared or malformed XML entity reference " + q(shown) +
                "; only &amp;, &lt;, &gt;, &quot; and &apos; are defined");
  }
}

// Returns views into `text`, which must stay alive while the pairs are used. Values come back raw,
// and decoding is up to the caller.
Result<Pairs> xml_attribute_pairs(std::string_view text) {
  Pairs pairs;
  std::unordered_set<std::string_view> seen;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = at;
    at = skip_space(text, at);
    if (at == text.size()) return pairs;
    // Remembers whether white space came before this name, so a="1"b="2" is refused at b. The test
    // waits until the name is known, so that the message can quote it.
    const bool spaced = at > start;
    std::size_t name_end = at;
    while (name_end < text.size() && !is_space(text[name_end]) && text[name_end] != '=') ++name_end;
    if (name_end == text.size()) {
      return fail("the document carries attribute " + q(text.substr(at)) + " with no value");
    }
    const std::string_view name = text.substr(at, name_end - at);
    // Happens when the text has '=' where a name should start.
    if (name.empty()) return fail("the document carries an attribute with no name in a start tag");
    if (!spaced) {
      return fail("the document carries attribute " + q(name) +
                  " with no whitespace before it; XML 1.0 separates one attribute from the last "
                  "with S, so this body failed a check S3 output cannot fail");
    }
    at = skip_space(text, name_end);
    if (at == text.size() || text[at] != '=') {
      return fail("the document carries attribute " + q(name) + " with no value");
    }
    at = skip_space(text, at + 1);
    if (at == text.size() || (text[at] != '"' && text[at] != '\'')) {
      return fail("the document carries attribute " + q(name) + " with an unquoted value");
    }
    // Looks for the same quote character that opened the value, so the other kind may appear
    // inside it.
    const std::size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) {
      return fail("the document carries attribute " + q(name) +
                  " with a value that never closes its quote");
    }
    const std::string_view value = text.substr(at + 1, close - at - 1);
    if (value.find('<') != std::string_view::npos) {
      return fail("the document carries a raw '<' inside the value of attribute " + q(name) +
                  "; XML 1.0's AttValue production forbids it, so this body failed a check S3 "
                  "output cannot fail -- and an attribute value is a region nothing reads and "
                  "nothing bounds, which is a region a <Contents> entry can be carried out of the "
                  "roster inside");
    }
    if (!seen.insert(name).second) {
      return fail("the document declares attribute " + q(name) +
                  " twice in one start tag; XML 1.0 gives an element at most one attribute of "
                  "each name, and which of the two is the answer is not something this client "
                  "will pick");
    }
    pairs.emplace_back(name, value);
    // Resumes just after the closing quote, which lets the next turn see whether white space
    // follows.
    at = close + 1;
  }
}

// Describes the open elements for error messages, innermost first. Every index in `stack` must be
// valid in `elements`.
std::string xml_open_chain(const std::vector<XmlElement>& elements,
                           const std::vector<std::size_t>& stack) {
  if (stack.empty()) return "no open element";
  std::string out;
  const std::size_t named = std::min(stack.size(), kChainNamed);
  for (std::size_t k = 0; k < named; ++k) {
    if (k > 0) out += ", inside ";
    // Counts back from the top of the stack: with three open elements, k = 0 picks position 2, the
    // innermost.
    out += "an unterminated <" + elements[stack[stack.size() - 1 - k]].name + "> element";
  }
  // With ten open elements, eight are named and the text ends with "and 2 more".
  if (stack.size() > named) out += ", and " + std::to_string(stack.size() - named) + " more";
  return out;
}

}  // namespace sl_nexrad::s3
