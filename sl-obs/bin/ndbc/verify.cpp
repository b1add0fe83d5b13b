#include "commands.hpp"

namespace sl_ndbc {

Result<std::string> cmd_verify(const Options&) { return sl_nexrad::s3::fail("not yet"); }

}  // namespace sl_ndbc
