/*
 * Reads JSON text by pull: the caller asks a Reader for the value it expects and gets either that
 * value or a message ending in a line and column. The methods share one position in the text and
 * one nesting depth. peek tells the kind of the next value from its first character and the typed
 * reads consume it. A container is opened with begin_object or begin_array, then next_key or
 * next_element is called before each value until it reports the close. finish comes last and
 * rejects leftover text; the free read functions store results in a caller's variable.
 */
#include "sl_obs/record_reader.hpp"

#include <charconv>

#include "sl_nexrad/text.hpp"

namespace sl_obs::record {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which hex_escape turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks one to four bytes by the size of `cp`: U+20AC lies below 0x10000 and becomes E2 82 AC.
// Surrogates are not checked here; hex_escape rejects lone ones and joins pairs before it calls
// this.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Goes by spelling, not by value: `1e3` and `2.0` count as floating point although both are whole
// numbers, so u64 and i64 refuse them.
bool is_integer_token(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

void Reader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Judges by one character, so `nope` is Kind::null until literal compares the whole word. White
// space before the value is consumed, which leaves pos_ on the value's first character; boolean,
// skip and the number reads rely on that.
Kind Reader::peek() {
  skip_space();
  if (pos_ >= text_.size()) return Kind::end;
  char c = text_[pos_];
  if (c == 'n') return Kind::null;
  if (c == 't' || c == 'f') return Kind::boolean;
  if (c == '"') return Kind::string;
  if (c == '[') return Kind::array;
  if (c == '{') return Kind::object;
  if (c == '-' || is_digit(c)) return Kind::number;
  return Kind::invalid;
}

std::string Reader::where() const {
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start + 1);
}

std::string Reader::error(std::string_view message) const {
  std::string out(message);
  out += where();
  return out;
}

// Names the value found, for invalid_type. Scalars are consumed to get their text, while an array
// or object is named from its bracket alone, so the position afterwards depends on the kind;
// invalid_type puts it back.
ReadResult<std::string> Reader::describe_here() {
  switch (peek()) {
    case Kind::null:
      if (ReadStatus s = literal("null"); !s) return std::unexpected(s.error());
      return std::string("null");
    case Kind::boolean: {
      std::string_view word = text_[pos_] == 't' ? "true" : "false";
      if (ReadStatus s = literal(word); !s) return std::unexpected(s.error());
      return "boolean `" + std::string(word) + "`";
    }
    case Kind::number: {
      ReadResult<std::string_view> token = number_token();
      if (!token) return std::unexpected(token.error());
      std::string kind = is_integer_token(*token) ? "integer `" : "floating point `";
      return kind + std::string(*token) + "`";
    }
    case Kind::string: {
      ReadResult<std::string> value = string();
      if (!value) return std::unexpected(value.error());
      return "string " + sl_nexrad::text::quoted(*value);
    }
    case Kind::array:
      return std::string("sequence");
    case Kind::object:
      return std::string("map");
    case Kind::end:
      return std::unexpected(error("EOF while parsing a value"));
    case Kind::invalid:
      break;
  }
  return std::unexpected(error("expected value"));
}

// To be called while the unexpected value is still unread. The peek moves past white space first,
// so the saved position, and the column reported, is that of the value itself. If the value is
// malformed, that error is returned instead of the type mismatch.
std::string Reader::invalid_type(std::string_view expected) {
  peek();
  std::size_t start = pos_;
  ReadResult<std::string> found = describe_here();
  pos_ = start;
  if (!found) return found.error();
  return error("invalid type: " + *found + ", expected " + std::string(expected));
}

// Expects pos_ on the word's first character. What follows the word is not looked at: after
// `nullx` the `x` is left for the next call to reject.
ReadStatus Reader::literal(std::string_view word) {
  std::string_view rest = text_.substr(pos_);
  if (rest.starts_with(word)) {
    pos_ += word.size();
    return {};
  }
  // The text ends inside the word, as with `nul`; the position moves to the end so that the
  // message points there.
  if (word.starts_with(rest)) {
    pos_ = text_.size();
    return std::unexpected(error("EOF while parsing a value"));
  }
  return std::unexpected(error("expected ident"));
}

// Checks the JSON number grammar and returns a view into the text, without converting. The callers
// need this check because from_chars is not bound to that grammar; it would take `01`, for
// example.
ReadResult<std::string_view> Reader::number_token() {
  const std::size_t start = pos_;
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  auto bad = [&] { return std::unexpected(error("invalid number")); };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` does not.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return bad();
  } else if (!digits()) {
    return bad();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return bad();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return bad();
  }
  return text_.substr(start, pos_ - start);
}

ReadStatus Reader::hex_escape(std::string& out) {
  auto unit = [&]() -> ReadResult<char32_t> {
    if (pos_ + 4 > text_.size()) {
      // Fewer than four characters remain, so the error is placed at the end of the text.
      pos_ = text_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(text_[pos_]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  };
  ReadResult<char32_t> high = unit();
  if (!high) return std::unexpected(high.error());
  // A trailing surrogate may only come second, so one met first has no partner.
  if (*high >= 0xDC00 && *high <= 0xDFFF) {
    return std::unexpected(error("lone trailing surrogate in hex escape"));
  }
  if (*high < 0xD800 || *high > 0xDBFF) {
    append_utf8(out, *high);
    return {};
  }
  if (text_.substr(pos_, 2) != "\\u") {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  pos_ += 2;
  ReadResult<char32_t> low = unit();
  if (!low) return std::unexpected(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
  return {};
}

// Decodes a quoted string and leaves pos_ after the closing quote. `expected` is used only in the
// message for a value of another kind. Bytes from 0x80 up are copied as they stand, with no UTF-8
// check.
ReadResult<std::string> Reader::string(std::string_view expected) {
  if (peek() != Kind::string) return std::unexpected(invalid_type(expected));
  ++pos_;
  std::string out;
  while (true) {
    std::size_t run = pos_;
    // Plain stretches are appended in one go. The cast matters where char is signed: UTF-8 bytes
    // would be negative there and be taken for control characters.
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (++pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (ReadStatus s = hex_escape(out); !s) return std::unexpected(s.error());
        break;
      default:
        // pos_ already passed the escape letter; stepping back makes the column name that letter.
        --pos_;
        return std::unexpected(error("invalid escape"));
    }
  }
}

ReadResult<std::uint64_t> Reader::u64() {
  if (peek() != Kind::number) return std::unexpected(invalid_type("u64"));
  const std::size_t start = pos_;
  ReadResult<std::string_view> token = number_token();
  if (!token) return std::unexpected(token.error());
  if (!is_integer_token(*token)) {
    // Back to the number's first character, so the message gives where it starts and not where it
    // ends.
    pos_ = start;
    return std::unexpected(
        error("invalid type: floating point `" + std::string(*token) + "`, expected u64"));
  }
  std::string_view digits = *token;
  // from_chars takes no minus sign for an unsigned type, so negative zero needs its own case,
  // while `-5` fails below as an invalid value.
  if (digits == "-0") return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow too: 18446744073709551616 is one more than the type holds.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    pos_ = start;
    return std::unexpected(
        error("invalid value: integer `" + std::string(*token) + "`, expected u64"));
  }
  return value;
}

ReadResult<std::int64_t> Reader::i64() {
  if (peek() != Kind::number) return std::unexpected(invalid_type("i64"));
  const std::size_t start = pos_;
  ReadResult<std::string_view> token = number_token();
  if (!token) return std::unexpected(token.error());
  if (!is_integer_token(*token)) {
    pos_ = start;
    return std::unexpected(
        error("invalid type: floating point `" + std::string(*token) + "`, expected i64"));
  }
  // Signed from_chars reads a minus sign, so `-0` gives 0 here without a special case.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
  if (ec != std::errc() || end != token->data() + token->size()) {
    pos_ = start;
    return std::unexpected(
        error("invalid value: integer `" + std::string(*token) + "`, expected i64"));
  }
  return value;
}

ReadResult<bool> Reader::boolean() {
  if (peek() != Kind::boolean) return std::unexpected(invalid_type("a boolean"));
  const bool value = text_[pos_] == 't';
  if (ReadStatus s = literal(value ? "true" : "false"); !s) return std::unexpected(s.error());
  return value;
}

// Integer spellings are accepted as well: `3` reads as 3.0.
ReadResult<double> Reader::f64() {
  if (peek() != Kind::number) return std::unexpected(invalid_type("f64"));
  const std::size_t start = pos_;
  ReadResult<std::string_view> token = number_token();
  if (!token) return std::unexpected(token.error());
  double value = 0;
  auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Below the smallest float the value is zero; above the largest it cannot be held.
    std::size_t e = token->find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < token->size() && (*token)[e + 1] == '-';
    if (tiny) return token->front() == '-' ? -0.0 : 0.0;
    pos_ = start;
    return std::unexpected(error("number out of range"));
  }
  if (ec != std::errc() || end != token->data() + token->size()) {
    pos_ = start;
    return std::unexpected(error("invalid number"));
  }
  return value;
}

ReadStatus Reader::null() {
  if (peek() != Kind::null) return std::unexpected(invalid_type("null"));
  return literal("null");
}

// Limits how deeply containers nest, which also bounds the recursion of skip. The depth goes down
// again when next_key or next_element consumes the closing bracket, so a container must be read to
// its end before its parent goes on.
ReadStatus Reader::descend() {
  if (++depth_ > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

ReadStatus Reader::begin_object() {
  if (peek() != Kind::object) return std::unexpected(invalid_type("a map"));
  ++pos_;
  return descend();
}

ReadStatus Reader::begin_array() {
  if (peek() != Kind::array) return std::unexpected(invalid_type("a sequence"));
  ++pos_;
  return descend();
}

// `first` belongs to the caller: set it to true after begin_object and pass the same variable each
// time. An empty optional means the object closed. After a key, pos_ is past the colon and the
// caller must read or skip the value before calling again.
ReadResult<std::optional<std::string>> Reader::next_key(bool& first) {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string>();
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    skip_space();
    // Looked for here because the loop's next step would otherwise complain about the key:
    // `{"a":1,}` is reported as a trailing comma.
    if (pos_ < text_.size() && text_[pos_] == '}') return std::unexpected(error("trailing comma"));
  }
  first = false;
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != '"') return std::unexpected(error("key must be a string"));
  ReadResult<std::string> key = string();
  if (!key) return std::unexpected(key.error());
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// Works as next_key does, with false for the closed array. On true the element is still unread, so
// `[,` passes here and fails when the caller reads the value.
ReadResult<bool> Reader::next_element(bool& first) {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error("trailing comma"));
  }
  first = false;
  return true;
}

// Consumes one value of whatever kind, nested ones included, with the same checks as reading it:
// strings are decoded and numbers checked, then dropped. Malformed text therefore fails even in a
// value nobody wants.
ReadStatus Reader::skip() {
  switch (peek()) {
    case Kind::null:
      return literal("null");
    case Kind::boolean:
      return literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::number: {
      ReadResult<std::string_view> token = number_token();
      if (!token) return std::unexpected(token.error());
      return {};
    }
    case Kind::string: {
      ReadResult<std::string> value = string();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::array: {
      if (ReadStatus s = begin_array(); !s) return s;
      bool first = true;
      while (true) {
        ReadResult<bool> more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (ReadStatus s = skip(); !s) return s;
      }
    }
    case Kind::object: {
      if (ReadStatus s = begin_object(); !s) return s;
      bool first = true;
      while (true) {
        ReadResult<std::optional<std::string>> key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (ReadStatus s = skip(); !s) return s;
      }
    }
    case Kind::end:
      return std::unexpected(error("EOF while parsing a value"));
    case Kind::invalid:
      break;
  }
  return std::unexpected(error("expected value"));
}

// White space after the last value is allowed; with `{} x` the error points at the `x`.
ReadStatus Reader::finish() {
  skip_space();
  if (pos_ < text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

// `into` is assigned only after a successful read, so a failure leaves its old value.
ReadStatus read_text(Reader& reader, std::string& into) {
  ReadResult<std::string> value = reader.string();
  if (!value) return std::unexpected(value.error());
  into = std::move(*value);
  return {};
}

ReadStatus read_optional_text(Reader& reader, std::optional<std::string>& into) {
  if (reader.peek() == Kind::null) {
    // Cleared on the first letter, before the word is checked, so a misspelt null leaves the field
    // empty along with the error.
    into.reset();
    return reader.null();
  }
  ReadResult<std::string> value = reader.string("a string or null");
  if (!value) return std::unexpected(value.error());
  into = std::move(*value);
  return {};
}

ReadStatus read_u64(Reader& reader, std::uint64_t& into) {
  ReadResult<std::uint64_t> value = reader.u64();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadStatus read_u8(Reader& reader, std::uint8_t& into) {
  reader.peek();
  // A copy of the reader kept at the number's start. u64 moves the original past the digits, and
  // for 256 the message should point at the number, as u64's own errors do.
  Reader at_value = reader;
  ReadResult<std::uint64_t> value = reader.u64();
  if (!value) return std::unexpected(value.error());
  if (*value > 255) {
    return std::unexpected(
        at_value.error("invalid value: integer `" + std::to_string(*value) + "`, expected u8"));
  }
  into = static_cast<std::uint8_t>(*value);
  return {};
}

ReadStatus read_optional_i64(Reader& reader, std::optional<std::int64_t>& into) {
  if (reader.peek() == Kind::null) {
    into.reset();
    return reader.null();
  }
  ReadResult<std::int64_t> value = reader.i64();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadStatus read_bool(Reader& reader, bool& into) {
  ReadResult<bool> value = reader.boolean();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadStatus read_f64(Reader& reader, double& into) {
  ReadResult<double> value = reader.f64();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadStatus read_text_list(Reader& reader, std::vector<std::string>& into) {
  if (ReadStatus s = reader.begin_array(); !s) return s;
  // Old entries go only once an array has been opened; a later failure leaves the elements read up
  // to then.
  into.clear();
  bool first = true;
  while (true) {
    ReadResult<bool> more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    ReadResult<std::string> value = reader.string();
    if (!value) return std::unexpected(value.error());
    into.push_back(std::move(*value));
  }
}

// A value of another kind counts as absent and is no error, but it is still skipped over, so the
// reader stands after it and malformed text is reported.
ReadStatus read_text_if_string(Reader& reader, std::optional<std::string>& into) {
  if (reader.peek() != Kind::string) {
    into.reset();
    return reader.skip();
  }
  ReadResult<std::string> value = reader.string();
  if (!value) return std::unexpected(value.error());
  into = std::move(*value);
  return {};
}

namespace detail {

// These helpers build wording without a position. For example, length 2, name `P` and count 3 give
// "invalid length 2, expected struct P with 3 elements".
std::string expected_struct(std::string_view name) { return "struct " + std::string(name); }

std::string expected_struct_with(std::string_view name, std::size_t count) {
  return expected_struct(name) + " with " + std::to_string(count) + " elements";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t length, std::string_view name, std::size_t count) {
  return "invalid length " + std::to_string(length) + ", expected " +
         expected_struct_with(name, count);
}

}  // namespace detail

}  // namespace sl_obs::record
