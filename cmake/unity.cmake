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
# files after it in the batch. A clash shows as a compile error in the unity
# build only; mend it where it is: a helper two files need is written once
# and shared, a name that only collides gets a distinct one.

# GCC reports -Wsubobject-linkage for a class that uses a type of an
# anonymous namespace when the class is defined outside the main file; in a
# batch every file is outside it, so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
