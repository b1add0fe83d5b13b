#include "sl_obs/bufr/item.hpp"

#include <charconv>
#include <cmath>

#include "sl_nexrad/text.hpp"

namespace sl_obs::bufr {

namespace {

/// Shortest round-trip digits in exponent form without a plus sign or
/// leading exponent zeros: 1e16, 1.5e-5.
std::string exponent_form(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = !exp.empty() && exp.front() == '-';
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

std::string number_text(double v) {
  if (!std::isfinite(v)) return sl_nexrad::text::shortest(v);
  double m = std::fabs(v);
  if (m != 0 && (m >= 1e16 || m < 1e-4)) return exponent_form(v);
  std::string s = sl_nexrad::text::shortest(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<double> numeric(const Value& value) {
  if (auto n = std::get_if<Number>(&value)) return n->value;
  if (auto c = std::get_if<Code>(&value)) return static_cast<double>(c->value);
  return std::nullopt;
}

std::string diagnostic_text(const Value& value) {
  if (auto n = std::get_if<Number>(&value)) return "Number(" + number_text(n->value) + ")";
  if (auto c = std::get_if<Code>(&value)) return "Code(" + std::to_string(c->value) + ")";
  if (auto t = std::get_if<Text>(&value)) return "Text(" + sl_nexrad::text::quoted(t->value) + ")";
  return "Missing";
}

Value text_value(std::string_view bytes) {
  bool all_ones = true;
  for (char c : bytes) all_ones = all_ones && static_cast<unsigned char>(c) == 0xFF;
  if (all_ones) return Missing{};
  std::string s(bytes);
  for (char& c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) c = ' ';
  }
  std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return Missing{};
  std::size_t last = s.find_last_not_of(' ');
  return Text{s.substr(first, last - first + 1)};
}

}  // namespace sl_obs::bufr
