/*
 * Defines the fetch-record reader, which returns an error for every path.
 */
#include "commands.hpp"

namespace sl_ndbc {

Result<FetchTimes> read_fetch_record(const std::string&) { return sl_nexrad::s3::fail("not yet"); }

}  // namespace sl_ndbc
