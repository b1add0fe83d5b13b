// The ListObjectsV2 element schema and the content-model walk over it. The
// schema says what may appear where; what must appear is the page reader's
// business.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/xml.hpp"

namespace sl_nexrad::s3 {

namespace {

// One child slot in a parent's content model. With repeatable left false, require_content_model
// accepts the child at most once in each parent element.
struct AllowedChild {
  std::string_view name;
  bool repeatable = false;
};

// The content model for one element name. With text_only true the children list is not consulted;
// with it false the element's own text may hold nothing but XML white space. The names are views
// of string literals, so they need no owner.
struct ElementRule {
  std::string_view name;
  bool text_only = true;
  std::vector<AllowedChild> children;  ///< for element content
};

// Builds the table on the first call and hands out the same one after that. It does not change
// once built, which lets rule_for and allowed return pointers into it.
const std::vector<ElementRule>& element_schema() {
  static const std::vector<ElementRule> schema = [] {
    std::vector<ElementRule> rules = {
        {"ListBucketResult",
         false,
         {{"IsTruncated"},
          {"Contents", true},
          {"Name"},
          {"Prefix"},
          {"Delimiter"},
          {"MaxKeys"},
          {"CommonPrefixes", true},
          {"EncodingType"},
          {"KeyCount"},
          {"ContinuationToken"},
          {"NextContinuationToken"},
          {"StartAfter"}}},
        {"Contents",
         false,
         {{"ChecksumAlgorithm", true},
          {"ChecksumType"},
          {"ETag"},
          {"Key"},
          {"LastModified"},
          {"Owner"},
          {"RestoreStatus"},
          {"Size"},
          {"StorageClass"}}},
        {"Owner", false, {{"DisplayName"}, {"ID"}}},
        {"RestoreStatus", false, {{"IsRestoreInProgress"}, {"RestoreExpiryDate"}}},
        {"CommonPrefixes", false, {{"Prefix"}}},
    };
    // Each child named in the rules above needs a rule of its own, here or above, because the walk
    // looks it up when it descends and refuses a name without one. Rules go by name alone, so
    // Prefix has a single rule although it sits under both ListBucketResult and CommonPrefixes.
    // The array size has to follow the list: too small fails to compile, too large adds rules with
    // empty names.
    constexpr std::array<std::string_view, 21> text_only = {"IsTruncated",
                                                            "Name",
                                                            "Prefix",
                                                            "Delimiter",
                                                            "MaxKeys",
                                                            "EncodingType",
                                                            "KeyCount",
                                                            "ContinuationToken",
                                                            "NextContinuationToken",
                                                            "StartAfter",
                                                            "ChecksumAlgorithm",
                                                            "ChecksumType",
                                                            "ETag",
                                                            "Key",
                                                            "LastModified",
                                                            "Size",
                                                            "StorageClass",
                                                            "DisplayName",
                                                            "ID",
                                                            "IsRestoreInProgress",
                                                            "RestoreExpiryDate"};
    for (std::string_view name : text_only) rules.push_back({name, true, {}});
    return rules;
  }();
  return schema;
}

// Exact, case-sensitive match on the whole name; null means the schema does not describe the
// element.
const ElementRule* rule_for(std::string_view name) {
  for (const ElementRule& rule : element_schema()) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// Tests membership only, so the order of children does not matter.
const AllowedChild* allowed(const ElementRule& rule, std::string_view name) {
  for (const AllowedChild& child : rule.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view xml_trim(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<void> refuse(std::string detail) { return std::unexpected(boxed_error(std::move(detail))); }

const std::string kNotRoster = ", so this document is not a structurally valid object roster";

}  // namespace

// Checks the element at index and then, depth first, what lies below it, and returns the first
// violation met. Children are indexes into the same elements vector, and index itself must be in
// range. A child has to pass allowed before the walk enters it, so the schema caps the recursion
// at four levels, as in ListBucketResult, Contents, Owner, ID.
Result<void> XmlDocument::require_content_model(std::size_t index) const {
  const XmlElement& element = elements[index];
  const ElementRule* rule = rule_for(element.name);
  if (rule == nullptr) {
    return refuse("<" + element.name +
                  "> has no declared content model in the ListObjectsV2 element schema; this "
                  "client will not walk an element it cannot describe, because an element it "
                  "cannot describe is an element a <Contents> entry can be hidden inside");
  }
  // The text of such an element is accepted as it is, empty or not; only a child element is
  // refused, and the message names the first.
  if (rule->text_only) {
    if (element.children.empty()) return {};
    const std::string& child = elements[element.children.front()].name;
    return refuse("unexpected <" + child + "> direct child of <" + element.name + ">; <" +
                  element.name +
                  "> is a text-only element in the ListObjectsV2 element schema and carries no "
                  "element children at all" +
                  kNotRoster);
  }
  // Names of the once-only children met so far in this element. Each call has its own list, so a
  // Prefix under ListBucketResult does not clash with one inside CommonPrefixes.
  std::vector<std::string_view> seen;
  for (std::size_t child_index : element.children) {
    const std::string& child = elements[child_index].name;
    const AllowedChild* slot = allowed(*rule, child);
    if (slot == nullptr) {
      return refuse("unexpected <" + child + "> direct child of <" + element.name +
                    ">; it is not in the ListObjectsV2 element schema" + kNotRoster);
    }
    if (!slot->repeatable) {
      for (std::string_view name : seen) {
        if (name == child) {
          return refuse("the document declares <" + child + "> more than once in one <" +
                        element.name +
                        "> element; which of them is the answer is not something this client "
                        "will pick");
        }
      }
      seen.push_back(slot->name);
    }
    if (auto inner = require_content_model(child_index); !inner) return inner;
  }
  // White space that indents the children is harmless, so only what is left after trimming counts.
  std::string_view stray = xml_trim(element.text);
  if (stray.empty()) return {};
  return refuse("<" + element.name +
                "> is an element-content element in the ListObjectsV2 element schema, so its own "
                "character data is not a value this client reads -- yet it carries the text " +
                text::quoted(stray) +
                ", and a region nothing reads and nothing bounds is a region a <Contents> entry "
                "can be carried out of the roster inside");
}

}  // namespace sl_nexrad::s3
