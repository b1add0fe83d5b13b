#pragma once
// atmPrf members for the tests, written by ncgen (classic or netCDF-4) from
// the layout in cdl/ with the variant a test names.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "l2a_fixture.hpp"

namespace gnssro_test {

struct AtmPrf {
  /// Global attribute lines by name, in CDL (":name = value ;" without the
  /// name part: the value text); a missing entry is no attribute.
  std::map<std::string, std::string> attributes = {
      {"bad", "\"0\""},   {"year", "2026"},
      {"month", "9"},     {"day", "1"},
      {"hour", "12"},     {"minute", "30"},
      {"second", "15.5"}, {"fileStamp", "\"C2E1.2026.244.12.30.G05\""},
  };
  /// The variables by name; a missing entry is no variable.
  std::map<std::string, Dataset> variables = {
      {"MSL_alt", doubles({"1", "2", "3"}, "float")},
      {"Lat", doubles({"10", "10.5", "11"}, "float")},
      {"Lon", doubles({"170", "-179.5", "-179"}, "float")},
      {"Ref", doubles({"250", "220", "190"}, "float")},
      {"Pres", doubles({"900", "800", "700"}, "float")},
  };
};

inline std::string cdl_of(const AtmPrf& m) {
  const std::filesystem::path dir = std::filesystem::path(SL_GNSSRO_TEST_DIR) / "cdl";
  std::string dims, vars, data, globals;
  for (const auto& [name, d] : m.variables) {
    dims += "\tn_" + name + " = " + d.length + " ;\n";
    vars += "\t" + d.type + " " + name + "(n_" + name + ") ;\n";
    if (!d.values.empty()) data += "\t" + name + " = " + d.values + " ;\n";
  }
  for (const auto& [name, value] : m.attributes) globals += "\t\t:" + name + " = " + value + " ;\n";
  std::string text = sl_testing::slurp(dir / "atmprf.cdl");
  text = sl_testing::replaced(text, "@DIMS@", dims);
  text = sl_testing::replaced(text, "@VARS@", vars);
  text = sl_testing::replaced(text, "@GLOBALS@", globals);
  return sl_testing::replaced(text, "@DATA@", data);
}

/// Writes the member with `ncgen -k kind` and returns its bytes.
inline std::string atmprf_bytes(const AtmPrf& m, const std::filesystem::path& scratch,
                                const std::string& kind = "classic") {
  if (!sl_testing::ncgen(cdl_of(m), scratch, kind)) return {};
  return sl_testing::slurp(scratch);
}

/// A member at a given start time (second 0), with a file stamp.
inline AtmPrf atmprf_at(int year, int month, int day, int hour, int minute,
                        const std::string& second = "0") {
  AtmPrf m;
  m.attributes["year"] = std::to_string(year);
  m.attributes["month"] = std::to_string(month);
  m.attributes["day"] = std::to_string(day);
  m.attributes["hour"] = std::to_string(hour);
  m.attributes["minute"] = std::to_string(minute);
  m.attributes["second"] = second;
  return m;
}

}  // namespace gnssro_test
