# Writes OUT with the revision of the git tree at TOP (40 zeros outside git).
execute_process(COMMAND git -C ${TOP} rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
string(LENGTH "${rev}" rev_length)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$" OR NOT rev_length EQUAL 40)
  set(rev "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time.\n#include \"source_rev.hpp\"\n\n__attribute__((used)) extern const char sl_source_rev_marker[] = \"NIMBO_BRIDGE_SOURCE_REV=${rev}\";\n\nstd::string_view sl_source_rev() { return std::string_view(sl_source_rev_marker).substr(24); }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
