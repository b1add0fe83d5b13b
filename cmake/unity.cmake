# Unity builds (CI): -DCMAKE_UNITY_BUILD=ON compiles the sources of each
# target in batches of eight files, one compiler run a batch, so the headers
# every file pulls (the standard library, GoogleTest, nlohmann-json) are
# parsed and their templates generated once a batch instead of once a file.
# Measured on the CI Release build, file by file against batches: sl_store
# 24.7 against 9.5 CPU seconds, dataloft 56.2 against 21.8, sl_store_tests
# 101.9 against 75.8 (a test file's own code dominates its compile). An
# ordinary build compiles file by file, as before.
#
# A batch is one translation unit: what a file declares at namespace scope
# (its anonymous namespace and using-declarations included) is seen by the
# files after it in the batch. The files below clash that way with another
# file of their target and are compiled alone. A new clash shows as a compile
# error in the unity build only; mend it by a distinct name, or add the file
# here.
set(SL_UNITY_ALONE
  sl-atms/src/staging.cpp
  sl-atms/src/thin.cpp
  sl-atms/src/thin_options.cpp
  sl-atms/src/worker.cpp
  sl-obs/bin/igra2/table.cpp
  sl-obs/src/igra2/station_list.cpp
  sl-obs/src/wis2/archive_index.cpp
  sl-obs/src/wis2/packets.cpp
)

# GCC reports -Wsubobject-linkage for a class that uses a type of an
# anonymous namespace when the class is defined outside the main file; in a
# batch every file is outside it, so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# sl_unity_alone(): marks the files of SL_UNITY_ALONE in every target that
# compiles them; called once, after every target is defined.
function(sl_unity_alone)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  list(TRANSFORM SL_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)
  sl_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      if(source IN_LIST SL_UNITY_ALONE)
        set_source_files_properties(${source} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
