// sl_atms: describes HDF5 files, decodes ATMS granule pairs and thins the
// decoded beams. Everything but the build marker lives in sl_atms_commands.

#include "sl_atms/entry.hpp"
#include "source_rev.hpp"

int main(int argc, char** argv) {
  return sl_atms::main(argc, argv, sl_atms::ToolStamp{"sl_atms", std::string(sl_source_rev())});
}
