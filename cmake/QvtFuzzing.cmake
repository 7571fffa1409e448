# QVT_BUILD_FUZZERS builds every fuzz target as a libFuzzer program too. It needs clang; the
# coverage instrumentation then goes into every target of the build, so that the fuzzer is led by
# the branches of the libraries under test and not only by those of the targets themselves.
option(QVT_BUILD_FUZZERS "Build the fuzz targets as libFuzzer programs (clang only)" OFF)

set(QVT_FUZZERS_ENABLED OFF)
if(QVT_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(QVT_FUZZERS_ENABLED ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    message(WARNING "QVT_BUILD_FUZZERS needs clang; only the replay programs of the fuzz targets are built")
  endif()
endif()
