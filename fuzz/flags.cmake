# Compiler settings of the fuzz build (SL_FUZZ=ON): every library is built
# with the coverage hooks libFuzzer steers by and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so a fault anywhere under a target is reported.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SL_FUZZ needs clang++ (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L.
# clang 14 and 15 lack conditionally trivial special members, which its
# std::expected needs; clang 16 to 18 have them but still report 201907, so
# the value is raised for them.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "SL_FUZZ needs clang 16 or newer: std::expected of libstdc++ does not compile with clang ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
add_link_options(-fsanitize=address,undefined)
