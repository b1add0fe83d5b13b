# Shared build helpers: warnings for our code, the source revision marker,
# the install rules and manual pages, file embedding and the test and
# benchmark helpers.

# Warnings are shown in every build; only CI (SL_WERROR=ON) fails on them, so
# a user's build never breaks on a new compiler's diagnostic.
option(SL_WERROR "Treat compiler warnings in our code as errors (CI)" OFF)
set(SL_WARNINGS -Wall -Wextra)
if(SL_WERROR)
  list(APPEND SL_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports a false -Wrestrict inside libstdc++'s string
# concatenation (GCC bug 105651) in any file that inlines it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND SL_WARNINGS -Wno-restrict)
endif()

# sl_library(NAME) builds src/**/*.cpp of the current folder (one subfolder
# per subsystem) into a static library whose public headers are include/.
function(sl_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${SL_WARNINGS})
endfunction()

# The build marker: every program embeds "NIMBO_BRIDGE_SOURCE_REV=" and the
# 40-hex-digit git revision of the tree it was built from (40 zeros outside
# a git checkout). It is checked on every build and rewritten only when the
# revision changed, so that otherwise nothing is compiled or linked again.
set(SL_REV_SOURCE ${CMAKE_BINARY_DIR}/generated/source_rev.cpp)
add_custom_target(sl_source_rev_gen
  COMMAND ${CMAKE_COMMAND} -DOUT=${SL_REV_SOURCE} -DTOP=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/source_rev.cmake
  BYPRODUCTS ${SL_REV_SOURCE}
  COMMENT "Recording the source revision")
add_library(sl_source_rev OBJECT ${SL_REV_SOURCE})
add_dependencies(sl_source_rev sl_source_rev_gen)
target_include_directories(sl_source_rev PUBLIC ${CMAKE_SOURCE_DIR}/cmake/include)

# What `cmake --install` puts where (GNUInstallDirs, below the prefix): the
# six programs in bin/ and their manual pages in share/man/man1/; nothing of
# the tests, benchmarks or test tools. A helper executable that a program
# starts itself (never one a user runs) goes to libexec/nimbo_bridge/, where
# the program finds it through SL_HELPER_FROM_BIN, the path of that folder
# relative to the folder the program itself was started from.
include(GNUInstallDirs)
set(SL_HELPER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/${PROJECT_NAME})
file(RELATIVE_PATH SL_HELPER_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${PROJECT_NAME})

# sl_install(TARGET PROGRAM|HELPER): the one install rule of an executable.
function(sl_install target kind)
  if(kind STREQUAL "PROGRAM")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(kind STREQUAL "HELPER")
    install(TARGETS ${target} RUNTIME DESTINATION ${SL_HELPER_INSTALL_DIR})
  else()
    message(FATAL_ERROR "sl_install: ${kind} is neither PROGRAM nor HELPER")
  endif()
endfunction()

# The manual pages are made from each built program's own usage text and the
# README's section on it (cmake/manpage.py), so that neither can drift.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# sl_manual_page(PROGRAM) makes man/PROGRAM.1 whenever the program or the
# README changes, installs it, and checks it renders without a warning and
# shows the usage the program prints.
function(sl_manual_page name)
  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  set(script ${CMAKE_SOURCE_DIR}/cmake/manpage.py)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND Python3::Interpreter ${script} $<TARGET_FILE:${name}> ${CMAKE_SOURCE_DIR}/README.md ${page}
    DEPENDS ${name} ${script} ${CMAKE_SOURCE_DIR}/README.md
    COMMENT "Writing the manual page of ${name}"
    VERBATIM)
  add_custom_target(${name}_manual_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  add_test(NAME ${name}.manual_page COMMAND Python3::Interpreter ${script} --check ${page} $<TARGET_FILE:${name}>)
endfunction()

# sl_run_path(TARGET): a shipped executable is built with the install
# tree's run path (none), as it is installed. CMake's build-tree run path of
# an installed target that links a library outside the loader's path (the
# HDF5 link folder) ends in an empty entry, which the dynamic loader reads
# as the working directory: a library file in the folder the executable was
# started from would be loaded into it. The system libraries it links are
# all on the loader's own path. The test refuses any entry that is empty or
# relative.
function(sl_run_path name)
  set_target_properties(${name} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  add_test(NAME ${name}.no_relative_run_path
    COMMAND sh -c "! readelf -d \"$1\" | sed -n 's/.*path: \\[\\(.*\\)\\]$/\\1/p' | tr : '\\n' | grep -qv '^/'"
            sh $<TARGET_FILE:${name}>)
endfunction()

# sl_program(NAME SOURCES... LIBS ...) builds a shipped program with the
# marker, its manual page and its install rule.
function(sl_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES} $<TARGET_OBJECTS:sl_source_rev>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/include)
  target_compile_options(${name} PRIVATE ${SL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  sl_run_path(${name})
  # Every shipped program must carry the marker with a full revision.
  add_test(NAME ${name}.build_marker
    COMMAND sh -c "grep -aEq 'NIMBO_BRIDGE_SOURCE_REV=[0-9a-f]{40}' \"$1\"" sh $<TARGET_FILE:${name}>)
  sl_manual_page(${name})
  sl_install(${name} PROGRAM)
endfunction()

# sl_helper(NAME SOURCES... LIBS ... [FOR PROGRAM]) builds a helper executable that a
# program starts itself (a contained reader): the marker, by which the
# program checks the helper is of its own build, and the HELPER install rule.
function(sl_helper name)
  cmake_parse_arguments(P "" "FOR" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES} $<TARGET_OBJECTS:sl_source_rev>)
  target_compile_options(${name} PRIVATE ${SL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  sl_run_path(${name})
  add_test(NAME ${name}.build_marker
    COMMAND sh -c "grep -aEq 'NIMBO_BRIDGE_SOURCE_REV=[0-9a-f]{40}' \"$1\"" sh $<TARGET_FILE:${name}>)
  sl_install(${name} HELPER)
  if(P_FOR)
    # The program FOR spawns this reader, so it is built with it; the program
    # maps neither libhdf5 nor libnetcdf (nor anything that pulls them in),
    # and the reader does, which shows the check can see them.
    add_dependencies(${P_FOR} ${name})
    add_test(NAME ${P_FOR}.maps_no_hdf5
      COMMAND sh -c "ldd \"$1\" | grep -qE 'libhdf5|libnetcdf' && ! ldd \"$2\" | grep -E 'libhdf5|libnetcdf'"
              sh $<TARGET_FILE:${name}> $<TARGET_FILE:${P_FOR}>)
  endif()
endfunction()

# sl_write_if_changed(FILE TEXT) writes TEXT to FILE unless FILE holds it
# already, so that a configure with nothing changed leaves the build with
# nothing to do.
function(sl_write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if("${old}" STREQUAL "${text}")
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# sl_embed(TARGET SYMBOL FILE) links the bytes of FILE into TARGET as
#   extern const unsigned char SYMBOL[]; extern const unsigned char SYMBOL_end[];
# Nothing is read from disk at run time.
function(sl_embed target symbol file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  sl_write_if_changed(${asm}
".section .rodata\n.balign 16\n.global ${symbol}\n.global ${symbol}_end\n${symbol}:\n.incbin \"${file}\"\n${symbol}_end:\n.byte 0\n.section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()

# sl_tests(NAME LIBS ...) adds one GoogleTest binary from tests/**/*_test.cpp
# of the current folder, linked with the shared test-support library.
function(sl_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${SL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} sl_testing GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    SL_SHARED_DATA="${CMAKE_SOURCE_DIR}/testdata"
    SL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# sl_benchmark(NAME SOURCE LIBS ...) adds a Google Benchmark target, run on demand.
function(sl_benchmark name source)
  if(NOT SL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${SL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} sl_testing benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE SL_SHARED_DATA="${CMAKE_SOURCE_DIR}/testdata")
  set_property(TARGET ${name} PROPERTY SL_BENCHMARK ON)
endfunction()

# Compile flags of the test code alone: every target that sees GoogleTest's
# headers (the test binaries, sl_testing, the test tools), benchmarks
# excepted. They come after the build type's own flags, so "-O1" there
# compiles the tests at -O1 while the libraries and programs they test keep
# the build type's level. CI sets -O1 in its release build (a heavy test
# batch, sl_obs_tests' first, compiles in 16 CPU seconds against 28 at -O3)
# and -O0 in its sanitizer build (23 against 54 at -O1).
set(SL_TEST_CXX_FLAGS "" CACHE STRING "Compile flags of the test code, after the build type's")

# sl_test_flags(): adds SL_TEST_CXX_FLAGS to the test code; called once,
# after every target is defined.
function(sl_test_flags)
  if(NOT SL_TEST_CXX_FLAGS)
    return()
  endif()
  separate_arguments(flags UNIX_COMMAND "${SL_TEST_CXX_FLAGS}")
  sl_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(benchmark ${target} SL_BENCHMARK)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR benchmark)
      continue()
    endif()
    sl_links_gtest(${target} uses_gtest)
    if(uses_gtest)
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
    endif()
  endforeach()
endfunction()

# Precompiled headers. GoogleTest's header is the largest one our files
# include, and every test file includes it; it is parsed once per test binary
# (and once for sl_testing) instead of once per file. The header is included
# ahead of each file of those targets, which changes nothing else: every
# file includes it anyway, and the precompiled form is built with the
# target's own flags. A target of one or two files gains nothing and is left
# as it is. sl_precompile_headers() is called once, after every target is
# defined, so a new test binary or library needs nothing of its own.
option(SL_PCH "Precompile the GoogleTest header in the test binaries and sl_testing" ON)

# sl_all_targets(DIR OUT): the targets defined in DIR and below it.
function(sl_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    sl_all_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# sl_links_gtest(TARGET OUT): whether TARGET sees GoogleTest's headers,
# through its own libraries or their public ones.
function(sl_links_gtest target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(property INTERFACE_LINK_LIBRARIES)
  else()
    set(property LINK_LIBRARIES)
  endif()
  get_target_property(libs ${target} ${property})
  if(NOT libs)
    return()
  endif()
  foreach(lib ${libs})
    if(lib MATCHES "^GTest::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        get_target_property(public ${lib} INTERFACE_LINK_LIBRARIES)
        foreach(dep ${public})
          if(dep MATCHES "^GTest::")
            set(${out} TRUE PARENT_SCOPE)
            return()
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
endfunction()

function(sl_precompile_headers)
  if(NOT SL_PCH)
    return()
  endif()
  sl_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 3)
      continue()
    endif()
    sl_links_gtest(${target} uses_gtest)
    if(uses_gtest)
      target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
      # GCC 12 reports false -Wstringop-overflow and -Warray-bounds inside
      # libstdc++'s std::string::replace when the string header comes from a
      # precompiled header (the same files are quiet when it is included as
      # text); these targets are test code only.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
      endif()
    endif()
  endforeach()
endfunction()
