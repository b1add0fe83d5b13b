#pragma once
// A loopback GOES store for the list and fetch tests: buckets noaa-goes16
// and noaa-goes19 with small granules under their hourly folders, two keys
// a listing page.

#include <string>

#include "options.hpp"
#include "sl_obs/endpoints.hpp"
#include "sl_testing/fake_store.hpp"
#include "sl_testing/support.hpp"

namespace sl_amv_test {

/// "ABI-L2-DMWF/2024/001/12/OR_ABI-L2-DMWF-M6C14_G16_s2024001121000{t}_e..._c....nc":
/// `folder` the hour folder, `token` the product token, `start` and `end`
/// the 14 digits after "s" and "e".
inline std::string goes_key(const std::string& folder, const std::string& token,
                            const std::string& satellite, const std::string& start,
                            const std::string& end) {
  return folder + "OR_" + token + "_" + satellite + "_s" + start + "_e" + end + "_c" + end + ".nc";
}

class GoesArchive {
 public:
  GoesArchive() {
    sl_testing::clear_proxy_env();
    store.set_page_size(2);
    endpoints.s3 = {"http", store.host(), sl_nexrad::s3::S3Endpoint::Addressing::path};
  }

  /// The distinct prefixes listed so far, in the order first asked.
  std::vector<std::string> prefixes() const {
    std::vector<std::string> out;
    for (const auto& r : store.requests()) {
      const std::size_t at = r.target.find("prefix=");
      if (at == std::string::npos) continue;
      std::string p = r.target.substr(at + 7, r.target.find('&', at) - at - 7);
      for (std::size_t i; (i = p.find("%2F")) != std::string::npos;) p.replace(i, 3, "/");
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }

  /// The number of object GETs (requests without a query).
  std::size_t object_gets() const {
    std::size_t n = 0;
    for (const auto& r : store.requests()) n += r.target.find('?') == std::string::npos;
    return n;
  }

  sl_testing::FakeStore store;
  sl_obs::Endpoints endpoints;
};

inline sl_amv::Options window(const std::string& satellite, const std::string& start,
                              const std::string& end) {
  sl_amv::Options o;
  o.satellite = satellite;
  o.start = start;
  o.end = end;
  return o;
}

}  // namespace sl_amv_test
