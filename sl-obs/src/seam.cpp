#include "sl_obs/seam.hpp"

namespace sl_obs::seam {

std::string seam_time(sl_nexrad::s3::Instant t) { return sl_nexrad::s3::format_utc(t); }

}  // namespace sl_obs::seam
