#pragma once
// Whole SYNOP and SHIP reports for tests and benchmarks, written by the test
// BUFR encoder. A report is given as element values; the message's
// descriptors are expanded through the embedded Table D (sequences of plain
// elements only) and every element is written with its value, or missing.
// Header-only, so that only the targets that include it need sl_obs.

#include <cassert>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sl_testing/bufr_encoder.hpp"

namespace sl_testing::bufr {

/// Values of one subset by element: numbers in the element's unit, texts
/// for the character elements.
struct Report {
  std::map<std::uint32_t, double> numbers;
  std::map<std::uint32_t, std::string> texts;
};

/// The Table B elements that `descriptors` stand for, sequences expanded.
/// Replications and operators are not supported.
inline void expand_elements(const std::vector<std::uint32_t>& descriptors,
                            std::vector<std::uint32_t>& out) {
  const auto& tables = sl_obs::bufr::Tables::get();
  for (std::uint32_t d : descriptors) {
    if (d / 100000 == 3) {
      const auto* members = tables.sequence(d);
      assert(members != nullptr);
      expand_elements(*members, out);
      continue;
    }
    assert(d / 100000 == 0);
    out.push_back(d);
  }
}

/// One message of `plan` (its descriptors and subset count taken from it)
/// holding `reports`, one subset each.
inline std::string encode_reports(MessagePlan plan, const std::vector<Report>& reports) {
  std::vector<std::uint32_t> elements;
  expand_elements(plan.descriptors, elements);
  plan.subsets = static_cast<std::uint16_t>(reports.size());
  BitWriter w;
  for (const Report& r : reports) {
    for (std::uint32_t e : elements) {
      if (auto t = r.texts.find(e); t != r.texts.end()) {
        w.text(e, t->second);
        continue;
      }
      auto n = r.numbers.find(e);
      w.element(e, n == r.numbers.end() ? std::nullopt : std::optional<double>(n->second));
    }
  }
  return encode(plan, w);
}

/// The report time and position elements of a surface report.
inline void stamp_report(Report& r, int year, int month, int day, int hour, int minute, int second,
                         double latitude, double longitude) {
  r.numbers[4001] = year;
  r.numbers[4002] = month;
  r.numbers[4003] = day;
  r.numbers[4004] = hour;
  r.numbers[4005] = minute;
  r.numbers[4006] = second;
  r.numbers[5001] = latitude;
  r.numbers[6001] = longitude;
  r.numbers[5002] = latitude;
  r.numbers[6002] = longitude;
}

/// A land station's SYNOP of bare elements (its kind told by 010004 and
/// 012101): block 6, `station`, at 1.9 m; station pressure, temperature, dew
/// point and a 10 m wind. Five rows a subset.
inline std::string synop_message(const std::vector<int>& stations, int year, int month, int day,
                                 int hour, int minute, int second = 0) {
  MessagePlan plan;
  plan.descriptors = {1001, 1002, 4001,  4002,  4003,  4004, 4005,  4006, 5001,
                      6001, 7030, 10004, 12101, 12103, 7032, 11001, 11002};
  std::vector<Report> reports;
  for (int station : stations) {
    Report r;
    r.numbers[1001] = 6;
    r.numbers[1002] = station;
    stamp_report(r, year, month, day, hour, minute, second, 52.1, 5.18);
    r.numbers[7030] = 1.9;
    r.numbers[10004] = 101320;
    r.numbers[12101] = 288.15;
    r.numbers[12103] = 280.25;
    r.numbers[7032] = 10;
    r.numbers[11001] = 225;
    r.numbers[11002] = 5.5;
    reports.push_back(std::move(r));
  }
  return encode_reports(plan, reports);
}

/// A ship's report in the sequence 308011 (kind Ship): call sign `ship`, a
/// mean-sea-level pressure and an air temperature. Two rows a subset.
inline std::string ship_message(const std::vector<std::string>& ships, int year, int month, int day,
                                int hour, int minute) {
  MessagePlan plan;
  plan.category = 1;
  plan.descriptors = {308011};
  std::vector<Report> reports;
  for (const std::string& ship : ships) {
    Report r;
    r.texts[1011] = ship;
    stamp_report(r, year, month, day, hour, minute, 0, -33.5, 151.25);
    r.numbers[10051] = 101200;
    r.numbers[12101] = 290.5;
    reports.push_back(std::move(r));
  }
  return encode_reports(plan, reports);
}

}  // namespace sl_testing::bufr
