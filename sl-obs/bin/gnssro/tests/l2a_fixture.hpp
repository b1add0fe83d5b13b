#pragma once
// L2a files for the tests, written by ncgen from the layout in cdl/ with the
// variant a test names: value lists, element types, lengths, attributes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sl_testing/case_folders.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

namespace gnssro_test {

/// One dataset of the post_Abel group: its CDL type, its dimension length
/// ("UNLIMITED" for an empty one) and its values as CDL text.
struct Dataset {
  std::string type = "double";
  std::string length;
  std::string values;
};

/// A dataset of `values` (CDL numbers joined by ", ").
inline Dataset doubles(const std::vector<std::string>& values, std::string type = "double") {
  Dataset d;
  d.type = std::move(type);
  d.length = std::to_string(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) d.values += (i ? ", " : "") + values[i];
  if (values.empty()) d.length = "UNLIMITED";
  return d;
}

/// A dataset of `n` copies of one value.
inline Dataset repeated(std::size_t n, const std::string& value, std::string type = "double") {
  return doubles(std::vector<std::string>(n, value), std::move(type));
}

struct L2a {
  std::string time_dim = "1";
  std::string time_values = "1000000000";  ///< empty: no data
  std::string globals = "\t\t:receiver = \"C2E1\" ;\n\t\t:transmitter = \"G05\" ;";
  bool group = true;
  Dataset altitude = doubles({"1000", "2000", "3000"});
  Dataset latitude = doubles({"10", "10.5", "11"});
  Dataset longitude = doubles({"170", "-179.5", "-179"});
  Dataset refractivity = doubles({"250", "220", "190"});
  Dataset dry_pressure = doubles({"90000", "80000", "70000"});
  std::optional<Dataset> superrefraction;
};

inline std::string cdl_of(const L2a& f) {
  const std::filesystem::path dir = std::filesystem::path(SL_GNSSRO_TEST_DIR) / "cdl";
  std::string text = sl_testing::slurp(dir / "l2a.cdl");
  std::string group;
  if (f.group) {
    group = sl_testing::slurp(dir / "l2a_post_abel.cdl");
    std::string dims, vars, data;
    auto add = [&](const std::string& name, const Dataset& d) {
      dims += "\t\tn_" + name + " = " + d.length + " ;\n";
      vars += "\t\t" + d.type + " " + name + "(n_" + name + ") ;\n";
      if (!d.values.empty()) data += "\t\t" + name + " = " + d.values + " ;\n";
    };
    add("altitude", f.altitude);
    add("latitude", f.latitude);
    add("longitude", f.longitude);
    add("refractivity", f.refractivity);
    add("dry_pressure", f.dry_pressure);
    if (f.superrefraction) add("superrefraction_impact_height", *f.superrefraction);
    group = sl_testing::replaced(group, "@DIMS@", dims);
    group = sl_testing::replaced(group, "@VARS@", vars);
    group = sl_testing::replaced(group, "@DATA@", data);
  }
  text = sl_testing::replaced(text, "@TIME_DIM@", f.time_dim);
  text = sl_testing::replaced(text, "@GLOBALS@", f.globals);
  text = sl_testing::replaced(text, "@TIME_DATA@",
                              f.time_values.empty() ? "" : "\ttime = " + f.time_values + " ;");
  return sl_testing::replaced(text, "@GROUP@", group);
}

/// Writes the variant as a netCDF-4 file.
inline bool write_l2a(const L2a& f, const std::filesystem::path& out) {
  return sl_testing::ncgen(cdl_of(f), out, "nc4");
}

}  // namespace gnssro_test
